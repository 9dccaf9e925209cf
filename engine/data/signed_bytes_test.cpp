// The signed-bytes files beside history.json: what a start makes of a file missing, changed or left
// over, through the real engine; a file changed while the engine runs; and the files after every
// order in which the history's writes can land, through the engine's own writer.
#include "engine/data/signed_bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/data/data_files.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const Address kWallet = parse_address("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();

// A payment of the wallet with signed bytes of its own (any bytes: only their hash is checked) and
// its nonce; open unless said.
Sent payment(std::uint64_t nonce, PaymentState state = PaymentState::open) {
    Sent s;
    s.raw = "0x02" + std::string(200, 'a') + std::string(64 - std::to_string(nonce).size(), 'b') + std::to_string(nonce);
    s.hash = hex_encode(keccak256(hex_decode(s.raw).value()));
    s.to = kWallet;
    s.value = from_u64(nonce + 1);
    s.sent_unix = 1700000000 + nonce;
    s.sentences = {"Send " + std::to_string(nonce + 1) + " wei"};
    s.from = kWallet;
    s.nonce = nonce;
    s.state = state;
    if (state == PaymentState::included) s.block = 7;
    return s;
}

fs::path bytes_path(const TempDir& dir, const Sent& s) { return signed_bytes_path(dir.path(), s.hash); }

// The hashes of the signed-bytes files in the folder, and what else starts with their prefix.
std::set<std::string> files_in(const TempDir& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(kSignedBytesPrefix)) out.insert(name.substr(kSignedBytesPrefix.size()));
    }
    return out;
}

// One hex digit of the file changed: the same length, bytes that no longer hash to the payment.
void change_a_digit(const TempDir& dir, const Sent& s) {
    std::string text = read_file(bytes_path(dir, s));
    text[10] = text[10] == 'a' ? 'b' : 'a';
    write_file(bytes_path(dir, s), text);
}

// Taken back as the engine takes a payment back: its bytes kept with it.
Sent taken_back(Sent s) {
    s.state = PaymentState::taken_back;
    ++s.revision;
    return s;
}

Sent final_in_block(Sent s) {
    s.state = PaymentState::included;
    s.block = 9;
    let_go_of_bytes(s);
    ++s.revision;
    return s;
}

