#include "engine/chain/history_scan.hpp"
#include "engine/chain/tx_tracking.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "engine/data/data_files.hpp"
#include "engine/state.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/kept_heads.hpp"
#include "engine/wallet/state_view.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_chain.hpp"
#include "testing/load_balancer.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using json::Value;
using testing::FakeChain;
using testing::FakeRequest;
using testing::TempDir;

// The watched address in mixed case, and as the scan keeps it.
constexpr std::string_view kMixed = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr std::string_view kA = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr std::string_view kB = "0x2222222222222222222222222222222222222222";
constexpr std::string_view kC = "0x3333333333333333333333333333333333333333";

std::string tx_hash(int n) {
    char buf[67];
    std::snprintf(buf, sizeof buf, "0x%064x", n);
    return buf;
}

Value tx(int n, std::string_view from, Value to, std::string value = "0x1") {
    return Value{{"hash", tx_hash(n)}, {"from", from}, {"to", std::move(to)}, {"value", std::move(value)}};
}

Value receipt(std::optional<std::string> status, std::string gas = "0x5208", std::string price = "0x3b9aca00") {
    Value r{{"gasUsed", std::move(gas)}, {"effectiveGasPrice", std::move(price)}};
    if (status) r["status"] = *status;
    return r;
}

Entry row(std::string hash, std::string kind, std::uint64_t block, std::string from, std::string to,
          std::string value, std::string fee, bool ok) {
    return Entry{std::move(hash), std::move(kind), block, FakeChain::hash_of(block, 'a'), std::move(from),
                 std::move(to),   std::move(value), std::move(fee), ok, 1000 + block};
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t n = from; n <= to; ++n) out.push_back(n);
    return out;
}

class HistoryScan : public ::testing::Test {
protected:
    // A state whose last refresh read `chain` at `head`, watching kMixed.
    EngineState state_on(FakeChain& chain, std::uint64_t head) {
        EngineState state = initial_engine_state(dir_.path(), default_settings());
        state.endpoint_url = chain.url();
        state.node_ok = true;
        state.genesis = chain.genesis();
        state.head_block = head;
        state.watch = WatchFile{true, parse_address(kMixed).value(), 0};
        return state;
    }
    std::filesystem::path file() const { return dir_ / std::string(kScanFile); }
    bool file_written() const { return std::filesystem::exists(file()); }

    TempDir dir_;
};

TEST_F(HistoryScan, WindowsFromBelowTheHeadThenAfterTheLastBlock) {
    struct Row {
        std::string name;
        std::uint64_t head;
        std::optional<std::uint64_t> scanned_to;
        std::vector<std::uint64_t> read;  // the blocks asked, together
        std::optional<std::uint64_t> after;
        std::uint64_t blocks = 0;  // the highest block the node has; the head when 0
    };
    const std::vector<Row> rows = {
        {"head 1500, nothing scanned", 1500, std::nullopt, range(0, 39), 39},
        {"head 10000, nothing scanned", 10000, std::nullopt, range(8000, 8039), 8039},
        {"head 20, nothing scanned", 20, std::nullopt, range(0, 20), 20},
        {"scanned to the head", 10000, 10000, {}, 10000},
        {"scanned past the head", 50, 60, {}, 60},
        {"ten blocks behind", 10000, 9990, range(9991, 10000), 10000},
        {"the node has no block 105 yet", 139, 99, range(100, 139), 104, 104},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        FakeChain chain;
        chain.grow_to(r.blocks != 0 ? r.blocks : r.head);
        EngineState state = state_on(chain, r.head);
        state.data_dir = dir.path();
        if (r.scanned_to) state.history_scan = Scan{chain.genesis(), std::string(kA), r.scanned_to, {}};
        scan_history(state);
        EXPECT_EQ(chain.full_blocks_read(), r.read);
        ASSERT_TRUE(state.history_scan);
        EXPECT_EQ(state.history_scan->scanned_to, r.after);
        // Written whenever there was a window, even one whose first block is not there yet.
        EXPECT_EQ(std::filesystem::exists(dir / std::string(kScanFile)), !r.read.empty());
    }

    FakeChain chain;
    chain.grow_to(1500);
    EngineState state = state_on(chain, 1500);
    scan_history(state);
    scan_history(state);
    EXPECT_EQ(chain.full_blocks_read(), range(0, 79));
}

// The node is read without the state lock: a step's rows are folded in only when the node, the
// chain, the wallet and the scan's position are still those it was planned for.
TEST_F(HistoryScan, AStepWhoseNodeChainOrWalletChangedMeanwhileIsDropped) {
    const struct {
        const char* name;
        std::function<void(EngineState&)> meanwhile;
        bool kept;
    } cases[] = {
        {"nothing changed", [](EngineState&) {}, true},
        {"the node switched chains", [](EngineState& s) { s.genesis = FakeChain::hash_of(0, 'b'); }, false},
        {"another node", [](EngineState& s) { s.endpoint_url = "http://127.0.0.1:9"; }, false},
        {"another wallet's scan",
         [](EngineState& s) { s.history_scan = Scan{s.genesis, std::string(kB), std::nullopt, {}}; }, false},
        {"another step went first", [](EngineState& s) { s.history_scan->scanned_to = 5; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeChain chain;
        chain.grow_to(30);
        chain.add_transaction(12, tx(1, kA, Value(std::string(kB))), receipt("0x1"));
        EngineState state = state_on(chain, 30);
        state.data_dir = dir.path();
        const std::optional<ScanStep> step = plan_scan_step(state, read_scan_for(dir.path(), *scan_file_needed(state)));
        ASSERT_TRUE(step);
        ScanRead read = read_scan_step(*step);
        EXPECT_EQ(read.blocks.size(), 31u);
        c.meanwhile(state);
        const Scan before = *state.history_scan;
        const std::optional<std::string> text = fold_scan_step(state, *step, std::move(read));
        EXPECT_EQ(text.has_value(), c.kept);
        if (c.kept) {
            EXPECT_EQ(state.history_scan->scanned_to, 30u);
            ASSERT_EQ(state.history_scan->entries.size(), 1u);
            EXPECT_EQ(state.history_scan->entries[0].hash, tx_hash(1));
        } else {
            EXPECT_EQ(*state.history_scan, before);
        }
    }
}

// The scan reads a receipt's status as tracking does: a quantity, success when it is 1.
TEST_F(HistoryScan, ReceiptStatusReadsAsTrackingReadsIt) {
    const std::vector<std::string> statuses = {"0x1", "0x01", "0x0001", "0x0", "0x00", "0x2", "1", "bogus", ""};
    FakeChain chain;
    chain.grow_to(3);
    for (std::size_t i = 0; i < statuses.size(); ++i)
        chain.add_transaction(2, tx(static_cast<int>(i + 1), kB, std::string(kA), "0x1"), receipt(statuses[i]));
    EngineState state = state_on(chain, 3);
    scan_history(state);
    ASSERT_TRUE(state.history_scan);
    const auto& entries = state.history_scan->entries;
    ASSERT_EQ(entries.size(), statuses.size());
    const auto scanned_ok = [&](std::size_t i) {
        const auto e = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& x) { return x.hash == tx_hash(static_cast<int>(i + 1)); });
        return e != entries.end() && e->ok;
    };
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const bool tracked_ok =
            std::holds_alternative<TxIncluded>(tx_status_from(receipt(statuses[i]), std::nullopt, 0));
        EXPECT_EQ(scanned_ok(i), tracked_ok) << statuses[i];
    }
    EXPECT_TRUE(scanned_ok(1));  // "0x01"
}

