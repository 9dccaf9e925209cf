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
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/data/data_files.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/refused_marks.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/send/payments.hpp"
#include "engine/state.hpp"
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
bool settled_on_disk(const fs::path& dir, const std::string& hash) {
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

const Address kPayer = parse_address(testing::dev_address).value();

// A payment of the development account, signed here: bytes that read back as a transaction.
Sent made_payment(std::uint64_t nonce, PaymentState state = PaymentState::open) {
    const Eip1559Tx tx{31337, nonce, from_u64(1), from_u64(2), 21000, kPayer, from_u64(nonce + 1), {}};
    const Signature sig = sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx))).value();
    const Bytes raw = encode_signed_tx(tx, sig);
    Sent s;
    s.raw = hex_encode(raw);
    s.hash = hex_encode(keccak256(raw));
    s.to = kPayer;
    s.value = from_u64(nonce + 1);
    s.sent_unix = 1700000000 + nonce;
    s.sentences = {"Send " + std::to_string(nonce + 1) + " wei"};
    s.chain_id = 31337;
    s.from = kPayer;
    s.nonce = nonce;
    s.state = state;
    if (payment_in_block(state)) s.block = 7;
    return s;
}

Sent moved_on_to(Sent s, PaymentState state) {
    s.state = state;
    ++s.revision;
    return s;
}

bool mark_there(const testing::TempDir& dir, const Sent& s) { return fs::exists(refused_mark_path(dir.path(), s.hash)); }