// What a start makes of the files, through the real engine watching the wallet (the node answers
// only the reads of a payment, so that nothing is followed or sent): which rows and tracking say a
// payment cannot be sent again, which file api/state's save_failure names, and which files are
// there once it runs, each holding its payment's bytes. A row may change a file once it runs.
TEST(SignedBytesFiles, AStartTellsWhatIsLostWritesAgainWhatItHoldsAndRemovesWhatNothingFollows) {
    const Sent a = payment(0), b = payment(1), c = payment(2);
    const Sent in_block = payment(3, PaymentState::included);
    struct Case {
        std::string name;
        // Writes the folder through the engine's own writer, and changes it.
        std::function<void(const TempDir&, const std::shared_ptr<DataFileWriter>&)> make;
        std::set<std::string> lost;  // the payments said to be beyond sending again
        std::string named;           // the file save_failure names; empty: none
        std::string error;           // and what it says of it
        std::set<std::string> files;  // the files there once it runs, each holding its bytes
        std::function<void(const TempDir&)> meanwhile = {};  // done once it runs
    };
    const std::string name_a = std::string(kSignedBytesPrefix) + a.hash;
    const auto saved = [](const TempDir& dir, std::vector<Sent> records) { ASSERT_TRUE(save_history(dir.path(), records)); };
    const std::vector<Case> cases = {
        {"missing", [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) { saved(d, {a, b}); fs::remove(bytes_path(d, a)); },
         {a.hash}, name_a, "the file is missing", {b.hash}},
        {"one hex digit changed", [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) { saved(d, {a, b}); change_a_digit(d, a); },
         {a.hash}, name_a, "the file does not hold the payment's signed bytes", {a.hash, b.hash}},
        {"two missing: the newer named, the other counted",
         [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) {
             saved(d, {b, a});
             fs::remove(bytes_path(d, a));
             fs::remove(bytes_path(d, b));
         },
         {a.hash, b.hash}, std::string(kSignedBytesPrefix) + b.hash, "the file is missing", {}},
        {"in a block, not final yet, missing", [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) { saved(d, {in_block}); fs::remove(bytes_path(d, in_block)); },
         {in_block.hash}, std::string(kSignedBytesPrefix) + in_block.hash, "the file is missing", {}},
        {"changed, the journal holding the bytes: written again",
         [&](const TempDir& d, const std::shared_ptr<DataFileWriter>& w) {
             saved(d, {a});
             change_a_digit(d, a);
             Sent again = a;
             ++again.revision;
             ASSERT_TRUE(write_staged(stage_sent(w, d.path(), again)));
         },
         {}, "", "", {a.hash}},
        {"left over: a final payment's, a taken-back one's of an earlier build, one of no payment, a write cut short",
         [&](const TempDir& d, const std::shared_ptr<DataFileWriter>& w) {
             saved(d, {a, b});
             write_file(bytes_path(d, c), c.raw);  // no record of it
             write_file(d.path() / (std::string(kSignedBytesPrefix) + c.hash + ".tmp"), c.raw);
             const auto line = [&](const Sent& s) { ASSERT_TRUE(write_staged(stage_sent(w, d.path(), s))); };
             const std::string b_bytes = read_file(bytes_path(d, b));
             line(final_in_block(a));
             Sent earlier_back = taken_back(b);  // an earlier build's take-back line held no bytes
             earlier_back.raw.clear();
             line(earlier_back);
             write_file(bytes_path(d, a), a.raw);  // as a crash between a line and a removal leaves them
             write_file(bytes_path(d, b), b_bytes);
         },
         {}, "", "", {}},
        {"written before records said where their bytes are: told only when a file was there",
         [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) {
             saved(d, {a, b});
             std::string text = read_file(d.path() / kHistoryFile);
             for (std::size_t at; (at = text.find(",\n    \"bytes_file\": true")) != std::string::npos;)
                 text.erase(at, std::string(",\n    \"bytes_file\": true").size());
             // Nor did they hold checks.
             for (std::size_t at; (at = text.find(",\n    \"check\": \"")) != std::string::npos;)
                 text.erase(at, text.find('"', at + 16) + 1 - at);
             write_file(d.path() / kHistoryFile, text);
             fs::remove(bytes_path(d, a));
             change_a_digit(d, b);
         },
         {b.hash}, std::string(kSignedBytesPrefix) + b.hash, "the file does not hold the payment's signed bytes", {b.hash}},
        {"removed and changed while the engine runs: written again from what it holds",
         [&](const TempDir& d, const std::shared_ptr<DataFileWriter>&) { saved(d, {a, b}); }, {}, "", "", {a.hash, b.hash},
         [&](const TempDir& d) {
             fs::remove(bytes_path(d, a));
             change_a_digit(d, b);
         }},
    };
    // Only a payment's reads: the chain is not read, so nothing is followed.
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x20");
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.answer_result("eth_getTransactionByHash", nullptr);
    node.answer_result("eth_getTransactionCount", "0x0");
    const std::map<std::string, Sent> by_hash = {{a.hash, a}, {b.hash, b}, {c.hash, c}, {in_block.hash, in_block}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        row.make(dir, writer);
        ASSERT_TRUE(save_watch_file(dir.path(), WatchFile{true, kWallet, unix_now()}));
        testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = node.url();
        auto engine = testing::EngineProcess::started(launch);
        const json::Value state = json::parse(engine.page("GET", "api/state").body).value();
        std::set<std::string> rows;
        for (const json::Value& r : state["history"]) rows.insert(r["hash"].get<std::string>());
        for (const std::string& hash : row.lost) EXPECT_TRUE(rows.contains(hash)) << hash << " has no row";
        for (const json::Value& r : state["history"]) {
            const std::string hash = r["hash"];
            const json::Value& lines = r["sentences"];
            const bool told = std::find(lines.begin(), lines.end(), json::Value(track_text::bytes_lost)) != lines.end();
            EXPECT_EQ(told, row.lost.contains(hash)) << hash << " " << lines.dump();
        }
        const json::Value& failure = state["save_failure"];
        if (row.named.empty()) {
            EXPECT_TRUE(failure.is_null()) << failure.dump();
        } else {
            EXPECT_EQ(failure["file"], row.named) << failure.dump();
            EXPECT_EQ(failure["error"], row.error);
            EXPECT_EQ(failure["path"], (fs::absolute(dir.path()).lexically_normal() / row.named).string());
            EXPECT_NE(failure["note"].get<std::string>().find(row.named), std::string::npos) << failure["note"];
            if (row.lost.size() > 1) {
                EXPECT_NE(failure["note"].get<std::string>().find("in the same case: 1."), std::string::npos) << failure["note"];
            }
        }
        for (const std::string& hash : row.lost) {
            const json::Value tracked = json::parse(engine.page("GET", "api/tx/" + hash).body).value();
            EXPECT_EQ(tracked["bytes_lost"], track_text::bytes_lost) << tracked.dump();
        }
        if (row.meanwhile) row.meanwhile(dir);
        const auto as_expected = [&] {
            if (files_in(dir) != row.files) return false;
            for (const std::string& hash : row.files)
                if (!row.lost.contains(hash) && read_file(signed_bytes_path(dir.path(), hash)) != by_hash.at(hash).raw) return false;
            return true;
        };
        const bool settled = testing::eventually(as_expected, std::chrono::seconds(30));
        const std::set<std::string> there = files_in(dir);
        EXPECT_TRUE(settled) << json::Value(std::vector<std::string>(there.begin(), there.end())).dump();
        // The next start reads what this one found.
        engine.kill();
        std::vector<LostBytes> lost;
        (void)read_history(dir.path(), &lost);
        std::set<std::string> lost_hashes;
        for (const LostBytes& l : lost) lost_hashes.insert(l.hash);
        EXPECT_EQ(lost_hashes, row.lost);
    }
}

