/*
 * Tests for the state document and its history rows. Each fixture builds an EngineState in memory,
 * and each test passes one to build_state_view or history_rows, then checks golden files, key
 * order, or single members. The fixtures build on each other: base_state gives the welcome screen,
 * unlock_state adds a vault and a node, home_state unlocks it and fills history, requests and
 * biometrics, and watch_state and own_state start from base_state again. plain_merge restates the
 * history rule as a slow reference, and a seeded random test compares it with history_rows after
 * each change in a fixed sequence. The last suite mines payments on a dev node and checks the fee
 * line after a history scan.
 */
#include "engine/wallet/state_view.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/sentences.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/chain/u256.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/signer_link.hpp"
#include "engine/data/data_files.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/json_forms.hpp"
#include "engine/shared_road.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;

// Both addresses are written in lowercase, so any document that shows them must re-render them in
// checksum case. kVaultAddress is the signer's wallet in most fixtures, and kOtherAddress is the
// counterparty or, in watch_state, the watched address.
constexpr std::string_view kVaultAddress = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
constexpr std::string_view kOtherAddress = "0x70997970c51812dc3a010c7d01b50e0d17dc79c8";

// Precondition: the text must parse, because both helpers dereference the parse result directly.
U256 wei(std::string_view decimal) { return *parse_decimal(decimal); }
Address addr(std::string_view text) { return *parse_address(text); }

// Every entry is marked ok. Its time, in unix seconds, is what orders it among the history rows,
// and its kind is set apart from its from and to.
Entry make_entry(std::string hash, std::string kind, std::uint64_t block, std::string from, std::string to,
                 std::string value, std::uint64_t time) {
    Entry e;
    e.hash = std::move(hash);
    e.kind = std::move(kind);
    e.block = block;
    e.from = std::move(from);
    e.to = std::move(to);
    e.value = std::move(value);
    e.ok = true;
    e.time = time;
    return e;
}

// Every record is sent from kVaultAddress, so the merge counts it as the wallet's own unless a
// test overwrites from.
Sent make_sent(std::string hash, std::string_view to, std::string_view value, std::uint64_t when,
               std::vector<std::string> sentences) {
    Sent s;
    s.hash = std::move(hash);
    s.to = addr(to);
    s.value = wei(value);
    s.sent_unix = when;
    s.sentences = std::move(sentences);
    s.from = addr(kVaultAddress);
    return s;
}

// Compares the pretty document with engine/testdata/NAME; ORVANE_WRITE_GOLDEN=1 writes it instead.
void expect_golden(const json::Value& doc, const std::string& name) {
    // A trailing newline is added so that the golden file ends in one.
    const auto path = testing::source_path("engine/testdata/" + name);
    const std::string text = json::write_pretty(doc) + "\n";
    // With the variable set, the file is written before the comparison, so that run always passes;
    // the variable only refreshes the expected text.
    if (std::getenv("ORVANE_WRITE_GOLDEN") != nullptr) testing::write_file(path, text);
    EXPECT_EQ(text, testing::read_file(path)) << name;
}

EngineState base_state(const TempDir& dir) {
    EngineState s = initial_engine_state(dir.path(), default_settings());
    s.biometric.kind = "hello";  // as the Windows host reports it, the same on every system
    // The status carries every member the signer reports, all empty or false. has_vault false
    // makes the phase "welcome".
    s.cached_signer_status = json::Value{{"address", nullptr}, {"backed_up", false}, {"fresh_phrase_pending", false},
                                         {"has_vault", false}, {"kind", nullptr}, {"legacy", false},
                                         {"unlocked", false}};
    return s;
}

// A wallet on a node that answers, part way through its history scan.
EngineState unlock_state(const TempDir& dir) {
    // has_vault is true but unlocked stays false, so the phase is "unlock".
    EngineState s = base_state(dir);
    s.cached_signer_status["has_vault"] = true;
    s.cached_signer_status["address"] = kVaultAddress;
    s.cached_signer_status["kind"] = "phrase";
    s.chain = anvil_preset();
    s.endpoint_kind = EndpointKind::Named;
    s.endpoint_url = "http://127.0.0.1:8545";
    s.settings.rpc = "http://127.0.0.1:8545";
    s.settings.rpc_named = true;
    s.node_ok = true;
    s.head_block = 120;
    s.head_unix = 1'760'000'000;
    s.node_chain_id = 31337;
    s.genesis = "0x" + std::string(64, 'a');
    s.balance_known = true;
    s.balance = wei("1234567800000000000");
    // scanned_to 118 against a head of 120 is two blocks behind. By the rule ScanProgressTexts
    // shows, the scan text therefore reads as still in progress: "block 118 of 120".
    s.history_scan = Scan{.genesis = s.genesis, .address = std::string(kVaultAddress), .scanned_to = 118, .entries = {}};
    s.biometric.idle_lock = true;
    s.biometric.idle_lock_min = 5;
    return s;
}