// A block's rows wait for every receipt; one the node never gives leaves its row's outcome unknown
// once the block has waited its passes, and the scan goes on.
TEST_F(HistoryScan, RowsOfABlock) {
    FakeChain chain;
    chain.grow_to(8);
    const std::string upper_a = "0xF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266";
    chain.add_transaction(7, tx(1, kMixed, std::string(kB), "0x10"), receipt("0x1"));
    chain.add_transaction(7, tx(2, kB, std::string(kA), "0x5"), receipt("0x0"));
    chain.add_transaction(7, tx(3, kA, std::string(upper_a)), receipt(std::nullopt));
    chain.add_transaction(7, tx(4, kA, nullptr), std::nullopt);  // a contract creation; no receipt yet
    chain.add_transaction(7, tx(5, kB, std::string(kC)), receipt("0x1"));
    chain.add_transaction(7, tx(6, kB, std::string(kA), "zz"), receipt("0x01", "0x10000000000000000"));
    chain.add_transaction(7, tx_hash(7), std::nullopt);  // a bare hash is no transaction object
    chain.set_member(7, "miner", upper_a);
    EngineState state = state_on(chain, 8);
    scan_history(state);
    const std::vector<FakeRequest> first_step = chain.node().requests();
    for (unsigned pass = 1; pass < scan_receipt_passes; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_TRUE(state.history_scan);
        EXPECT_EQ(state.history_scan->scanned_to, 6u);
        EXPECT_TRUE(state.history_scan->entries.empty());
        scan_history(state);
    }

    const std::string fee = "21000000000000";  // 21000 gas at 1 gwei
    const std::string a(kA);
    const std::vector<Entry> expected = {
        row(tx_hash(1), "sent", 7, a, std::string(kB), "16", fee, true),
        row(tx_hash(2), "received", 7, std::string(kB), a, "5", fee, false),
        row(tx_hash(3), "self", 7, a, a, "1", fee, true),
        row(tx_hash(4), "sent", 7, a, "", "1", "", false),  // no receipt: its outcome unknown
        row(tx_hash(6), "received", 7, std::string(kB), a, "0", "0", true),  // "0x01" is 1
        row("sealed-7", "sealed", 7, "", a, "", "", true),
    };
    ASSERT_TRUE(state.history_scan);
    EXPECT_EQ(state.history_scan->entries, expected);
    EXPECT_EQ(state.history_scan->scanned_to, 8u);
    EXPECT_EQ(state.history_scan->address, a);
    EXPECT_TRUE(outcome_unknown(state.history_scan->entries[3]));
    EXPECT_EQ(state.history_scan->receipt_wait, std::nullopt);

    std::vector<std::string> receipts_asked;
    for (const auto& req : first_step) {
        if (req.method == "eth_getTransactionReceipt")
            receipts_asked.push_back(json::parse(req.body)->at("params")[0].get<std::string>());
    }
    EXPECT_EQ(receipts_asked, (std::vector<std::string>{tx_hash(1), tx_hash(2), tx_hash(3), tx_hash(4), tx_hash(6)}));
}

// The passes are counted for one block: a block replaced by another of the same number waits
// afresh. A waiting step saves what it read before the block.
TEST_F(HistoryScan, AReplacedBlockWaitsForItsReceiptsAfresh) {
    FakeChain chain;
    chain.grow_to(8);
    chain.add_transaction(7, tx(1, kA, std::string(kB)), std::nullopt);
    EngineState state = state_on(chain, 8);
    scan_history(state);
    ASSERT_TRUE(state.history_scan);
    EXPECT_EQ(state.history_scan->receipt_wait, (ReceiptWait{7, FakeChain::hash_of(7, 'a'), 1}));
    ASSERT_TRUE(read_scan_file(dir_.path()));
    EXPECT_EQ(read_scan_file(dir_.path())->scanned_to, 6u);

    chain.reorganise(7, 8, 'b');
    chain.add_transaction(7, tx(1, kA, std::string(kB)), std::nullopt);
    for (unsigned pass = 1; pass < scan_receipt_passes; ++pass) {
        scan_history(state);
        EXPECT_EQ(state.history_scan->scanned_to, 6u);
        EXPECT_EQ(state.history_scan->receipt_wait, (ReceiptWait{7, FakeChain::hash_of(7, 'b'), pass}));
    }
    scan_history(state);
    EXPECT_EQ(state.history_scan->scanned_to, 8u);
    ASSERT_EQ(state.history_scan->entries.size(), 1u);
    EXPECT_TRUE(outcome_unknown(state.history_scan->entries[0]));
    EXPECT_EQ(state.history_scan->entries[0].block_hash, FakeChain::hash_of(7, 'b'));
    EXPECT_EQ(state.history_scan->receipt_wait, std::nullopt);
    EXPECT_EQ(read_scan_file(dir_.path()), state.history_scan);
}

TEST_F(HistoryScan, ATransactionIncludedAgainLaterKeepsOneRow) {
    FakeChain chain;
    chain.grow_to(6);
    chain.add_transaction(3, tx(0xab, kB, std::string(kA)), receipt("0x1"));
    Value again = tx(0xab, kB, std::string(kA));
    again["hash"] = "0x" + std::string(62, '0') + "AB";  // as another node writes it
    chain.add_transaction(5, again, receipt("0x1"));
    EngineState state = state_on(chain, 6);
    scan_history(state);
    ASSERT_EQ(state.history_scan->entries.size(), 1u);
    EXPECT_EQ(state.history_scan->entries[0].block, 5u);
}

