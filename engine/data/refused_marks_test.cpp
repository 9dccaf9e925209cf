// A payment the user was told was not sent stays unsent through damage to the files that say so:
// the real engine refuses it (the node's words), the files are damaged as a crash, a disk or a
// second program leaves them, and the engine is started again as a process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/data/data_files.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/load_balancer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr const char* kRefusal = "insufficient funds for gas * price + value: balance 0, tx cost 21";
constexpr const char* kDamaged =
    "The wallet's record of this payment is damaged; it watches for it but will not send it again.";

// The development node behind our load balancer, which refuses the first broadcast in a node's own
// words and hands the others on, counting each.
class Refusing {
public:
    explicit Refusing(const testing::DevNode& node) : balancer_(node.port()) {
        balancer_.script("eth_sendRawTransaction", [this](const testing::FakeRequest& req) {
            const std::string raw = json::parse(req.body).value()["params"][0];
            std::lock_guard lock(mutex_);
            raws_.push_back(raw);
            if (raws_.size() == 1)
                return testing::FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", kRefusal}});
            return balancer_.to_node(req);
        });
    }
    std::string url() const { return balancer_.url(); }
    // How often these bytes were broadcast.
    std::size_t broadcasts(const std::string& hash) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const std::string& raw : raws_) n += hex_encode(keccak256(hex_decode(raw).value())) == hash;
        return n;
    }
    std::string first_hash() {
        std::lock_guard lock(mutex_);
        return raws_.empty() ? std::string() : hex_encode(keccak256(hex_decode(raws_.front()).value()));
    }
    // The chain refreshes so far: each asks the node's chain id.
    std::size_t refreshes() const {
        std::size_t n = 0;
        for (const testing::Routed& r : balancer_.routed())
            for (const std::string& m : r.methods) n += m == "eth_chainId";
        return n;
    }

private:
    testing::LoadBalancer balancer_;
    std::mutex mutex_;
    std::vector<std::string> raws_;
};

json::Value posted(const testing::EngineProcess& engine, const std::string& path, const json::Value& body) {
    return json::parse(engine.page("POST", path, body.dump()).body).value_or(json::Value::object());
}

// The page's row of the wallet's own record of the payment; empty when there is none.
json::Value row_of(const testing::EngineProcess& engine, const std::string& hash) {
    const json::Value state = json::parse(engine.page("GET", "api/state").body).value_or(json::Value::object());
    for (const json::Value& r : state.value("history", json::Value::array()))
        if (r["hash"] == hash && r["from_scan"] == false) return r;
    return json::Value::object();
}

std::string text_of(const fs::path& p) { return fs::exists(p) ? testing::read_file(p) : std::string(); }

// history.json and its previous version hold the take-back, and the journal is empty: the state a
// running wallet leaves a refusal in a few refreshes later.
bool folded(const fs::path& dir, const std::string& hash) {
    const auto holds = [&](const std::string& text) {
        return text.find(hash) != std::string::npos && text.find(R"("taken_back": true)") != std::string::npos;
    };
    return holds(text_of(dir / kHistoryFile)) && holds(text_of(dir / kHistoryPrevFile)) &&
           text_of(dir / kHistoryJournal).empty();
}

void cut_in_half(const fs::path& p) {
    const std::string text = testing::read_file(p);
    testing::write_file(p, text.substr(0, text.size() / 2));
}

// One byte of the first `from` in the file changed to `to`.
void change_byte(const fs::path& p, const std::string& from, const std::string& to) {
    std::string text = testing::read_file(p);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    testing::write_file(p, text);
}