// Unlocked, with sent and scanned history, a website waiting, a site, an update and Windows Hello.
EngineState home_state(const TempDir& dir) {
    // With unlocked true the phase is "home". scanned_to 119 is one block below the head of 120,
    // which ScanProgressTexts treats as read to the end.
    EngineState s = unlock_state(dir);
    s.cached_signer_status["unlocked"] = true;
    s.cached_signer_status["backed_up"] = true;
    s.cached_signer_status["kind"] = "key";
    s.chain = devnet5_preset();
    s.chain.genesis_pinned = true;
    s.endpoint_kind = EndpointKind::Local;
    s.node_decided_by = NodeDecidedBy::Option;
    s.balance = wei("0");
    s.history_scan->scanned_to = 119;
    s.reorgs.clear();
    // The scanned entry below repeats this record's hash in uppercase, so the merge shows the
    // record and hides the entry.
    s.history.push_back(make_sent("0x" + std::string(64, 'b'), kOtherAddress, "2500000000000000000", 1'760'000'100,
                                  {"Send 2.5 ORV to 0x709979…79C8"}));
    s.history_scan->entries = {
        make_entry("0x" + std::string(64, 'B'), "sent", 119, std::string(kVaultAddress), std::string(kOtherAddress),
                   "2500000000000000000", 1'760'000'100),
        make_entry("0x" + std::string(64, 'c'), "received", 110, std::string(kOtherAddress), std::string(kVaultAddress),
                   "1000000000000000000", 1'760'000'050),
        make_entry("sealed-100", "sealed", 100, "", "", "", 1'760'000'000),
    };
    s.sites.push_back(Site{.origin = "https://app.example", .connected_unix = 1'700'000'000, .last_seen_unix = 1'700'000'500});
    {
        // The request queue carries its own mutex, and it is held while the request is pushed.
        std::lock_guard lock(s.request_queue->mutex);
        s.request_queue->requests.push_back(PendingRequest{.id = 7,
                                                           .origin = "https://app.example",
                                                           .host = "app.example",
                                                           .ask = AskSignMessage{.text = "hello", .bytes = 5},
                                                           .title = "Sign a message",
                                                           .lines = {"hello"},
                                                           .yes = "Sign",
                                                           .created_unix = 1'760'000'200,
                                                           .created = mono_now()});
    }
    // These values give the golden home document non-empty biometric and update members, so their
    // layout is pinned by state_home.json.
    s.held_enrolment = HeldEnrolment{.token = std::string(32, '1'), .password = SecretString("pw"), .created = mono_now()};
    s.biometric.available = true;
    s.biometric.enrolled = true;
    s.biometric.kind = "touchid";
    s.biometric.last_result = "ok";
    s.biometric.last_op = "unlock";
    s.biometric.last_at = 1'760'000'300;
    s.update.status = "available";
    s.update.version = "0.0.3";
    s.update.progress = 0.5;
    return s;
}

// Watch-only on an unknown chain that carries the node's genesis, the node lost after the
// settings named another one.
EngineState watch_state(const TempDir& dir) {
    // The watch file makes the phase "home" whatever the signer says. The watched address,
    // kOtherAddress, differs from the signer's, so the golden file shows which one the document
    // uses.
    EngineState s = base_state(dir);
    s.cached_signer_status["has_vault"] = true;
    s.cached_signer_status["address"] = kVaultAddress;
    s.watch = WatchFile{.watch_only = true, .address = addr(kOtherAddress), .created_unix = 1'700'000'000};
    s.chain = unknown_chain_preset(999, "0x" + std::string(64, 'd'));
    s.endpoint_kind = EndpointKind::Public;
    s.endpoint_url = s.settings.rpc;
    s.node_decided_by = NodeDecidedBy::Environment;
    s.settings.bridge_on = false;
    s.settings.idle_lock_min = 0;
    s.biometric.idle_lock_min = 5;
    s.biometric.idle_lock = true;
    return s;
}

// All four documents are built from fixtures alone. No node or signer runs, so the golden files
// depend only on the state.
TEST(StateView, GoldenDocumentForEachPhase) {
    TempDir dir;
    expect_golden(build_state_view(base_state(dir)), "state_welcome.json");
    expect_golden(build_state_view(unlock_state(dir)), "state_unlock.json");
    expect_golden(build_state_view(home_state(dir)), "state_home.json");
    expect_golden(build_state_view(watch_state(dir)), "state_watch.json");
}

// Every key of the object, in the order it is written.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// The count covers every depth, including objects inside arrays. The comparison adds 0 or 1 per
// key.
std::size_t count_key(const json::Value& v, std::string_view key) {
    std::size_t n = 0;
    if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) n += (it.key() == key) + count_key(it.value(), key);
    } else if (v.is_array()) {
        for (const auto& e : v) n += count_key(e, key);
    }
    return n;
}

TEST(StateView, KeysAndTheirOrderAsTheWindowHostReadsThem) {
    TempDir dir;
    const json::Value doc = build_state_view(home_state(dir));
    // The window host reads the document as text, so this order is part of its contract. The keys
    // are alphabetical because the maps are sorted.
    EXPECT_EQ(keys_of(doc), (std::vector<std::string>{
                                "address", "address_short", "backed_up", "balance_known", "balance_orv", "balance_wei",
                                "biometric", "biometric_enrol_pending", "biometric_what", "bridge", "history", "kind",
                                "network", "node", "phase", "policy", "save_failure", "settings", "signer_pid",
                                "update", "update_unavailable", "version", "watch_only"}));
    EXPECT_EQ(keys_of(doc["node"]),
              (std::vector<std::string>{"block", "chain_id", "decided_by", "deepest_reorg_24h", "deepest_reorg_7d",
                                        "endpoint", "error", "head_unix", "named", "reorg_walk", "scan", "source", "state",
                                        "trust"}));
    const std::string text = json::write_compact(doc);
    // "block" comes first inside node, so the compact text places it right after the opening
    // brace.
    EXPECT_NE(text.find("\"node\":{\"block\":"), std::string::npos);
    // Each of these keys appears once at any depth, so a plain text search by the host cannot hit
    // a nested copy.
    for (const auto* key : {"phase", "balance_orv", "node"}) EXPECT_EQ(count_key(doc, key), 1u) << key;
    // No phase's document has an "unlocked" member anywhere. The phase is the only form in which
    // that state is shown.
    for (const json::Value& v : {build_state_view(base_state(dir)), build_state_view(unlock_state(dir)), doc,
                                 build_state_view(watch_state(dir))})
        EXPECT_EQ(count_key(v, "unlocked"), 0u);
}

// A signer call may take seconds (a key derivation): the page's state poll, built under the state
// lock, must not wait for it, or the whole engine waits with it.
TEST(StateView, IsBuiltWhileASignerCallIsUnderWay) {
    TempDir dir;
    // The script signer holds its reply to the first request until the test releases it, which
    // keeps the call below in flight.
    const auto script = testing::write_script_signer(dir.path(), {"HOLD\n{\"id\":{id},\"ok\":true,\"result\":{}}"});
    auto link = start_signer(script.program, false);
    ASSERT_TRUE(link) << format_error(link.error());
    SharedState shared(initial_engine_state(dir.path(), default_settings()));
    (*shared.lock())->signer = std::move(*link);
    // The unlock call runs on its own thread and blocks inside signer_call until the script
    // answers.
    auto call = std::async(std::launch::async, [&] { return signer_call(shared.signer_link(), "unlock", {}); });
    // Waiting until the request is held ensures the view is built while the call is under way, not
    // before it starts.
    testing::wait_until_held(script);

    // The view is built in a thread of its own, so that a view that does wait shows as a failure
    // here rather than as a test that never ends.
    auto view = std::async(std::launch::async, [&]() -> json::Value {
        auto state = shared.lock_to_read();
        return build_state_view(**state);
    });
    // The view gets a 60-second bound. The signer is released before the assertion, so the held
    // call and its thread finish even when the view never came.
    const bool built = view.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    testing::release_held(script);
    ASSERT_TRUE(built);
    // signer_pid matches the pid the script logged, so the view reports the process without
    // calling the signer.
    EXPECT_EQ(view.get()["signer_pid"], std::stoi(testing::read_file(script.pid_log)));
    EXPECT_TRUE(call.get());
}

// The window host reads, by plain text search, how many website requests wait and the newest one.
TEST(StateView, WaitingRequestsAsTheWindowHostReadsThem) {
    // In unlock_state the queue is empty, so both counts read 0 at first.
    TempDir dir;
    EngineState s = unlock_state(dir);
    json::Value doc = build_state_view(s);
    EXPECT_EQ(keys_of(doc["bridge"]),
              (std::vector<std::string>{"connect_line", "listening", "on", "outcomes", "pending", "pending_count",
                                        "pending_newest", "port", "sites"}));
    EXPECT_EQ(doc["bridge"]["pending_count"], 0);
    EXPECT_EQ(doc["bridge"]["pending_newest"], 0);
    for (std::uint64_t id : {7u, 9u}) {
        PendingRequest r;
        r.id = id;
        r.origin = "https://app.example";
        // The title holds text that looks like the two members. The text search below must find
        // the real values, not the site's words.
        r.title = "\"pending_count\":99,\"pending_newest\":99";  // a site's words never read as the values
        s.request_queue->requests.push_back(r);
    }
    doc = build_state_view(s);
    EXPECT_EQ(doc["bridge"]["pending_count"], 2);
    // 9 is both the last request pushed and the largest id.
    EXPECT_EQ(doc["bridge"]["pending_newest"], 9);
    const std::string text = json::write_compact(doc);
    // pending_count is followed directly by pending_newest because the keys are sorted. The host
    // can therefore find both with one search for this exact text.
    EXPECT_NE(text.find("\"pending_count\":2,\"pending_newest\":9,"), std::string::npos) << text;
    EXPECT_EQ(count_key(doc, "pending_count"), 1u);
    EXPECT_EQ(count_key(doc, "pending_newest"), 1u);
}

TEST(StateView, PhaseFromTheSignerStatus) {
    TempDir dir;
    struct Case {
        json::Value status;
        bool watch;
        std::string_view phase;
        bool open;
    };
    // Only boolean true counts. A string "true" for has_vault gives "welcome", and unlocked 1
    // gives "unlock". wallet_is_open reads unlocked alone, so the third case is open while its
    // phase is "welcome". A null or array status counts as no vault. A watch file gives "home"
    // with no vault at all.
    const std::vector<Case> cases = {
        {json::Value(nullptr), false, "welcome", false},
        {json::Value::array({true}), false, "welcome", false},
        {json::Value{{"has_vault", "true"}, {"unlocked", true}}, false, "welcome", true},
        {json::Value{{"has_vault", true}}, false, "unlock", false},
        {json::Value{{"has_vault", true}, {"unlocked", 1}}, false, "unlock", false},
        {json::Value{{"has_vault", true}, {"unlocked", true}}, false, "home", true},
        {json::Value{{"has_vault", false}}, true, "home", true},
    };
    for (const Case& c : cases) {
        EngineState s = base_state(dir);
        s.cached_signer_status = c.status;
        if (c.watch) s.watch = WatchFile{.watch_only = true, .address = addr(kOtherAddress), .created_unix = 1};
        EXPECT_EQ(choose_phase(s), c.phase) << c.status.dump();
        EXPECT_EQ(wallet_is_open(s), c.open) << c.status.dump();
        EXPECT_EQ(build_state_view(s)["phase"], c.phase);
    }
}

TEST(StateView, AddressOfTheStatusReRenderedOrNull) {
    TempDir dir;
    EngineState s = base_state(dir);
    // An all-uppercase address is accepted and re-rendered in checksum case. The short form keeps
    // "0x", six hex digits, an ellipsis and the last four digits.
    s.cached_signer_status = json::Value{{"has_vault", true}, {"address", "0xF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266"}};
    json::Value doc = build_state_view(s);
    EXPECT_EQ(doc["address"], "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
    EXPECT_EQ(doc["address_short"], "0xf39Fd6…2266");
    // A status without a kind gives "none".
    EXPECT_EQ(doc["kind"], "none");
    // Mixed case with a wrong checksum gives null for both address members. An empty kind stays an
    // empty string, not "none".
    s.cached_signer_status["address"] = "0xF39fd6e51aad88f6f4ce6ab8827279cfffb92266";  // bad checksum
    s.cached_signer_status["kind"] = "";
    doc = build_state_view(s);
    EXPECT_TRUE(doc["address"].is_null());
    EXPECT_TRUE(doc["address_short"].is_null());
    EXPECT_EQ(doc["kind"], "");
}

TEST(StateView, BalanceTexts) {
    TempDir dir;
    EngineState s = base_state(dir);
    struct Case {
        std::string wei;
        std::string orv;
    };
    // A balance keeps its 6 digits, and never reads 0 while there is something.
    for (const Case& c : std::vector<Case>{{"1234567800000000000", "1.234567"}, {"0", "0"}, {"2000000000000000000", "2"},
                                           {"1000000900000000000", "1"}, {"1", "0.000000000000000001"},
                                           {"900000000000", "0.0000009"}}) {
        s.balance_known = true;
        s.balance = wei(c.wei);
        const json::Value doc = build_state_view(s);
        EXPECT_EQ(doc["balance_orv"], c.orv) << c.wei;
        EXPECT_EQ(doc["balance_wei"], c.wei);
    }
    // An unknown balance gives an empty text and a null wei value, never "0".
    s.balance_known = false;
    const json::Value doc = build_state_view(s);
    EXPECT_EQ(doc["balance_orv"], "");
    EXPECT_TRUE(doc["balance_wei"].is_null());
}

TEST(StateView, ScanProgressTexts) {
    TempDir dir;
    EngineState s = base_state(dir);
    // Without a scan the text is empty. A fresh Scan{} gives the general words, before any block
    // numbers are set below.
    EXPECT_EQ(build_state_view(s)["node"]["scan"], "");
    s.head_block = 50;
    s.history_scan = Scan{};
    EXPECT_EQ(build_state_view(s)["node"]["scan"], "reading the chain for this address");
    struct Case {
        std::uint64_t head;
        std::uint64_t scanned;
        std::string text;
    };
    // A scan at the head or one block below reads as done, and so does one past the head. Two
    // blocks below shows "block X of head". Extremes of the 64-bit range print in full and take
    // the same branches.
    const std::vector<Case> cases = {
        {50, 49, "the chain read to block 49 for this address"},
        {50, 48, "reading the chain: block 48 of 50 for this address"},
        {50, 50, "the chain read to block 50 for this address"},
        {50, 70, "the chain read to block 70 for this address"},
        {0, UINT64_MAX, "the chain read to block 18446744073709551615 for this address"},
        {UINT64_MAX, 0, "reading the chain: block 0 of 18446744073709551615 for this address"},
    };
    for (const Case& c : cases) {
        s.head_block = c.head;
        s.history_scan->scanned_to = c.scanned;
        EXPECT_EQ(build_state_view(s)["node"]["scan"], c.text);
    }
}

TEST(StateView, DeepestReorgWindowsIncludeTheirEdge) {
    const std::uint64_t now = 1'000'000;
    // Both window edges are inclusive. 86400 seconds is one day and 604800 is seven days. The
    // records at exactly now minus the window count, so the results are 3 and 12; the ones a
    // second older (9 and 40) are left out.
    const std::vector<ReorgRecord> log = {{now - 86400, 3}, {now - 86401, 9}, {now - 604800, 12}, {now - 604801, 40}};
    EXPECT_EQ(deepest_reorg(log, now, 86400), 3u);
    EXPECT_EQ(deepest_reorg(log, now, 604800), 12u);
    EXPECT_EQ(deepest_reorg({}, now, 86400), 0u);
    // 100 minus 86400 would fall below 0, so the window starts at 0 and every record counts. The
    // deepest is therefore 40.
    EXPECT_EQ(deepest_reorg(log, 100, 86400), 40u);  // a window reaching before 1970 starts at 0
    TempDir dir;
    EngineState s = base_state(dir);
    // A depth-2 reorganisation an hour ago and a depth-5 one three days ago give 2 for the day and
    // 5 for the week.
    s.reorgs = {{unix_now() - 3600, 2}, {unix_now() - 3 * 86400, 5}};
    const json::Value node = build_state_view(s)["node"];
    EXPECT_EQ(node["deepest_reorg_24h"], 2);
    EXPECT_EQ(node["deepest_reorg_7d"], 5);
    EXPECT_TRUE(node["reorg_walk"].is_null());
    // A reorganisation still being measured says how deep it is at least, and where its walk goes on.
    s.reorg_walk = ReorgWalk{117, unix_now() - 3600, 2};
    // The walk is shown as its depth so far (2) and the block it goes on comparing (117).
    EXPECT_EQ(build_state_view(s)["node"]["reorg_walk"], (json::Value{{"at_least", 2}, {"to_compare", 117}}));
}

TEST(StateView, PinnedNetworks) {
    TempDir dir;
    EngineState s = base_state(dir);
    struct Case {
        ChainPreset chain;
        bool pinned;
    };
    ChainPreset short_name = devnet_preset();
    short_name.name = "chai";
    // The renamed devnet preset stays pinned, so pinning does not depend on the name. The unknown
    // chain is not pinned, even though it has a genesis hash.
    const std::vector<Case> cases = {
        {devnet_preset(), true},
        {anvil_preset(), false},  // no genesis hash
        {unknown_chain_preset(5, "0x" + std::string(64, 'e')), false},
        {short_name, true},
    };
    for (const Case& c : cases) {
        s.chain = c.chain;
        EXPECT_EQ(build_state_view(s)["network"]["pinned"], c.pinned) << c.chain.name;
    }
}

TEST(StateView, DisplayAddressText) {
    // A valid lowercase address comes back in checksum case and shortened. Text with a wrong
    // checksum comes back whole and unchanged, like any other text that is not an address.
    EXPECT_EQ(display_address_text(kVaultAddress), "0xf39Fd6…2266");
    EXPECT_EQ(display_address_text(""), "");
    EXPECT_EQ(display_address_text("0xF39fd6e51aad88f6f4ce6ab8827279cfffb92266"), "0xF39fd6e51aad88f6f4ce6ab8827279cfffb92266");
    EXPECT_EQ(display_address_text("not an address"), "not an address");
}

// A save that failed is said on every screen with its file and error, what the system refused,
// and the data folder: a folder in the way of the temporary file is named by its full path (the
// file the user knows is plain and looks fine); a file the wallet may not write is named itself.
TEST(StateView, ASaveFailureNamesWhatWasRefusedAndTheDataFolder) {
    // {error} is the system's own text, which differs between systems.
    const std::string folder_in_the_way =
        "A record could not be saved in history.json: {error}. Something is in the way at {refused}: move or "
        "remove it, and the wallet saves the record again by itself (its data folder is {dir}). Keep the wallet "
        "open until this note goes.";
    // This note is for a file that may not be written. {refused} names the file itself.
    const std::string file_refused =
        "A record could not be saved in history.journal: {error}. The wallet could not write {refused}: close the "
        "program that has it open, or make it writable for you, and the wallet saves the record again by itself "
        "(its data folder is {dir}). Keep the wallet open until this note goes.";
    // needs_permissions marks rows that only work when permission bits stop the writer.
    const struct {
        const char* name;
        const char* refused;
        bool needs_permissions;  // root writes a read-only file anyway
        std::function<void(const std::filesystem::path&)> block;
        bool journal;
        const std::string& note;
    } rows[] = {
        {"a folder where the temporary file goes", "history.json.tmp", false,
         [](const std::filesystem::path& d) { std::filesystem::create_directory(d / "history.json.tmp"); }, false,
         folder_in_the_way},
        {"the journal read-only", "history.journal", true,
         [](const std::filesystem::path& d) {
             testing::write_file(d / "history.journal", "");
             std::filesystem::permissions(d / "history.journal", std::filesystem::perms::owner_read);
         },
         true, file_refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
#ifdef _WIN32
        if (row.needs_permissions) continue;  // a read-only file there is another test's business
#else
        // The euid is 0 when running as root, which writes a read-only file anyway.
        if (row.needs_permissions && ::geteuid() == 0) continue;
#endif
        TempDir dir;
        EngineState s = base_state(dir);
        // Before any failed write, save_failure is null.
        EXPECT_TRUE(build_state_view(s)["save_failure"].is_null());
        row.block(dir.path());
        s.history.push_back(make_sent("0x" + std::string(64, 'a'), kOtherAddress, "1", 1'000, {}));
        ::testing::internal::CaptureStderr();
        // The journal row stages the last sent record and the folder row stages the whole history
        // file. In both, the write must fail.
        EXPECT_FALSE(write_staged(row.journal ? stage_last_sent(s) : stage_file(s, DataFile::history)));
        (void)::testing::internal::GetCapturedStderr();
        const json::Value failure = build_state_view(s)["save_failure"];
        ASSERT_TRUE(failure.is_object());
        std::string note = row.note;
        // Each placeholder appears once in each note, so replacing its first occurrence fills it.
        // find would not return npos here.
        const auto put = [&](std::string_view key, const std::string& value) {
            note.replace(note.find(key), key.size(), value);
        };
        put("{error}", failure["error"].get<std::string>());
        put("{refused}", path_to_utf8(dir.path() / row.refused));
        put("{dir}", path_to_utf8(dir.path()));
        EXPECT_EQ(failure["note"], note);
        EXPECT_EQ(failure["path"], path_to_utf8(dir.path() / row.refused));
        EXPECT_EQ(failure["folder"], path_to_utf8(dir.path()));
        // at_exit stays null because no earlier exit lost anything.
        EXPECT_TRUE(failure["at_exit"].is_null());
    }
}

// What the last exit lost is told inside save_failure, beside a failure of this run or alone; the
// members of this run's failure keep their meaning (null: none now).
TEST(StateView, TheLastExitsLossIsASaveFailureMember) {
    TempDir dir;
    EngineState s = base_state(dir);
    // Only a loss from the last exit is set. save_failure is still an object, with this run's
    // members null and the folder given.
    s.unsaved_at_exit = Unsaved{.ended_unix = 1'700'000'000,
                                .changes = {{"settings.json", R"(theme: "dark")", "Is a directory (os error 21)"}}};
    const json::Value failure = build_state_view(s)["save_failure"];
    ASSERT_TRUE(failure.is_object());
    EXPECT_EQ(failure["at_exit"], unsaved_json(s.unsaved_at_exit));
    EXPECT_EQ(failure["at_exit"]["ended_unix"], 1'700'000'000);
    for (const char* now : {"error", "file", "note", "path"}) EXPECT_TRUE(failure[now].is_null()) << now;
    EXPECT_EQ(failure["folder"], path_to_utf8(dir.path()));
    s.unsaved_at_exit.reset();
    // With neither kind of failure, the whole member is null.
    EXPECT_TRUE(build_state_view(s)["save_failure"].is_null());
}

// ---- the history merge ----

Scan own_scan() {
    // The scan belongs to kVaultAddress, so its entries count for the wallet in use. Its genesis
    // and progress stay empty.
    Scan scan;
    scan.address = std::string(kVaultAddress);
    return scan;
}

// The wallet at kVaultAddress, open, with nothing read yet.
EngineState own_state(const TempDir& dir) {
    // The signer status is unlocked at kVaultAddress, so records sent from that address are the
    // wallet's own.
    EngineState s = base_state(dir);
    s.cached_signer_status["has_vault"] = true;
    s.cached_signer_status["unlocked"] = true;
    s.cached_signer_status["address"] = kVaultAddress;
    return s;
}

// Every entry comes from kOtherAddress, whatever its kind. Its block is its time minus 1000, so
// block order follows time order. The default is one ORV to kOtherAddress.
Entry scanned(std::string hash, std::string kind, std::uint64_t time, std::string to = std::string(kOtherAddress),
              std::string value = "1000000000000000000") {
    return make_entry(std::move(hash), std::move(kind), time - 1'000, std::string(kOtherAddress), std::move(to),
                      std::move(value), time);
}

TEST(StateView, GoldenHistoryMerge) {
    TempDir dir;
    EngineState s = own_state(dir);
    // 0xAbC1 matches the scanned 0xabc1 regardless of letter case and hides it. 0xdef2 is a
    // payment to the wallet itself.
    s.history = {
        make_sent("0xAbC1", kOtherAddress, "1500000000000000000", 2'000, {"Send 1.5 ORV"}),
        make_sent("0xdef2", kVaultAddress, "1", 3'000, {}),
    };
    s.history_scan = own_scan();
    s.history_scan->entries = {
        scanned("0xabc1", "sent", 2'000),                    // the sent record again, other letter case
        scanned("0xabc10", "sent", 2'000),                   // longer: not the same hash
        scanned("0xfeed", "received", 3'000),                // same time as a sent row: after it
        scanned("0xf00d", "self", 1'500),
        scanned("sealed-42", "sealed", 1'400, "", ""),       // no value: "0"
        scanned("0xbad0", "swap", 1'300, "", "12.5"),        // another kind, no address, no decimal value
        scanned("0xcafe", "received", 1'200, std::string(kVaultAddress), "123456789123456789"),
    };
    // A payment that failed, and one whose receipt the node never gave: its outcome is unknown.
    Entry failed = scanned("0xfa11", "sent", 1'100);
    failed.ok = false;
    failed.fee = "21000000000000";
    Entry unknown = scanned("0x0dd5", "sent", 1'050);
    unknown.ok = false;
    unknown.fee.clear();
    s.history_scan->entries.push_back(failed);
    s.history_scan->entries.push_back(unknown);
    expect_golden(history_rows(s), "history_merge.json");
}

// 30 records at even times from 1000 to 1058 and 30 entries at odd times from 1001 to 1059 give 60
// rows. The cut at 50 keeps times 1059 down to 1010.
TEST(StateView, HistoryKeepsTheFiftyNewestRows) {
    TempDir dir;
    EngineState s = own_state(dir);
    s.history_scan = own_scan();
    for (std::uint64_t i = 0; i < 30; ++i)
        s.history.push_back(make_sent("0xs" + std::to_string(i), kOtherAddress, "0", 1'000 + 2 * i, {}));
    for (std::uint64_t i = 0; i < 30; ++i) s.history_scan->entries.push_back(scanned("0xe" + std::to_string(i), "received", 1'001 + 2 * i));
    const json::Value rows = history_rows(s);
    ASSERT_EQ(rows.size(), 50u);
    EXPECT_EQ(rows.front()["sent_unix"], 1'059);
    EXPECT_EQ(rows.back()["sent_unix"], 1'010);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_GE(rows[i - 1]["sent_unix"].get<std::uint64_t>(), rows[i]["sent_unix"].get<std::uint64_t>());
}

// Within one second the rows come newest first too: a wallet that sent many payments in one
// second shows the last one recorded first, and it survives the cut at 50; the entries the scan
// found in one block come the last found first.
TEST(StateView, HistoryRowsOfOneSecondComeNewestFirst) {
    TempDir dir;
    EngineState s = own_state(dir);
    s.history_scan = own_scan();
    // 60 records share one second. The last recorded comes first, so 0xs59 leads and the cut at 50
    // ends at 0xs10.
    for (int i = 0; i < 60; ++i)
        s.history.push_back(make_sent("0xs" + std::to_string(i), kOtherAddress, "0", 1'000, {}));
    for (int i = 0; i < 3; ++i) {
        Entry e = scanned("0xe" + std::to_string(i), "received", 900);
        e.block = 7;
        s.history_scan->entries.push_back(std::move(e));
    }
    const json::Value all = history_rows(s);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front()["hash"], "0xs59");
    EXPECT_EQ(all.back()["hash"], "0xs10");

    while (s.history.size() > 2) s.history.erase(s.history.size() - 1);
    // The records, at time 1000, come before the entries at 900. Within block 7 the entries run
    // from the last found (0xe2) to the first.
    const std::vector<std::string> expected = {"0xs1", "0xs0", "0xe2", "0xe1", "0xe0"};
    std::vector<std::string> got;
    for (const json::Value& row : history_rows(s)) got.push_back(row["hash"].get<std::string>());
    EXPECT_EQ(got, expected);
}

// A data folder keeps the payments of every wallet it held: only this wallet's are shown, and
// another wallet's record never hides what this one received under the same hash.
TEST(StateView, HistoryShowsOnlyTheWalletInUse) {
    TempDir dir;
    EngineState s = own_state(dir);
    // This record came from another wallet. Its hash, 0xb1, is scanned as 0xB1 received here, so
    // the scanned row is shown in its place.
    Sent other = make_sent("0xb1", kVaultAddress, "1500000000000000000", 4'000, {"You send 1.5 ORV to 0xf39F…2266"});
    other.from = addr(kOtherAddress);
    // A record with an empty sender counts as the wallet's own only when the first scanned entry
    // of its hash was sent or self. 0xc1 qualifies. 0xd1 has no entry and is hidden. 0xe1 is
    // scanned as received, so its scanned row is shown instead.
    Sent unnamed_sent = make_sent("0xc1", kOtherAddress, "1", 3'000, {});
    unnamed_sent.from = Address{};
    Sent unnamed_unscanned = make_sent("0xd1", kOtherAddress, "1", 2'500, {});
    unnamed_unscanned.from = Address{};
    Sent unnamed_received = make_sent("0xe1", kVaultAddress, "1", 2'400, {});
    unnamed_received.from = Address{};
    s.history = {make_sent("0xa1", kOtherAddress, "2", 5'000, {"You send 2 ORV to 0x7099…79C8", "Fee up to 0 ORV (21000 gas)"}),
                 other, unnamed_sent, unnamed_unscanned, unnamed_received};
    s.history_scan = own_scan();
    s.history_scan->entries = {scanned("0xB1", "received", 4'000, std::string(kVaultAddress), "1500000000000000000"),
                               scanned("0xc1", "sent", 3'000), scanned("0xe1", "received", 2'400)};
    const std::vector<std::pair<std::string, bool>> expected = {
        {"0xa1", false}, {"0xB1", true}, {"0xc1", false}, {"0xe1", true}};
    std::vector<std::pair<std::string, bool>> got;
    for (const json::Value& row : history_rows(s)) got.push_back({row["hash"].get<std::string>(), row["from_scan"].get<bool>()});
    EXPECT_EQ(got, expected);
    // Said as done, in the scanned rows' words, only once in a block; on its way before (its turn
    // passed too, until the chain makes that final), and not sent once dropped for good; the other
    // lines as reviewed.
    const struct {
        PaymentState state;
        const char* word;
        const char* first_line;
    } by_state[] = {
        {PaymentState::sending, "sending", "Sending 2 ORV to 0x7099…79C8"},
        {PaymentState::open, "open", "Sending 2 ORV to 0x7099…79C8"},
        {PaymentState::included, "included", "Sent 2 ORV to 0x7099…79C8"},
        {PaymentState::reverted, "reverted", "Sent 2 ORV to 0x7099…79C8"},
        {PaymentState::passed, "passed", "Sending 2 ORV to 0x7099…79C8"},
        {PaymentState::dropped, "dropped", "Not sent: 2 ORV to 0x7099…79C8"},
    };
    // Each state is written into the first record in turn, with block 7. The verb of the first
    // line follows the state, and the fee line stays as reviewed because no receipt was scanned
    // for 0xa1.
    for (const auto& row : by_state) {
        Sent first = s.history[0];
        first.state = row.state;
        first.block = 7;
        s.history.set(0, first);
        const json::Value shown = history_rows(s)[0];
        EXPECT_EQ(shown["state"], row.word);
        EXPECT_EQ(shown["sentences"], json::Value::array({row.first_line, "Fee up to 0 ORV (21000 gas)"})) << row.word;
        // The block member appears only in states that payment_in_block counts as being in a
        // block.
        EXPECT_EQ(shown.contains("block"), payment_in_block(row.state)) << row.word;
    }
    // Row 1 is the scanned 0xB1. Its words are built from the entry, not taken from the other
    // wallet's record.
    EXPECT_EQ(history_rows(s)[1]["sentences"][0], "Received 1.5 ORV from 0x709979…79C8");

    // The scan of the wallet before: none of its rows.
    s.history_scan->address = std::string(kOtherAddress);
    got.clear();
    for (const json::Value& row : history_rows(s)) got.push_back({row["hash"].get<std::string>(), row["from_scan"].get<bool>()});
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"0xa1", false}}));
}

// A row names the whole amount: a record's sentences as reviewed, a record an earlier version
// kept with its amount cut (read from the record's value), and a scanned entry alike.
TEST(StateView, HistoryRowsNameTheWholeAmount) {
    // In the history the amount is given whole. 1.0000009 is kept here, while the balance text
    // cuts it to "1".
    const std::vector<std::pair<std::string, std::string>> amounts = {
        {"1", "0.000000000000000001"},
        {"50000000000000", "0.00005"},
        {"190000000000000", "0.00019"},
        {"1234567000000000000", "1.234567"},
        {"1000000900000000000", "1.0000009"},
        {"1000000000000000000000000000000", "1000000000000"},
    };
    TempDir dir;
    EngineState s = own_state(dir);
    s.history_scan = own_scan();
    std::uint64_t when = 1'000;
    // Each amount gets its own second, used as the hash suffix. It also gets two records, one from
    // each sentence builder, and one received entry. The three prefixes differ, so no entry hides
    // a record.
    for (const auto& [units, text] : amounts) {
        const Transaction tx = LegacyTx{31337, when, from_u64(1'000'000'000), 21000, addr(kOtherAddress), wei(units), {}};
        for (const bool earlier : {false, true}) {
            const auto lines = earlier ? brief_sentences(tx, addr(kVaultAddress), "anvil (local)")
                                       : transaction_sentences(tx, addr(kVaultAddress), "anvil (local)");
            Sent sent = make_sent((earlier ? "0xe" : "0xa") + std::to_string(when), kOtherAddress, units, when, lines);
            sent.state = PaymentState::included;
            sent.block = 5;
            s.history.push_back(std::move(sent));
        }
        s.history_scan->entries.push_back(
            scanned("0xc" + std::to_string(when), "received", when, std::string(kVaultAddress), units));
        ++when;
    }
    const json::Value rows = history_rows(s);
    ASSERT_EQ(rows.size(), 3 * amounts.size());
    for (std::size_t i = 0; i < amounts.size(); ++i) {
        const std::string at = std::to_string(1'000 + i), text = amounts[i].second;
        for (const json::Value& row : rows) {
            const std::string hash = row["hash"];
            // substr(3) drops the "0x" and the one-letter prefix, which leaves the second that
            // picks the amount.
            if (hash.substr(3) != at) continue;
            const std::string expected =
                hash.starts_with("0xc") ? "Received " + text + " ORV from 0x709979…79C8" : "Sent " + text + " ORV to 0x709979…79C8";
            EXPECT_EQ(row["sentences"][0], expected) << hash;
        }
    }
}

// The step that changes the wallet takes the old one's figures with it.
TEST(StateView, AWalletChangeForgetsTheOldWalletsFigures) {
    TempDir dir;
    EngineState s = unlock_state(dir);
    s.history_scan->entries = {scanned("0xc1", "received", 3'000, std::string(kVaultAddress))};
    ASSERT_EQ(build_state_view(s)["balance_wei"], "1234567800000000000");
    s.cached_signer_status["address"] = kOtherAddress;
    // Only the signer's address was changed. wallet_changed is the step that clears the balance,
    // the scan and the rows of the old wallet.
    wallet_changed(s);
    const json::Value v = build_state_view(s);
    EXPECT_EQ(v["balance_known"], false);
    EXPECT_EQ(v["balance_orv"], "");
    EXPECT_EQ(v["balance_wei"], nullptr);
    EXPECT_EQ(v["node"]["scan"], "");
    EXPECT_EQ(v["history"], json::Value::array());
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
    return text;
}

// The merge as a plain reading of its rule: the rows it keeps, as (scanned, index in its list). A
// record is the wallet's when it was sent from it, or was written before senders were kept and
// the first entry of its hash (in either case) was sent from here; only those are shown, and an
// entry is shown unless one of those has its hash.
std::vector<std::pair<bool, std::size_t>> plain_merge(const EngineState& s) {
    // try_emplace keeps the first entry seen for each lowercased hash. That entry's kind decides
    // whether a record with an empty sender counts as the wallet's own.
    const std::vector<Entry>& entries = s.history_scan->entries;
    std::map<std::string, std::string> first_kind;
    for (const Entry& e : entries) first_kind.try_emplace(lower(e.hash), e.kind);
    std::set<std::string> own_hashes;
    std::vector<std::pair<std::uint64_t, std::pair<bool, std::size_t>>> rows;
    // Sent records the last recorded first; the scanned entries here each stand in a block of their own.
    for (std::size_t i = s.history.size(); i-- > 0;) {
        const Sent& h = s.history[i];
        const auto first = first_kind.find(lower(h.hash));
        const bool own = h.from == addr(kVaultAddress) ||
                         (h.from == Address{} && first != first_kind.end() && (first->second == "sent" || first->second == "self"));
        if (!own) continue;
        rows.push_back({h.sent_unix, {false, i}});
        own_hashes.insert(lower(h.hash));
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (!own_hashes.contains(lower(entries[i].hash))) rows.push_back({entries[i].time, {true, i}});
    // Sorting is by time alone, descending, and stability provides every tie-break.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<bool, std::size_t>> out;
    for (std::size_t i = 0; i < rows.size() && i < 50; ++i) out.push_back(rows[i].second);
    return out;
}

// Sent records and scanned entries drawn from a small pool of hashes and times, so that records
// are also scanned (in either letter case), some hashes repeat, and many rows share a time; some
// records are another wallet's or written before senders were kept. The rows are built again
// after each change of either list, as the state document is between two changes of the state.
TEST(StateView, HistoryRowsMatchThePlainMerge) {
    struct Case {
        std::size_t sent;
        std::size_t scanned;
        std::size_t hashes;
        std::uint64_t times;
    };
    const std::vector<Case> cases = {
        {0, 0, 1, 1},   {0, 70, 200, 20},  {70, 0, 200, 20},    {30, 30, 40, 10},
        {60, 60, 60, 3}, {200, 120, 150, 40}, {1'000, 2'000, 2'500, 300}, {500, 80, 60, 1},
    };
    TempDir dir;
    // A fixed seed makes every run draw the same states.
    std::mt19937 rng(52);
    for (const Case& c : cases) {
        EngineState s = own_state(dir);
        s.history_scan = own_scan();
        std::size_t labels = 0;
        const auto hash = [&] {
            // The pool gives four-digit numbers (1000 plus under 2500), so hashes repeat within a
            // case. Uppercasing half of them tests that matching ignores case.
            std::string h = "0x" + std::string(60, 'a') + std::to_string(1000 + rng() % c.hashes);
            if (rng() % 2 == 0) std::transform(h.begin(), h.end(), h.begin(), [](char x) { return std::toupper(x); });
            if (rng() % 10 == 0) h += "0";  // longer: another hash
            return h;
        };
        const auto record = [&] {
            Sent sent = make_sent(hash(), kOtherAddress, "1", 5'000 + rng() % c.times, {"sent " + std::to_string(labels++)});
            // One record in eight has an empty sender or another wallet's address, which covers
            // both branches of the ownership rule.
            if (rng() % 8 == 0) sent.from = rng() % 2 == 0 ? Address{} : addr(kOtherAddress);
            return sent;
        };
        // One entry in four is "sent", so an empty-sender record can be claimed by its scan.
        const auto entry = [&] { return scanned(hash(), rng() % 4 == 0 ? "sent" : "received", 5'000 + rng() % c.times); };
        for (std::size_t i = 0; i < c.sent; ++i) s.history.push_back(record());
        for (std::size_t i = 0; i < c.scanned; ++i) {
            s.history_scan->entries.push_back(entry());
            // Each entry gets its own block, matching the ordering plain_merge assumes.
            s.history_scan->entries.back().block = i;
        }
        // The changes are applied in turn to the same state, and rows are rebuilt after each one.
        // Any stale cached scan_match left by appending, erasing, setting, replacing or editing an
        // entry would show up as a mismatch.
        const std::vector<std::pair<std::string, std::function<void()>>> changes = {
            {"as made", [] {}},
            {"records added", [&] { for (int i = 0; i < 5; ++i) s.history.push_back(record()); }},
            {"the newest taken back", [&] { if (!s.history.empty()) s.history.erase(s.history.size() - 1); }},
            {"the newest taken back, one standing for the newest entry added", [&] {
                 if (!s.history.empty()) s.history.erase(s.history.size() - 1);
                 Sent sent = record();
                 // A record from the wallet that takes the newest entry's hash must hide that
                 // entry.
                 sent.from = addr(kVaultAddress);
                 const auto& entries = s.history_scan->entries;
                 const auto newest = std::max_element(entries.begin(), entries.end(),
                                                      [](const Entry& a, const Entry& b) { return a.time < b.time; });
                 if (newest != entries.end()) sent.hash = newest->hash;
                 s.history.push_back(std::move(sent));
             }},
            {"one in the middle taken back", [&] { if (!s.history.empty()) s.history.erase(s.history.size() / 2); }},
            {"a record's hash changed", [&] { if (!s.history.empty()) s.history.set(0, record()); }},
            {"added after a change", [&] { s.history.push_back(record()); }},
            {"an entry changed", [&] {
                 if (s.history_scan->entries.empty()) return;
                 Entry& e = s.history_scan->entries[s.history_scan->entries.size() / 2];
                 // The entry takes the newest record's hash and becomes "sent". It is hidden if
                 // that record is the wallet's own, and it can make an empty-sender record the
                 // wallet's own.
                 e.hash = s.history.empty() ? hash() : s.history.back().hash;
                 e.kind = "sent";
             }},
            {"the history replaced", [&] { s.history = History{record(), record()}; }},
        };
        for (const auto& [change, apply] : changes) {
            apply();
            const auto expected = plain_merge(s);
            const json::Value rows = history_rows(s);
            const std::string name = std::to_string(c.sent) + " sent, " + std::to_string(c.scanned) + " scanned, " + change;
            // Scanned rows are identified by block and hash. Records are identified by their one
            // sentence, which the labels counter keeps unique per record.
            ASSERT_EQ(rows.size(), expected.size()) << name;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto [from_scan, index] = expected[i];
                ASSERT_EQ(rows[i]["from_scan"], from_scan) << name << ", row " << i;
                if (from_scan) {
                    EXPECT_EQ(rows[i]["block"], s.history_scan->entries[index].block) << name << ", row " << i;
                    EXPECT_EQ(rows[i]["hash"], s.history_scan->entries[index].hash) << name << ", row " << i;
                } else {
                    EXPECT_EQ(rows[i]["sentences"], json::Value::array({s.history[index].sentences[0]})) << name << ", row " << i;
                    EXPECT_EQ(rows[i]["hash"], s.history[index].hash) << name << ", row " << i;
                }
            }
        }
    }
}

class HistoryRowsOnTheChain : public testing::DevNodeSuite {};

// A payment of the wallet's own records, once the history scan has found it in a block with its
// receipt: its row's fee line says the fee paid (the gas it used times the price it paid), failed
// or not; before that it says the review's highest fee, and the record itself keeps those words.
TEST_F(HistoryRowsOnTheChain, AMinedPaymentsRowSaysTheFeePaid) {
    // The two cases are a payment and a contract creation whose name says it fails. Both are
    // mined, and each row's fee line is checked.
    struct Case {
        std::string name;
        std::optional<Address> to;
        U256 value;
        Bytes data;
    };
    const std::vector<Case> cases = {
        {"a payment", addr(kOtherAddress), wei("1500000000000000000"), {}},
        {"a contract creation that fails", std::nullopt, U256{}, {0x60, 0x00, 0x60, 0x00, 0xfd}},
    };
    rpc::RpcClient client(node_->url());
    const Address wallet = addr(testing::dev_address);
    TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.chain = anvil_preset();
    state.endpoint_url = node_->url();
    state.node_ok = true;
    state.genesis = rpc::get_genesis_hash(client).value();
    state.watch = WatchFile{true, wallet, 0};
    // Setting scanned_to to the head before the payments means the scan reads only the blocks
    // mined here. The assertion after scan_history expects exactly one entry per case.
    state.history_scan = Scan{state.genesis, std::string(kVaultAddress), rpc::get_block_number(client).value(), {}};
    std::vector<std::string> fees;  // per case, as the receipt gives it, in wei
    for (const Case& c : cases) {
        const Eip1559Tx tx{testing::dev_chain_id, rpc::get_transaction_count(client, wallet).value(), from_u64(1'000'000'000),
                           from_u64(5'000'000'000), 100'000, c.to, c.value, c.data};
        // eth_sendTransaction asks the node to sign with its own dev account. The call carries the
        // same fields as tx, so the sentences built from tx describe the mined payment.
        json::Value call{{"from", testing::dev_address},
                         {"nonce", to_quantity(from_u64(tx.nonce).bytes)},
                         {"maxPriorityFeePerGas", to_quantity(tx.max_priority_fee_per_gas.bytes)},
                         {"maxFeePerGas", to_quantity(tx.max_fee_per_gas.bytes)},
                         {"gas", to_quantity(from_u64(tx.gas_limit).bytes)},
                         {"value", to_quantity(tx.value.bytes)},
                         {"data", hex_encode(tx.data)}};
        if (c.to) call["to"] = to_checksum(*c.to);
        const json::Value hash = node_->call("eth_sendTransaction", json::Value::array({call}));
        const json::Value receipt = node_->receipt_once_mined(hash);
        ASSERT_TRUE(receipt.is_object()) << c.name;
        const U256 used = *from_quantity(receipt["gasUsed"].get<std::string>());
        const U256 price = *from_quantity(receipt["effectiveGasPrice"].get<std::string>());
        // The fee paid is the gas used times the effective price, both from the receipt, kept in
        // wei.
        fees.push_back(to_decimal(*checked_mul(used, price)));
        Sent sent;
        sent.hash = hash.get<std::string>();
        sent.to = c.to.value_or(Address{});
        sent.value = c.value;
        sent.sent_unix = unix_now();
        // These sentences come from the review and include a "Fee up to" line.
        sent.sentences = transaction_sentences(tx, wallet, state.chain.name);
        sent.from = wallet;
        sent.nonce = tx.nonce;
        sent.state = PaymentState::included;
        state.history.push_back(std::move(sent));
    }
    // Each row's lines, by the payment's hash.
    const auto rows_by_hash = [&] {
        std::map<std::string, std::vector<std::string>> rows;
        const json::Value view = build_state_view(state);
        for (const json::Value& row : view["history"]) rows[row["hash"]] = row["sentences"];
        return rows;
    };
    const auto fee_line = [](auto& lines) {
        return std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Fee up to "); });
    };

    // Before the scan finds the payments, each row repeats the record's highest-fee line.
    const std::map<std::string, std::vector<std::string>> before = rows_by_hash();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Sent& recorded = state.history[i];
        const std::vector<std::string>& row = before.at(recorded.hash);
        ASSERT_NE(fee_line(recorded.sentences), recorded.sentences.end()) << cases[i].name;
        ASSERT_NE(fee_line(row), row.end()) << cases[i].name << ": before the scan found it";
        EXPECT_EQ(*fee_line(row), *fee_line(recorded.sentences)) << cases[i].name << ": before the scan found it";
    }

    // The scan reads up to head_block, so the head is set before scan_history runs.
    state.head_block = rpc::get_block_number(client).value();
    shared_road::scan_history(state);
    ASSERT_EQ(state.history_scan->entries.size(), cases.size());
    const std::map<std::string, std::vector<std::string>> after = rows_by_hash();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Sent& recorded = state.history[i];
        std::vector<std::string> expected = before.at(recorded.hash);
        *fee_line(expected) = "Fee paid: " + format_amount_exact(wei(fees[i])) + " ORV";
        EXPECT_EQ(after.at(recorded.hash), expected) << cases[i].name;
        // The record in memory still holds its "Fee up to" line. The paid fee exists only in the
        // row.
        EXPECT_NE(fee_line(recorded.sentences), recorded.sentences.end()) << cases[i].name << ": the record keeps its words";
    }
    // Kept as the review said them in history.json too.
    ASSERT_TRUE(write_staged(stage_file(state, DataFile::history)));
    // Read back from the file, every record's sentences equal the ones in memory, so the paid-fee
    // words never reach the file.
    const auto saved = read_history(dir.path());
    ASSERT_EQ(saved.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(saved[i].sentences, state.history[i].sentences);
}

}  // namespace
}  // namespace orv::engine