Entry at(std::string hash, std::uint64_t block, std::uint64_t time = 0) {
    Entry e;
    e.hash = std::move(hash);
    e.kind = "sent";
    e.block = block;
    e.time = time;
    return e;
}

TEST_F(HistoryScan, MergeKeepsTheNewest2000NewestFirst) {
    std::vector<Entry> entries;
    for (std::uint64_t b = 1; b <= 2000; ++b) merge_scan_entry(entries, at(tx_hash(static_cast<int>(b)), b));
    ASSERT_EQ(entries.size(), 2000u);
    EXPECT_EQ(entries.front().block, 2000u);
    merge_scan_entry(entries, at(tx_hash(5000), 2001));
    ASSERT_EQ(entries.size(), 2000u);
    EXPECT_EQ(entries.front().block, 2001u);
    EXPECT_EQ(entries.back().block, 2u);

    // Equal block and time: the order of arrival; a later time first.
    std::vector<Entry> same;
    merge_scan_entry(same, at("x", 9, 5));
    merge_scan_entry(same, at("y", 9, 5));
    merge_scan_entry(same, at("z", 9, 6));
    merge_scan_entry(same, at("X", 8, 7));  // replaces "x"
    std::vector<std::string> order;
    for (const Entry& e : same) order.push_back(e.hash);
    EXPECT_EQ(order, (std::vector<std::string>{"z", "y", "X"}));

    // A list out of order (a file not of our writing) is sorted as the row is added.
    std::vector<Entry> unsorted = {at("a", 1), at("b", 5)};
    merge_scan_entry(unsorted, at("c", 3));
    order.clear();
    for (const Entry& e : unsorted) order.push_back(e.hash);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a"}));
}

TEST_F(HistoryScan, TheFileIsCompactInItsFixedOrder) {
    Scan scan{"0xg", std::string(kA), 7, {Entry{"0xh", "received", 7, "0xb", "0xf", std::string(kA), "5", "21", false, 9}}};
    EXPECT_EQ(encode_scan_file(scan),
              R"({"genesis":"0xg","address":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","scanned_to":7,"entries":)"
              R"([{"hash":"0xh","kind":"received","block":7,"block_hash":"0xb","from":"0xf","to":)"
              R"("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","value":"5","fee":"21","ok":false,"time":9}]})");
    scan.scanned_to.reset();
    scan.entries.clear();
    EXPECT_EQ(encode_scan_file(scan), R"({"genesis":"0xg","address":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","scanned_to":null,"entries":[]})");
    EXPECT_EQ(decode_scan_file(encode_scan_file(scan)), scan);
    // Where a scan begins that has read nothing yet, when not below the head: last, for a reader that
    // passes over it.
    scan.start = 0;
    EXPECT_EQ(encode_scan_file(scan), R"({"genesis":"0xg","address":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266","scanned_to":null,"entries":[],"start":0})");
    EXPECT_EQ(decode_scan_file(encode_scan_file(scan)), scan);
}