// The payment refused, the files damaged, the engine started again: the bytes are never broadcast
// again, over two refreshes after the start, and the row says they were not sent (and, where the
// record itself is damaged, that the wallet will not send it again).
TEST(RefusedMarks, APaymentToldNotSentStaysUnsentThroughDamage) {
    struct Case {
        std::string name;
        bool fold = true;                  // wait for the files to take the take-back in before the stop
        bool whole_blocked = false;        // history.json cannot be written: the journal alone holds it
        std::function<void(const fs::path&, const std::string&)> damage;
        bool damaged_record = false;       // the row says the record is damaged
        bool forget_first = false;         // a start that did not read whole forgets it first
    };
    const std::vector<Case> cases = {
        {"history.json and history.prev.json cut", true, false,
         [](const fs::path& d, const std::string&) {
             cut_in_half(d / kHistoryFile);
             cut_in_half(d / kHistoryPrevFile);
         }},
        {"history.json cut, history.prev.json missing", true, false,
         [](const fs::path& d, const std::string&) {
             cut_in_half(d / kHistoryFile);
             fs::remove(d / kHistoryPrevFile);
         }},
        {"one byte of the state member's name", true, false,
         [](const fs::path& d, const std::string&) { change_byte(d / kHistoryFile, R"("state": "dropped")", R"("stbte": "dropped")"); },
         true},
        {"the journal's last line cut", false, true,
         [](const fs::path& d, const std::string&) {
             std::string text = testing::read_file(d / kHistoryJournal);
             const std::size_t last = text.rfind('\n', text.size() - 2);
             ASSERT_NE(last, std::string::npos) << text;
             testing::write_file(d / kHistoryJournal, text.substr(0, last + 1 + (text.size() - last) / 2));
         }},
        {"one byte of taken_back", true, false,
         [](const fs::path& d, const std::string&) { change_byte(d / kHistoryFile, R"("taken_back": true)", R"("taken_bbck": true)"); },
         true},
        {"forgotten after its window in a start that did not read whole", true, false,
         [](const fs::path& d, const std::string& hash) {
             // Refused 8 days ago, as the engine's own writer would have kept it.
             std::vector<Sent> back;
             std::vector<Sent> records = read_history(d, nullptr, &back);
             for (Sent& s : back) {
                 if (s.hash != hash) continue;
                 s.sent_unix -= 8 * 24 * 3600;
                 s.refused_unix -= 8 * 24 * 3600;
             }
             records.insert(records.end(), back.begin(), back.end());
             ASSERT_TRUE(save_history(d, records));
             // The previous version cut: the next start does not read whole.
             cut_in_half(d / kHistoryPrevFile);
         },
         false, true},
    };
    testing::rows_on_dev_nodes(cases.size(), 3, [&](testing::DevNode& node, std::size_t i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Refusing refusing(node);
        testing::TempDir dir;
        testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = refusing.url();
        auto engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        posted(*engine, "api/import", {{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
        posted(*engine, "api/unlock", {{"password", kPassword}});
        if (c.whole_blocked) fs::create_directory(dir / (std::string(kHistoryFile) + ".tmp"));
        const json::Value q = posted(*engine, "api/send/quote", {{"to", kRecipient}, {"amount", "0.01"}});
        const json::Value refused = posted(*engine, "api/send", {{"quote_id", q["quote_id"]}});
        ASSERT_TRUE(refused.value("error", "").starts_with("node: eth_sendRawTransaction: insufficient funds")) << refused;
        const std::string hash = refusing.first_hash();
        ASSERT_EQ(hash.size(), 66u);
        if (c.fold) {
            ASSERT_TRUE(testing::eventually([&] { return folded(dir.path(), hash); })) << engine->stderr_text();
        }
        engine->kill();
        if (c.whole_blocked) fs::remove(dir / (std::string(kHistoryFile) + ".tmp"));
        c.damage(dir.path(), hash);
        const auto restart = [&] {
            engine.reset();
            engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
            posted(*engine, "api/unlock", {{"password", kPassword}});
        };
        restart();
        if (c.forget_first) {
            ASSERT_TRUE(testing::eventually([&] { return text_of(dir.path() / kHistoryFile).find(hash) == std::string::npos; }))
                << engine->stderr_text();
            engine->kill();
            restart();
        }
        // The follow's passes after the start, each of which would send it again were it open.
        const std::size_t seen = refusing.refreshes();
        ASSERT_TRUE(testing::eventually([&] { return refusing.refreshes() >= seen + 2; })) << engine->stderr_text();
        EXPECT_EQ(refusing.broadcasts(hash), 1u) << "sent after it was told not sent";
        const json::Value row = row_of(*engine, hash);
        EXPECT_EQ(row.value("state", "(no row)"), "taken_back") << row;
        const json::Value lines = row.value("sentences", json::Value::array());
        ASSERT_FALSE(lines.empty()) << row;
        EXPECT_TRUE(lines[0].get<std::string>().starts_with("Not sent: ")) << row;
        const bool damaged = std::find(lines.begin(), lines.end(), json::Value(kDamaged)) != lines.end();
        EXPECT_EQ(damaged, c.damaged_record) << row;
    });
}

}  // namespace
}  // namespace orv::engine