// A payment refused as it was sent: its sending line, then its take-back (or, for one that went,
// its record final in a block), and two whole histories, one staged while it was being sent and
// one after, which holds it (taken back too). The writes of the history take turns but may land in
// any order that the sending allows (its line lands before anything after it is staged). After
// every write no file is left of a payment nothing on disk follows, and every payment the disk
// follows reads with its bytes; at the end the other payment's file is there, and the refused
// one's only while it is taken back.
TEST(SignedBytesFiles, AFileGoesOnceNothingOnDiskFollowsItInEveryOrderOfWrites) {
    const Sent other = payment(0);
    Sent refused = payment(1);
    refused.state = PaymentState::sending;
    for (const bool went : {false, true}) {
        const Sent after = went ? final_in_block(refused) : taken_back(refused);
        std::vector<int> order = {0, 1, 2, 3};  // the sending line, the first whole, the last line, the last whole
        do {
            const auto place = [&](int step) { return std::find(order.begin(), order.end(), step) - order.begin(); };
            if (place(0) > place(2) || place(0) > place(3)) continue;
            std::string trace = went ? "went;" : "taken back;";
            for (const int step : order) trace += " " + std::to_string(step);
            SCOPED_TRACE(trace);
            TempDir dir;
            auto writer = std::make_shared<DataFileWriter>();
            const std::vector<Sent> last = {other, after};
            const std::vector<StagedFile> staged = {
                stage_sent(writer, dir.path(), refused),
                stage_history(writer, dir.path(), SentList{other, refused}),
                stage_sent(writer, dir.path(), after),
                stage_history(writer, dir.path(), SentList(last)),
            };
            for (const int step : order) {
                ASSERT_TRUE(write_staged(staged[static_cast<std::size_t>(step)]));
                std::set<std::string> followed;
                std::vector<Sent> read = read_history(dir.path());
                std::vector<Sent> back;
                (void)read_history(dir.path(), nullptr, &back);
                read.insert(read.end(), back.begin(), back.end());
                for (const Sent& s : read) {
                    if (!payment_followed(s)) continue;
                    followed.insert(s.hash);
                    EXPECT_FALSE(s.raw.empty()) << s.hash << " lost after " << step;
                }
                for (const std::string& file : files_in(dir))
                    EXPECT_TRUE(followed.contains(file)) << file << " left after " << step;
            }
            std::vector<Sent> back;
            const std::vector<Sent> read = read_history(dir.path(), nullptr, &back);
            ASSERT_EQ(read.size(), went ? 2u : 1u);
            EXPECT_EQ(read[0].hash, other.hash);
            EXPECT_EQ(back.size(), went ? 0u : 1u);
            std::set<std::string> files = {other.hash};
            if (!went) files.insert(refused.hash);
            EXPECT_EQ(files_in(dir), files);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace
}  // namespace orv::engine