// A mark is made with the take-back's journal line and stands while anything on disk names its
// payment: it goes when the same bytes are sent anew, or once a whole history no longer names the
// payment and its signed bytes are gone, never in a run whose start did not read whole.
TEST(RefusedMarks, AMarkStandsWhileTheDiskNamesItsPaymentOrItsBytesAreThere) {
    const Sent sending = made_payment(1, PaymentState::sending);
    const Sent back = moved_on_to(sending, PaymentState::taken_back);
    Sent anew = moved_on_to(back, PaymentState::sending);
    struct Case {
        std::string name;
        std::function<void(const testing::TempDir&, const std::shared_ptr<DataFileWriter>&)> steps;
        bool mark;
    };
    const auto line = [](const testing::TempDir& d, const std::shared_ptr<DataFileWriter>& w, const Sent& s) {
        ASSERT_TRUE(write_staged(stage_sent(w, d.path(), s)));
    };
    const auto whole = [](const testing::TempDir& d, const std::shared_ptr<DataFileWriter>& w, std::vector<Sent> records) {
        ASSERT_TRUE(write_staged(stage_history(w, d.path(), SentList(records))));
    };
    const std::vector<Case> cases = {
        {"the take-back's line", [&](const auto& d, const auto& w) { line(d, w, sending); line(d, w, back); }, true},
        {"then history.json holding it", [&](const auto& d, const auto& w) {
             line(d, w, sending);
             line(d, w, back);
             whole(d, w, {back});
             whole(d, w, {back});
         }, true},
        {"the same bytes sent anew", [&](const auto& d, const auto& w) {
             line(d, w, sending);
             line(d, w, back);
             line(d, w, anew);
         }, false},
        {"forgotten, its bytes gone with it", [&](const auto& d, const auto& w) {
             line(d, w, sending);
             line(d, w, back);
             whole(d, w, {back});
             whole(d, w, {});
         }, false},
        {"forgotten in a run that did not read whole", [&](const auto& d, const auto& w) {
             w->keep_bytes_files();
             line(d, w, sending);
             line(d, w, back);
             whole(d, w, {back});
             whole(d, w, {});
         }, true},
        {"forgotten, its bytes' removal failed", [&](const auto& d, const auto& w) {
             line(d, w, sending);
             line(d, w, back);
             whole(d, w, {back});
             // Something the wallet cannot remove stands where its bytes were.
             const fs::path bytes = signed_bytes_path(d.path(), back.hash);
             fs::remove(bytes);
             fs::create_directories(bytes / "held");
             whole(d, w, {});
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        c.steps(dir, writer);
        EXPECT_EQ(mark_there(dir, back), c.mark);
    }
}

// At start a mark makes its payment's record taken back, whatever the record says, unless it says
// the node showed it after all or it is in a block; signed bytes no record names are read as taken
// back when marked, as an open payment when not.
TEST(RefusedMarks, AStartReadsAMarkedPaymentAsTakenBack) {
    Sent lent = made_payment(1, PaymentState::dropped);  // as a take-back reads with its mark's name damaged
    Sent came_back = made_payment(1);
    came_back.came_back = true;
    struct Case {
        std::string name;
        Sent record;
        bool in_file;    // else its signed bytes alone are left
        bool mark;
        PaymentState read;
    };
    const std::vector<Case> cases = {
        {"open", made_payment(1), true, true, PaymentState::taken_back},
        {"being sent", made_payment(1, PaymentState::sending), true, true, PaymentState::taken_back},
        {"dropped with its bytes", lent, true, true, PaymentState::taken_back},
        {"in a block", made_payment(1, PaymentState::included), true, true, PaymentState::included},
        {"came back", came_back, true, true, PaymentState::open},
        {"its bytes alone", made_payment(1), false, true, PaymentState::taken_back},
        {"its bytes alone, no mark", made_payment(1), false, false, PaymentState::open},
        {"open, no mark", made_payment(1), true, false, PaymentState::open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        if (c.in_file) {
            ASSERT_TRUE(save_history(dir.path(), {c.record}));
        }
        testing::write_file(signed_bytes_path(dir.path(), c.record.hash), c.record.raw);
        if (c.mark) {
            ASSERT_TRUE(mark_refused(dir.path(), c.record.hash));
        }
        std::vector<Sent> back;
        std::vector<Sent> read = read_history(dir.path(), nullptr, &back);
        read.insert(read.end(), back.begin(), back.end());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].state, c.read) << payment_state_name(read[0].state);
        EXPECT_FALSE(read[0].lent);
        if (c.read == PaymentState::taken_back) {
            EXPECT_EQ(read[0].raw, c.record.raw);  // kept, should the node show it after all
        }
    }
}

// A mark that cannot be made is named as the save that failed, holds its payment's turn (nothing is
// sent with that sender's nonce, these very bytes included) and is made at the next save once the
// cause is gone. The journal's line is written all the same.
TEST(RefusedMarks, AMarkThatCannotBeMadeIsNamedHoldsItsTurnAndIsMadeAtTheNextSave) {
    testing::TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    const Sent back = moved_on_to(made_payment(1, PaymentState::sending), PaymentState::taken_back);
    const fs::path mark = refused_mark_path(dir.path(), back.hash);
    fs::create_directories(mark / "in the way");
    (void)write_staged(stage_sent(writer, dir.path(), back));
    std::vector<Sent> read_back;
    (void)read_history(dir.path(), nullptr, &read_back);
    ASSERT_EQ(read_back.size(), 1u);  // the line is there
    const auto failure = writer->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->file, std::string(kRefusedPrefix) + back.hash);
    EXPECT_EQ(failure->refused, mark);
    EXPECT_TRUE(failure->in_the_way);

    const std::map<std::string, Sent> taken_back = {{back.hash, back}};
    Sent same_turn = made_payment(1);
    same_turn.hash = "0x" + std::string(64, 'e');
    const auto held = sending_held(*writer, taken_back, same_turn);
    ASSERT_TRUE(held);
    EXPECT_NE(held->text.find(back.hash), std::string::npos) << held->text;
    EXPECT_TRUE(sending_held(*writer, taken_back, back));
    EXPECT_FALSE(sending_held(*writer, taken_back, made_payment(2)));

    fs::remove_all(mark);
    (void)write_staged(stage_settings(writer, dir.path(), default_settings()));
    EXPECT_TRUE(fs::is_regular_file(mark));
    EXPECT_FALSE(writer->failure());
    EXPECT_FALSE(sending_held(*writer, taken_back, same_turn));
}

// A payment on its way that only the journal holds (history.json not yet rewritten) has its bytes
// in their file as soon as its line is written: a journal removed or cut then still leaves the
// payment, read back from its bytes as on its way, never lost.
TEST(RefusedMarks, APaymentOnlyTheJournalHoldsKeepsItsBytesInTheirFile) {
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
        {"journal removed", [](const fs::path& j) { fs::remove(j); }},
        {"journal's line cut", [](const fs::path& j) {
             std::string text = testing::read_file(j);
             testing::write_file(j, text.substr(0, text.size() / 2));
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        ASSERT_TRUE(save_history(dir.path(), {}));
        const Sent sending = made_payment(1, PaymentState::sending);
        ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), sending)));
        ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), moved_on_to(sending, PaymentState::open))));
        EXPECT_EQ(read_signed_bytes(dir.path(), sending.hash), sending.raw);
        damage(dir.path() / kHistoryJournal);
        const std::vector<Sent> read = read_history(dir.path());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].hash, sending.hash);
        EXPECT_EQ(read[0].raw, sending.raw);
        EXPECT_TRUE(payment_followed(read[0]));
        EXPECT_NE(read[0].state, PaymentState::taken_back);
    }
}