TEST_F(HistoryScan, TheFileIsReadLeniently) {
    const std::string entry = R"({"time":9,"ok":true,"fee":"1","value":"2","to":"t","from":"f","block_hash":"bh","block":3,"kind":"sent","hash":"h","x":1})";
    const Entry read{"h", "sent", 3, "bh", "f", "t", "2", "1", true, 9};
    struct Row {
        std::string name;
        std::string text;
        std::optional<Scan> scan;
    };
    const std::vector<Row> rows = {
        {"keys in any order, unknown ones skipped", R"({"entries":[)" + entry + R"(],"extra":[1],"scanned_to":3,"address":"a","genesis":"g"})",
         Scan{"g", "a", 3, {read}}},
        {"scanned_to missing", R"({"genesis":"g","address":"a","entries":[]})", Scan{"g", "a", std::nullopt, {}}},
        {"scanned_to null", R"({"genesis":"g","address":"a","scanned_to":null,"entries":[]})", Scan{"g", "a", std::nullopt, {}}},
        {"arrays in place of objects", R"(["g","a",3,[["h","sent",3,"bh","f","t","2","1",true,9]]])", Scan{"g", "a", 3, {read}}},
        {"white space", " {\"genesis\" : \"g\", \"address\":\"a\",\n\"entries\":[]}\n", Scan{"g", "a", std::nullopt, {}}},
        {"a duplicated key", R"({"genesis":"g","genesis":"g","address":"a","entries":[]})", std::nullopt},
        {"an entry without fee", R"({"genesis":"g","address":"a","entries":[{"hash":"h","kind":"sent","block":3,"block_hash":"bh","from":"f","to":"t","value":"2","ok":true,"time":9}]})", std::nullopt},
        {"an entry with a duplicated key", R"({"genesis":"g","address":"a","entries":[{"hash":"h",)" + entry.substr(1) + "]}", std::nullopt},
        {"no entries", R"({"genesis":"g","address":"a"})", std::nullopt},
        {"a block as text", R"({"genesis":"g","address":"a","entries":[["h","sent","3","bh","f","t","2","1",true,9]]})", std::nullopt},
        {"not JSON", "{", std::nullopt},
        {"trailing text", R"({"genesis":"g","address":"a","entries":[]}x)", std::nullopt},
        {"not UTF-8", "{\"genesis\":\"\xff\",\"address\":\"a\",\"entries\":[]}", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(decode_scan_file(r.text), r.scan);
    }
}

TEST_F(HistoryScan, TheFileIsTakenOnlyForTheSameChainAndAddress) {
    FakeChain chain;
    chain.grow_to(60);
    const Entry kept{"0xold", "sent", 20, "0xb", std::string(kA), "", "1", "0", true, 1};
    struct Row {
        std::string name;
        std::string genesis;
        std::string address;
        bool resumed;
        std::string kept_as = {};  // where a scan of another chain or address is copied
    };
    std::string upper_genesis = "0x" + chain.genesis().substr(2);
    for (char& c : upper_genesis) c = static_cast<char>(std::toupper(c));
    upper_genesis[1] = 'x';
    std::string upper_address = "0x" + std::string(kA.substr(2));
    for (char& c : upper_address) c = static_cast<char>(std::toupper(c));
    upper_address[1] = 'x';
    const std::vector<Row> rows = {
        {"the same chain and address", chain.genesis(), std::string(kA), true},
        {"the genesis in another case", upper_genesis, std::string(kA), true},
        {"the address in upper case", chain.genesis(), upper_address, false,
         "history-scan." + upper_address + "." + chain.genesis().substr(2, 8) + ".json"},
        {"another chain", FakeChain::hash_of(0, 'b'), std::string(kA), false,
         "history-scan." + std::string(kA) + "." + FakeChain::hash_of(0, 'b').substr(2, 8) + ".json"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        testing::write_file(dir / std::string(kScanFile), encode_scan_file(Scan{r.genesis, r.address, 50, {kept}}));
        FakeChain fresh;
        fresh.grow_to(60);
        EngineState state = state_on(fresh, 60);
        state.data_dir = dir.path();
        scan_history(state);
        EXPECT_EQ(fresh.full_blocks_read(), r.resumed ? range(51, 60) : range(0, 39));
        const std::optional<Scan> saved = read_scan_file(dir.path());
        ASSERT_TRUE(saved);  // a file that did not match is overwritten
        EXPECT_EQ(saved, state.history_scan);
        EXPECT_EQ(saved->entries, r.resumed ? std::vector<Entry>{kept} : std::vector<Entry>{});
        // ...and kept under a name of its own, not as damage.
        std::vector<std::string> files;
        for (const auto& f : std::filesystem::directory_iterator(dir.path())) files.push_back(f.path().filename().string());
        std::vector<std::string> expected = {"history-scan.json", "history-scan.prev.json"};
        if (!r.kept_as.empty()) expected.push_back(r.kept_as);
        std::sort(files.begin(), files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files, expected);
        if (!r.kept_as.empty()) {
            EXPECT_EQ(decode_scan_file(testing::read_file(dir / r.kept_as)), (Scan{r.genesis, r.address, 50, {kept}}));
        }
        EXPECT_TRUE(state.scan_recovery.aside.empty());
    }

    // While the held scan matches, the file is not read again.
    EngineState state = state_on(chain, 60);
    scan_history(state);
    testing::write_file(file(), "garbage");
    chain.grow_to(61);
    state.head_block = 61;
    scan_history(state);
    EXPECT_EQ(state.history_scan->scanned_to, 61u);
    EXPECT_EQ(read_scan_file(dir_.path()), state.history_scan);
}

// Files that do not read give no scan: the new one starts at block 0 on a chain below 100,000
// blocks, else below every block the wallet's own payments on this chain are in, 2000 below the
// head at most, and the page says from where. The start is saved before any block is read, a step
// that fails too, so that a restart begins there as well.
TEST_F(HistoryScan, AScanStartedAgainAfterDamageBeginsLowEnough) {
    const Address wallet = parse_address(kMixed).value();
    const Address other = parse_address(kB).value();
    struct Record {
        Address from;
        PaymentState state;
        std::uint64_t block;
        std::string genesis = "this";  // "this": the chain's
    };
    struct Row {
        std::string name;
        std::uint64_t head;
        std::vector<Record> records;
        std::uint64_t start;
        bool damaged = true;
        bool first_step_fails = false;
    };
    const std::vector<Row> rows = {
        {"a chain below 100,000 blocks", 99999, {{wallet, PaymentState::included, 99000}}, 0},
        {"the first step fails", 99999, {}, 0, true, true},
        {"no payments", 100000, {}, 98000},
        {"the wallet's payments in blocks", 150000,
         {{wallet, PaymentState::reverted, 130000}, {wallet, PaymentState::included, 120000},
          {wallet, PaymentState::included, 149500}},
         120000},
        {"a payment recorded without its chain", 150000, {{wallet, PaymentState::included, 110000, ""}}, 110000},
        {"another wallet's, another chain's and a dropped payment", 150000,
         {{other, PaymentState::included, 5}, {wallet, PaymentState::included, 6, FakeChain::hash_of(0, 'b')},
          {wallet, PaymentState::dropped, 7}},
         148000},
        {"no damage", 150000, {{wallet, PaymentState::included, 120000}}, 148000, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        FakeChain chain;
        chain.set_head(r.head);
        if (r.first_step_fails) chain.fail_block(r.start);
        if (r.damaged) testing::write_file(dir / std::string(kScanFile), "{\"genesis\":");
        EngineState state = state_on(chain, r.head);
        state.data_dir = dir.path();
        for (std::size_t i = 0; i < r.records.size(); ++i) {
            const Record& rec = r.records[i];
            Sent sent;
            sent.hash = tx_hash(static_cast<int>(i + 1));
            sent.from = rec.from;
            sent.state = rec.state;
            sent.block = rec.block;
            sent.genesis = rec.genesis == "this" ? chain.genesis() : rec.genesis;
            state.history.push_back(sent);
        }
        ::testing::internal::CaptureStderr();
        scan_history(state);
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(chain.full_blocks_read().empty());
        EXPECT_EQ(chain.full_blocks_read().front(), r.start);
        const Value failure = build_state_view(state)["save_failure"];
        if (!r.damaged) {
            EXPECT_TRUE(failure.is_null()) << failure.dump();
            continue;
        }
        const std::string block = std::to_string(r.start);
        const std::string outcome =
            r.start == 0 ? " The wallet reads the chain for this address again from block 0."
                         : " The wallet reads the chain for this address again from block " + block +
                               ": rows older than block " + block + " may be missing from the history.";
        EXPECT_NE(failure.value("note", "").find(outcome + " The data folder is "), std::string::npos) << failure.dump();

        // The wallet restarted: it goes on after the block read (the node has only block 0), else
        // it begins where the last run began.
        const std::optional<Scan> saved = read_scan_file(dir.path());
        ASSERT_TRUE(saved);
        const bool read_block_0 = r.start == 0 && !r.first_step_fails;
        EXPECT_EQ(saved->start, read_block_0 ? std::nullopt : std::optional<std::uint64_t>(r.start));
        EXPECT_EQ(saved->scanned_to, read_block_0 ? std::optional<std::uint64_t>(0) : std::nullopt);
        FakeChain restarted;
        restarted.set_head(r.head);
        EngineState again = state_on(restarted, r.head);
        again.genesis = chain.genesis();
        again.data_dir = dir.path();
        scan_history(again);
        ASSERT_FALSE(restarted.full_blocks_read().empty());
        EXPECT_EQ(restarted.full_blocks_read().front(), read_block_0 ? 1 : r.start);
    }
}

TEST_F(HistoryScan, NothingIsReadWithoutANodeAGenesisOrAnAddress) {
    FakeChain chain;
    chain.grow_to(3);
    for (int i = 0; i < 3; ++i) {
        EngineState state = state_on(chain, 3);
        if (i == 0) state.node_ok = false;
        if (i == 1) state.genesis.clear();
        if (i == 2) {
            state.watch.reset();
            state.cached_signer_status = Value{{"address", "0x123"}};
        }
        scan_history(state);
        EXPECT_FALSE(state.history_scan);
    }
    EXPECT_TRUE(chain.full_blocks_read().empty());
    EXPECT_FALSE(file_written());

    EngineState state = state_on(chain, 3);
    state.watch.reset();
    state.cached_signer_status = Value{{"address", std::string(kA)}};
    scan_history(state);
    ASSERT_TRUE(state.history_scan);
    EXPECT_EQ(state.history_scan->scanned_to, 3u);
}

TEST_F(HistoryScan, ANodeErrorDropsTheBlockSavesNothingAndLogsThePosition) {
    FakeChain chain;
    chain.grow_to(20);
    chain.add_transaction(3, tx(1, kB, std::string(kA)), receipt("0x1"));
    chain.add_transaction(5, tx(2, kB, std::string(kA)), receipt("0x1"));
    chain.add_transaction(5, tx(3, kA, std::string(kB)), receipt("0x1"));
    chain.fail_receipt(tx_hash(3));
    EngineState state = state_on(chain, 20);

    ::testing::internal::CaptureStderr();
    scan_history(state);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "engine: the history scan stopped at Some(4): node: eth_getTransactionReceipt: receipt unavailable\n");
    EXPECT_EQ(state.history_scan->scanned_to, 4u);
    ASSERT_EQ(state.history_scan->entries.size(), 1u);
    EXPECT_EQ(state.history_scan->entries[0].block, 3u);
    EXPECT_FALSE(file_written());

    chain.clear_failures();
    scan_history(state);  // again from the failing block
    std::vector<std::uint64_t> asked = range(0, 20);
    for (std::uint64_t n : range(5, 20)) asked.push_back(n);
    EXPECT_EQ(chain.full_blocks_read(), asked);
    EXPECT_EQ(state.history_scan->entries.size(), 3u);
    EXPECT_EQ(read_scan_file(dir_.path()), state.history_scan);

    FakeChain failing;
    failing.grow_to(5);
    failing.fail_block(0);
    TempDir other;
    EngineState fresh = state_on(failing, 5);
    fresh.data_dir = other.path();
    ::testing::internal::CaptureStderr();
    scan_history(fresh);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "engine: the history scan stopped at None: node: eth_getBlockByNumber: block unavailable\n");
    EXPECT_EQ(fresh.history_scan->scanned_to, std::nullopt);
}

// A save of the scan's file or the heads' beside it that fails is let go (the next save tries
// again) and named as the page's save failure for as long as that file's last save failed.
TEST_F(HistoryScan, AFailedSaveIsNamedUntilASaveGoesThrough) {
    for (const std::string& name : {std::string(kScanFile), std::string(kKeptHeadsFile)}) {
        SCOPED_TRACE(name);
        TempDir dir;
        FakeChain chain;
        chain.grow_to(20);
        chain.add_transaction(3, tx(1, kB, std::string(kA)), receipt("0x1"));
        EngineState state = state_on(chain, 20);
        state.data_dir = dir.path();
        state.recent_heads = {RecentHead{20, FakeChain::hash_of(20, 'a')}};
        // A folder with something in it where the file's new text is written first.
        const std::filesystem::path blocked = dir / (name + ".tmp");
        std::filesystem::create_directories(blocked / "in the way");
        scan_history(state);
        const Value failure = build_state_view(state)["save_failure"];
        EXPECT_EQ(failure["file"], name) << failure.dump();
        EXPECT_EQ(failure["path"], blocked.string()) << failure.dump();
        EXPECT_NE(failure["note"].get<std::string>().find("Something is in the way"), std::string::npos) << failure.dump();

        std::filesystem::remove_all(blocked);
        chain.grow_to(30);
        state.head_block = 30;
        state.recent_heads.push_back(RecentHead{30, FakeChain::hash_of(30, 'a')});
        scan_history(state);
        EXPECT_TRUE(build_state_view(state)["save_failure"].is_null()) << build_state_view(state)["save_failure"].dump();
        EXPECT_TRUE(std::filesystem::exists(dir / name));
    }
}

// What a scan did on one chain: its record, its stderr, its file.
struct ScanRun {
    std::optional<Scan> scan;
    std::string log;
    std::optional<Scan> file;
    bool operator==(const ScanRun&) const = default;
};

// A node that takes batches is asked a step's blocks together and then their receipts together,
// each block with rows asked again beside them; one that refuses batches is asked the same calls
// alone, in the same order, up to the first that fails. The rows, the position, the log line and
// the file are the same either way, a block still waiting for a receipt too.
TEST_F(HistoryScan, ANodeRefusingBatchesGivesTheSameScanOneCallAtATime) {
    struct Case {
        std::string name;
        std::uint64_t head;
        std::function<void(FakeChain&)> chain;
        std::vector<std::uint64_t> alone;  // the blocks the first step asks one at a time of a refusing node
    };
    const auto payments = [](FakeChain& c) {
        c.grow_to(50);
        c.add_transaction(3, tx(1, kB, std::string(kA)), receipt("0x1"));
        c.add_transaction(5, tx(2, kA, std::string(kB), "0x20"), receipt("0x0"));
        c.add_transaction(5, tx(3, kC, std::string(kB)), receipt("0x1"));
        c.add_transaction(7, tx(4, kA, std::string(kA)), std::nullopt);
        c.set_member(9, "miner", std::string(kA));
        c.add_transaction(44, tx(5, kB, std::string(kA)), receipt("0x1"));
    };
    const std::vector<Case> cases = {
        {"payments, a seal and two steps", 50, payments, range(0, 39)},
        {"a receipt fails mid-step", 50,
         [&](FakeChain& c) {
             payments(c);
             c.fail_receipt(tx_hash(2));
         },
         range(0, 39)},
        {"a block fails mid-step", 50,
         [&](FakeChain& c) {
             payments(c);
             c.fail_block(7);
         },
         range(0, 7)},
        {"the node has not all the window's blocks yet", 60,
         [&](FakeChain& c) {
             payments(c);
             c.reorganise(37, 36, 'a');
             c.set_head(60);
         },
         range(0, 39)},
        {"the node has only its first block", 60, [](FakeChain& c) { c.set_head(60); }, range(0, 39)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ScanRun> runs;
        for (const bool batches : {true, false}) {
            TempDir dir;
            FakeChain chain;
            c.chain(chain);
            if (!batches) chain.node().refuse_batches();
            EngineState state = state_on(chain, c.head);
            state.data_dir = dir.path();
            ::testing::internal::CaptureStderr();
            scan_history(state);
            const std::vector<FakeRequest> first = chain.node().requests();
            scan_history(state);
            ScanRun run{state.history_scan, ::testing::internal::GetCapturedStderr(), read_scan_file(dir.path())};
            runs.push_back(run);
            std::vector<std::uint64_t> alone;
            for (const FakeRequest& r : first) {
                const Value params = json::parse(r.body)->at("params");
                if (r.method == "eth_getBlockByNumber" && r.batch == 0 && params[1] == true)
                    alone.push_back(std::stoull(params[0].get<std::string>().substr(2), nullptr, 16));
            }
            EXPECT_EQ(alone, batches ? std::vector<std::uint64_t>{} : c.alone);
        }
        EXPECT_EQ(runs[0], runs[1]);
    }
}

// Failures on the way keep the step's handling: the rows of the blocks before the failing one
// are kept and the position moves past them; the failing block's rows go, the file is not
// written, one line says where the scan stopped. An answer that leaves a call out fails its whole
// batch: nothing of the blocks, or nothing from the first block waiting for a receipt.
TEST_F(HistoryScan, AFailureMidStepEndsTheStepAtTheBlockBefore) {
    json::Value left_out_id;  // of the call whose answer was left out last
    // The first batch holds the blocks; the second the blocks with rows again and their receipts.
    const auto leave_out = [&left_out_id](FakeChain& c, bool receipts_batch, std::size_t index) {
        c.node().handle_batch([&c, &left_out_id, receipts_batch, index](const std::vector<FakeRequest>& calls) {
            json::Value answers = json::parse(c.node().batch_reply(calls).body).value();
            const bool holds_receipts = std::any_of(calls.begin(), calls.end(), [](const FakeRequest& r) {
                return r.method == "eth_getTransactionReceipt";
            });
            if (holds_receipts == receipts_batch) {
                answers.erase(index);
                left_out_id = calls[index].id;
            }
            testing::FakeReply r;
            r.body = json::write_compact(answers);
            return r;
        });
    };
    struct Case {
        std::string name;
        std::function<void(FakeChain&)> script;
        std::string log;  // "{id}": the id of the call left out
        std::optional<std::uint64_t> scanned_to;
        std::vector<std::uint64_t> blocks;  // of the rows kept
    };
    const std::vector<Case> cases = {
        {"a block fails", [](FakeChain& c) { c.fail_block(7); },
         "engine: the history scan stopped at Some(6): node: eth_getBlockByNumber: block unavailable\n", 6, {5, 3}},
        {"a receipt fails", [](FakeChain& c) { c.fail_receipt(tx_hash(3)); },
         "engine: the history scan stopped at Some(7): node: eth_getTransactionReceipt: receipt unavailable\n", 7, {5, 3}},
        // Blocks 0 to 20 go in one batch; blocks 3, 5 and 8 again, each with its receipt, in the next.
        {"the answer for block 2 is left out", [&](FakeChain& c) { leave_out(c, false, 2); },
         "engine: the history scan stopped at None: node: eth_getBlockByNumber: the batch answer leaves out the call "
         "with id {id}\n",
         std::nullopt, {}},
        // A batch that fails whole is named by its first call.
        {"the answer for block 8's receipt is left out", [&](FakeChain& c) { leave_out(c, true, 5); },
         "engine: the history scan stopped at Some(2): node: eth_getBlockByNumber: the batch answer leaves out "
         "the call with id {id}\n",
         2, {}},
        {"the answer for block 8 read again is left out", [&](FakeChain& c) { leave_out(c, true, 4); },
         "engine: the history scan stopped at Some(2): node: eth_getBlockByNumber: the batch answer leaves out "
         "the call with id {id}\n",
         2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeChain chain;
        chain.grow_to(20);
        chain.add_transaction(3, tx(1, kB, std::string(kA)), receipt("0x1"));
        chain.add_transaction(5, tx(2, kB, std::string(kA)), receipt("0x1"));
        chain.add_transaction(8, tx(3, kA, std::string(kB)), receipt("0x1"));
        c.script(chain);
        EngineState state = state_on(chain, 20);
        state.data_dir = dir.path();
        ::testing::internal::CaptureStderr();
        scan_history(state);
        std::string log = c.log;
        if (const auto at = log.find("{id}"); at != std::string::npos) log.replace(at, 4, json::write_compact(left_out_id));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), log);
        ASSERT_TRUE(state.history_scan);
        EXPECT_EQ(state.history_scan->scanned_to, c.scanned_to);
        std::vector<std::uint64_t> kept;
        for (const Entry& e : state.history_scan->entries) kept.push_back(e.block);
        EXPECT_EQ(kept, c.blocks);
        EXPECT_FALSE(std::filesystem::exists(dir / std::string(kScanFile)));

        // The next step reads again from the block after the position and completes the window.
        chain.clear_failures();
        chain.node().handle_batch(nullptr);
        scan_history(state);
        EXPECT_EQ(state.history_scan->scanned_to, 20u);
        EXPECT_EQ(state.history_scan->entries.size(), 3u);
        EXPECT_EQ(read_scan_file(dir.path()), state.history_scan);
    }
}

TEST_F(HistoryScan, AReorganisationTakesTheReplacedBlocksRowsAway) {
    FakeChain chain;
    chain.grow_to(10);
    chain.add_transaction(7, tx(1, kB, std::string(kA)), receipt("0x1"));
    chain.add_transaction(9, tx(2, kB, std::string(kA)), receipt("0x1"));
    chain.set_member(10, "miner", std::string(kA));
    Settings settings = default_settings();
    settings.rpc = chain.url();
    settings.rpc_named = true;
    EngineState state = initial_engine_state(dir_.path(), settings);
    state.watch = WatchFile{true, parse_address(kMixed).value(), 0};
    ::testing::internal::CaptureStderr();
    choose_endpoint(state);
    (void)::testing::internal::GetCapturedStderr();
    for (std::uint64_t h = 8; h <= 10; ++h) {
        chain.set_head(h);
        refresh_chain(state);
    }
    ASSERT_EQ(state.history_scan->entries.size(), 3u);  // block 10's seal, 9 and 7

    chain.set_head(std::nullopt);
    chain.reorganise(9, 11, 'b');  // blocks 9 and 10 replaced: the payment and the seal are gone
    refresh_chain(state);
    ASSERT_EQ(state.reorgs.size(), 1u);
    EXPECT_EQ(state.reorgs[0].depth, 3u);
    ASSERT_TRUE(state.history_scan);
    ASSERT_EQ(state.history_scan->entries.size(), 1u);
    EXPECT_EQ(state.history_scan->entries[0].hash, tx_hash(1));
    EXPECT_EQ(state.history_scan->scanned_to, 11u);
    EXPECT_EQ(read_scan_file(dir_.path()), state.history_scan);
}

// The scan behind a load balancer of our own in front of the development node, whose read replica
// follows the node from behind. A failed payment from the wallet's address (sent by other means) is
// never shown as a success: it shows as failed, with its fee, once one backend shows both its block
// and its receipt; a replica behind only delays it, however many steps; a receipt no backend gives
// leaves its outcome unknown after the passes, and the scan goes on past it.
class HistoryScanBehindABalancer : public testing::DevNodeSuite {};

TEST_F(HistoryScanBehindABalancer, AFailedPaymentIsNeverTakenForASuccess) {
    using testing::Backend;
    using testing::LoadBalancer;
    using testing::ReplicaView;
    struct Pass {
        std::string row;  // "": the step ends before the payment's block; else the row's outcome
        std::function<void(LoadBalancer&)> before = nullptr;
    };
    struct Case {
        std::string name;
        std::function<void(LoadBalancer&, const std::string& hash)> setup;
        std::vector<Pass> passes;
    };
    const auto catch_up = [](LoadBalancer& lb) { lb.show(ReplicaView{0, 0}); };
    const std::vector<Case> cases = {
        {"a receipt missing: the replica shows the block, its index is behind",
         [](LoadBalancer& lb, const std::string&) {
             lb.route(LoadBalancer::holding("eth_getTransactionReceipt"));
             lb.show(ReplicaView{0, 3});
         },
         {{""}, {"reverted", catch_up}}},
        {"the replica catching up: the blocks from the node, the receipts from a replica 3 blocks behind",
         [](LoadBalancer& lb, const std::string&) {
             lb.route(LoadBalancer::holding("eth_getTransactionReceipt"));
             lb.show(ReplicaView{3, 0});
         },
         {{""}, {""}, {""}, {""}, {"reverted", catch_up}}},
        {"a receipt that stays missing: no backend indexes it any more",
         [](LoadBalancer& lb, const std::string& hash) {
             lb.route([](const testing::Routed&) { return Backend::replica; });
             lb.show(ReplicaView{0, 0});
             lb.forget(hash);
         },
         {{""}, {""}, {"unknown"}}},
    };
    rpc::RpcClient direct(node_->url());
    const std::string genesis = rpc::get_genesis_hash(direct).value();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A contract creation whose code reverts at once, from the wallet's address.
        const Value sent = node_->call(
            "eth_sendTransaction",
            Value::array({Value{{"from", testing::dev_address}, {"data", "0x60006000fd"}, {"gas", "0x30000"}}}));
        const Value receipt = node_->receipt_once_mined(sent);
        ASSERT_TRUE(receipt.is_object());
        ASSERT_EQ(receipt.value("status", ""), "0x0");
        const std::string hash = sent.get<std::string>();
        const auto quantity = [&](const char* key) { return std::stoull(receipt[key].get<std::string>().substr(2), nullptr, 16); };
        const std::uint64_t block = quantity("blockNumber");
        const std::string fee = std::to_string(quantity("gasUsed") * quantity("effectiveGasPrice"));
        node_->call("anvil_mine", Value::array({2}));

        LoadBalancer lb(node_->port());
        c.setup(lb, hash);
        TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.endpoint_url = lb.url();
        state.node_ok = true;
        state.genesis = genesis;
        state.head_block = block + 2;
        state.watch = WatchFile{true, parse_address(kMixed).value(), 0};
        state.history_scan = Scan{genesis, std::string(kA), block - 1, {}};
        for (std::size_t p = 0; p < c.passes.size(); ++p) {
            const Pass& pass = c.passes[p];
            SCOPED_TRACE("pass " + std::to_string(p + 1));
            if (pass.before) pass.before(lb);
            scan_history(state);
            ASSERT_TRUE(state.history_scan);
            const std::vector<Entry>& entries = state.history_scan->entries;
            if (pass.row.empty()) {
                EXPECT_EQ(state.history_scan->scanned_to, block - 1);
                EXPECT_TRUE(entries.empty());
                continue;
            }
            EXPECT_EQ(state.history_scan->scanned_to, block + 2);
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].hash, hash);
            EXPECT_EQ(entries[0].kind, "sent");
            EXPECT_EQ(entries[0].block, block);
            EXPECT_FALSE(entries[0].ok);
            EXPECT_EQ(outcome_unknown(entries[0]), pass.row == "unknown");
            EXPECT_EQ(entries[0].fee, pass.row == "unknown" ? "" : fee);
        }
        const std::vector<testing::Routed> routed = lb.routed();
        EXPECT_TRUE(std::any_of(routed.begin(), routed.end(), [](const testing::Routed& r) { return r.backend == Backend::replica; }));
    }
}


// A damaged scan file loses no row: a payment received in block 2 is still shown after a restart
// more than 2000 blocks later, from the previous version of the file, or from a new scan that
// starts at block 0. What did not read is kept under a name of its time and named on the page.
class HistoryScanFileDamaged : public testing::DevNodeSuite {};

TEST_F(HistoryScanFileDamaged, NoReceivedRowIsLost) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    const std::string current(kScanFile);
    const std::string previous = "history-scan.prev.json";
    const Address watched = parse_address("0x00000000000000000000000000000000000000d2").value();
    const auto page_state = [](const testing::EngineProcess& engine) {
        const auto a = engine.page("GET", "api/state");
        return a.status == 200 ? json::parse(a.body).value_or(Value::object()) : Value::object();
    };
    const auto has_row = [](const Value& state, const std::string& hash) {
        for (const Value& row : state.value("history", Value::array()))
            if (row.value("hash", "") == hash) return true;
        return false;
    };
    // Read while the engine saves: Windows refuses to open a file for the moment another takes its
    // name, which reads as none here, as a missing one does.
    const auto scan_in = [](const fs::path& p) -> std::optional<Scan> {
        if (!fs::exists(p)) return std::nullopt;
        try {
            return decode_scan_file(testing::read_file(p));
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    };
    const auto holds = [](const std::optional<Scan>& scan, const std::string& hash) {
        return scan && std::any_of(scan->entries.begin(), scan->entries.end(), [&](const Entry& e) { return e.hash == hash; });
    };

    // The payment in block 2, and a first run that saves the scan twice (blocks 0 to 39, then 40 to 60).
    const std::uint64_t head = std::stoull(node_->call("eth_blockNumber").get<std::string>().substr(2), nullptr, 16);
    ASSERT_LE(head, 1u);
    if (head == 0) node_->call("anvil_mine", Value::array({1}));
    const Value paid = node_->send_from_dev(Value{{"to", to_checksum(watched)}, {"value", "0xde0b6b3a7640000"}});
    ASSERT_EQ(paid["blockNumber"], "0x2");
    const std::string hash = paid["transactionHash"].get<std::string>();
    node_->call("anvil_mine", Value::array({58}));
    TempDir first;
    ASSERT_TRUE(save_watch_file(first.path(), WatchFile{true, watched, 1}));
    testing::EngineLaunch launch;
    launch.data_dir = first.path();
    launch.rpc = node_->url();
    {
        auto engine = testing::EngineProcess::started(launch);
        ASSERT_TRUE(testing::eventually([&] {
            const std::optional<Scan> scan = scan_in(first / current);
            return scan && scan->scanned_to == 60u;
        }, 60s)) << engine.stderr_text();
        engine.close_stdin();
        EXPECT_EQ(engine.wait(), 0) << engine.stderr_text();
    }
    // Each save kept the one before it.
    const std::optional<Scan> kept_before = scan_in(first / previous);
    EXPECT_TRUE(holds(kept_before, hash));
    EXPECT_EQ(kept_before ? kept_before->scanned_to : std::nullopt, 39u);
    const std::string good = testing::read_file(first / current);
    const std::string good_previous = fs::exists(first / previous) ? testing::read_file(first / previous) : good;
    node_->call("anvil_mine", Value::array({2100}));

    const auto cut = [](const std::string& text) { return text.substr(0, text.size() / 2); };
    const auto changed = [](std::string text) {
        text[text.size() / 2] = '\xff';
        return text;
    };
    const std::string from_previous = " The history goes on from its previous version, history-scan.prev.json.";
    struct Case {
        const char* name;
        std::optional<std::string> current;   // none: no file
        std::optional<std::string> previous;
        std::vector<std::pair<std::string, std::string>> aside;  // each file kept aside, and why
        std::string outcome;                                      // the note's words after them
    };
    const std::vector<Case> cases = {
        {"cut in half", cut(good), good_previous, {{current, "it does not hold a history scan"}}, from_previous},
        {"one byte changed", changed(good), good_previous, {{current, "it does not hold a history scan"}}, from_previous},
        {"over 8 MiB", good + std::string((8u << 20) + 1 - good.size(), ' '), good_previous,
         {{current, "it is larger than 8 MiB"}}, from_previous},
        {"both damaged", cut(good), changed(good_previous),
         {{current, "it does not hold a history scan"}, {previous, "it does not hold a history scan"}},
         " The wallet reads the chain for this address again from block 0."},
        {"the last save stopped between its two renames", std::nullopt, good_previous, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            TempDir dir;
            // Entry by entry: copying a folder onto one that exists fails on Windows' library.
            for (const auto& entry : fs::directory_iterator(first.path()))
                fs::copy(entry.path(), dir / entry.path().filename().string(), fs::copy_options::recursive);
            fs::remove(dir / current);
            fs::remove(dir / previous);
            if (c.current) testing::write_file(dir / current, *c.current);
            if (c.previous) testing::write_file(dir / previous, *c.previous);
            launch.data_dir = dir.path();
            const std::uint64_t started = unix_now();
            auto engine = testing::EngineProcess::started(launch);
            Value state;
            // Bounds with room for a loaded machine and wine: each start scans the chain again.
            ASSERT_TRUE(testing::eventually([&] { return has_row(state = page_state(engine), hash); }, 90s))
                << state.dump() << engine.stderr_text();

            // Each damaged file kept as it was, under its name and the time it was found.
            std::string note = "The record of what the history scan found on the chain did not read.";
            for (const auto& [file, why] : c.aside) {
                std::optional<fs::path> kept;
                for (const auto& f : fs::directory_iterator(dir.path())) {
                    const std::string name = path_to_utf8(f.path().filename());
                    const std::string prefix = file + ".unreadable-";
                    if (!name.starts_with(prefix)) continue;
                    const std::uint64_t at = std::stoull(name.substr(prefix.size()));
                    EXPECT_TRUE(at >= started && at <= unix_now()) << name;
                    kept = f.path();
                }
                ASSERT_TRUE(kept) << file;
                EXPECT_EQ(testing::read_file(*kept), file == current ? *c.current : *c.previous);
                note += " " + file + " (" + why + ") was kept as " + path_to_utf8(kept->filename()) + ".";
            }
            const Value& failure = state["save_failure"];
            if (c.aside.empty()) {
                EXPECT_TRUE(failure.is_null()) << failure.dump();
            } else {
                const std::string folder = path_to_utf8(fs::absolute(dir.path()).lexically_normal());
                EXPECT_EQ(failure.value("note", ""), note + c.outcome + " The data folder is " + folder + ".");
                EXPECT_EQ(failure.value("file", ""), c.aside[0].first);
                EXPECT_EQ(failure.value("error", ""), c.aside[0].second);
            }
            // The saves go on, each keeping the version before it, the row in both.
            std::optional<Scan> now, before;
            EXPECT_TRUE(testing::eventually([&] {
                before = scan_in(dir / previous);
                now = scan_in(dir / current);
                return holds(now, hash) && holds(before, hash) && before->scanned_to && now->scanned_to &&
                       *now->scanned_to == *before->scanned_to + scan_step_blocks && *before->scanned_to > 60;
            }, 90s)) << engine.stderr_text();
        }();
    }
}

}  // namespace
}  // namespace orv::engine