// A payment on its way whose hash damage changed in history.json, read back beside what else holds
// it under its true hash (its bytes' file; a journal line of its sending anew after a start): one
// row, the true one, followed; the damaged copy is not kept as a second payment to watch for.
TEST(RefusedMarks, ARecordWhoseHashWasDamagedGivesWayToItsPayment) {
    const Sent open = made_payment(1, PaymentState::open);
    const std::string damaged_hash = open.hash.substr(0, 20) + (open.hash[20] == 'a' ? 'b' : 'a') + open.hash.substr(21);
    const std::vector<std::pair<std::string, bool>> cases = {{"its bytes in their file", false},
                                                             {"a journal line of it", true}};
    for (const auto& [name, journal_line] : cases) {
        SCOPED_TRACE(name);
        testing::TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), SentList({open}))));
        if (journal_line) {
            // As a start writes it: the bytes sent anew, at a later time.
            Sent anew = moved_on_to(open, PaymentState::open);
            anew.sent_unix += 5;
            ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), anew)));
        }
        else ASSERT_EQ(read_signed_bytes(dir.path(), open.hash), open.raw);
        change_byte(dir.path() / kHistoryFile, open.hash, damaged_hash);
        const std::vector<Sent> read = read_history(dir.path());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].hash, open.hash);
        EXPECT_FALSE(read[0].damaged);
        EXPECT_TRUE(payment_followed(read[0]));
    }
}

// A record whose check is not that of its members is damaged: followed as waiting, its bytes not
// read and their file let go, its nonce held; its words (and that it is damaged) are then written
// with a check of their own. A record without a check, as earlier builds wrote, reads as it was.
TEST(RefusedMarks, ARecordWhoseCheckFailsIsDamaged) {
    const Sent lent_back = [] {
        Sent s = made_payment(1, PaymentState::included);
        s.revision = 4;
        return s;
    }();
    struct Case {
        std::string name;
        std::string from;
        std::string to;
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"a member's name", R"("state": "included")", R"("stbte": "included")", true},
        {"a digit of its nonce", R"("nonce": 1,)", R"("nonce": 3,)", true},
        {"its block", R"("block": 7,)", R"("block": 8,)", true},
        {"its chain", R"("chain_id": 31337,)", R"("chain_id": 31338,)", true},
        {"its check", R"("check": ")", R"("check": "0)", true},
        {"no check at all, as written before", R"("check": ")", R"("checq": ")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        ASSERT_TRUE(save_history(dir.path(), {lent_back}));
        testing::write_file(signed_bytes_path(dir.path(), lent_back.hash), lent_back.raw);
        change_byte(dir.path() / kHistoryFile, c.from, c.to);
        const std::vector<Sent> read = read_history(dir.path());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].damaged, c.damaged);
        if (!c.damaged) {
            EXPECT_EQ(read[0].state, PaymentState::included);
            continue;
        }
        EXPECT_EQ(read[0].state, PaymentState::open);
        EXPECT_TRUE(read[0].raw.empty());
        EXPECT_TRUE(payment_followed(read[0]));
        // Its chain may be what was damaged: it is looked for on the chain in use.
        EXPECT_TRUE(same_sender_chain(read[0], kPayer, 5, "0x" + std::string(64, '7')));
        // Its nonce stays its own, though the follow finds the node does not take it.
        EngineState state = initial_engine_state(dir.path(), default_settings());
        Sent lent = read[0];
        lent.lent = true;
        state.history.push_back(lent);
        EXPECT_EQ(quote_nonce(state, kPayer, 31337, "", read[0].nonce), read[0].nonce + 1);
        // Written again, it says it is damaged, and reads so with a check that holds.
        auto writer = std::make_shared<DataFileWriter>();
        ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), SentList(read))));
        ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), SentList(read))));
        const std::string text = testing::read_file(dir.path() / kHistoryFile);
        EXPECT_NE(text.find(R"("damaged": true)"), std::string::npos) << text;
        EXPECT_EQ(read_history(dir.path()), read);
        EXPECT_FALSE(fs::exists(signed_bytes_path(dir.path(), lent_back.hash)));
    }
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
            ASSERT_TRUE(testing::eventually([&] { return settled_on_disk(dir.path(), hash); })) << engine->stderr_text();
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
