#include "engine/data/data_files.hpp"
#include "engine/data/signed_bytes.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "platform/atomic_file.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

const std::string kAddr = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
const std::string kAddrBadCase = "0x5aaeb6053F3E94C9b9A09f33669435E7Ef1BeAed";

Address addr(const std::string& text) { return parse_address(text).value(); }

// A record's check, from the compact text of its other members with their keys sorted.
std::string check_of(const std::string& compact) {
    const std::string digest = hex_encode(keccak256(std::span(reinterpret_cast<const std::uint8_t*>(compact.data()), compact.size())));
    return digest.substr(2, 16);
}

// The names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the file with standard error captured; the text logged.
template <class F>
std::string logged(F&& read) {
    ::testing::internal::CaptureStderr();
    read();
    return ::testing::internal::GetCapturedStderr();
}

TEST(DataFiles, DefaultSettings) {
    Settings s = default_settings();
    EXPECT_EQ(s.rpc, devnet5_preset().rpc.front());
    EXPECT_TRUE(s.rpc.starts_with("https://"));
    EXPECT_FALSE(s.rpc_named);
    EXPECT_EQ(s.idle_lock_min, 5u);
    EXPECT_TRUE(s.ask_on_open);
    EXPECT_TRUE(s.auto_update);
    EXPECT_EQ(s.theme, "system");
    EXPECT_TRUE(s.bridge_on);
    EXPECT_TRUE(s.tokens.empty());
}

TEST(DataFiles, MissingFilesGiveDefaultsSilently) {
    TempDir dir;
    std::string log = logged([&] {
        EXPECT_EQ(encode_settings_json(read_settings(dir.path())), encode_settings_json(default_settings()));
        EXPECT_FALSE(read_watch_file(dir.path()).has_value());
        EXPECT_TRUE(read_history(dir.path()).empty());
        EXPECT_TRUE(read_sites(dir.path()).empty());
    });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

struct SettingsCase {
    std::string name;
    std::string text;
    std::optional<json::Value> expected;  // the API value read; none: the defaults, file moved aside
};

json::Value settings_value(const std::string& rpc, bool named, std::uint64_t idle, bool ask, bool update,
                           const std::string& theme, bool bridge, json::Value tokens = json::Value::array()) {
    return {{"ask_on_open", ask}, {"auto_update", update}, {"bridge_on", bridge}, {"idle_lock_min", idle},
            {"rpc", rpc},        {"rpc_named", named},    {"theme", theme},      {"tokens", std::move(tokens)}};
}

TEST(DataFiles, ReadsSettingsOrFallsBack) {
    const std::vector<SettingsCase> cases = {
        {"all members",
         R"({"rpc":"http://127.0.0.1:8545","rpc_named":true,"idle_lock_min":0,"ask_on_open":false,)"
         R"("auto_update":false,"theme":"dark","bridge_on":false,"tokens":[{"z":1,"a":2},"x",7]})",
         settings_value("http://127.0.0.1:8545", true, 0, false, false, "dark", false, {{{"a", 2}, {"z", 1}}, "x", 7})},
        {"optional members left out, white space around, other members ignored",
         " \t\r\n{\"theme\":\"light\",\"extra\":[1,2],\"idle_lock_min\":30,\"rpc\":\"http://n\"}\n ",
         settings_value("http://n", false, 30, true, true, "light", true)},
        {"array form", R"(["http://n",true,9,false,false,"dark",false,[]])",
         settings_value("http://n", true, 9, false, false, "dark", false)},
        {"array form, optional values off the end", R"(["http://n",false,9,true,true,"dark"])",
         settings_value("http://n", false, 9, true, true, "dark", true)},
        {"array form, required value off the end", R"(["http://n",false,9,true,true])", std::nullopt},
        {"array form, one value too many", R"(["http://n",false,9,true,true,"dark",true,[],1])", std::nullopt},
        {"no rpc", R"({"idle_lock_min":5,"theme":"dark"})", std::nullopt},
        {"no idle_lock_min", R"({"rpc":"http://n","theme":"dark"})", std::nullopt},
        {"no theme", R"({"rpc":"http://n","idle_lock_min":5})", std::nullopt},
        {"idle_lock_min 5.0", R"({"rpc":"http://n","idle_lock_min":5.0,"theme":"dark"})", std::nullopt},
        {"idle_lock_min -1", R"({"rpc":"http://n","idle_lock_min":-1,"theme":"dark"})", std::nullopt},
        {"idle_lock_min a string", R"({"rpc":"http://n","idle_lock_min":"5","theme":"dark"})", std::nullopt},
        {"idle_lock_min above 64 bits", R"({"rpc":"http://n","idle_lock_min":18446744073709551616,"theme":"d"})",
         std::nullopt},
        {"member given twice", R"({"rpc":"http://n","rpc":"http://m","idle_lock_min":5,"theme":"dark"})",
         std::nullopt},
        {"boolean as a number", R"({"rpc":"http://n","idle_lock_min":5,"theme":"dark","bridge_on":1})",
         std::nullopt},
        {"tokens not a list", R"({"rpc":"http://n","idle_lock_min":5,"theme":"dark","tokens":{}})", std::nullopt},
        {"text after the value", R"({"rpc":"http://n","idle_lock_min":5,"theme":"dark"} x)", std::nullopt},
        {"two values", R"({"rpc":"http://n","idle_lock_min":5,"theme":"dark"}{})", std::nullopt},
        {"empty file", "", std::nullopt},
        {"white space only", " \n", std::nullopt},
        {"not json", "rpc = http://n", std::nullopt},
        {"a string", R"("settings")", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{\"rpc\":\"http://n\",\"idle_lock_min\":5,\"theme\":\"dark\"}", std::nullopt},
        {"utf-16", std::string("\xFF\xFE{\0\"\0}\0", 8), std::nullopt},
        {"not utf-8", "{\"rpc\":\"http://\xC0\",\"idle_lock_min\":5,\"theme\":\"dark\"}", std::nullopt},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "settings.json", c.text);
        Settings read;
        std::string log = logged([&] { read = read_settings(dir.path()); });
        if (c.expected) {
            EXPECT_EQ(encode_settings_json(read), *c.expected);
            EXPECT_EQ(log, "");
            EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
            continue;
        }
        // The defaults, but websites off: the user may have turned them off in the file that is
        // lost, so they stay off (at the next start too) until the user turns them on.
        Settings safe = default_settings();
        safe.bridge_on = false;
        EXPECT_EQ(encode_settings_json(read), encode_settings_json(safe));
        EXPECT_EQ(encode_settings_json(read_settings(dir.path())), encode_settings_json(safe));
        // The file is kept under another name, untouched, and one line says so.
        const auto names = names_in(dir.path());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], "settings.json");
        EXPECT_TRUE(names[1].starts_with("settings.json.unreadable-")) << names[1];
        EXPECT_EQ(read_file(dir / names[1]), c.text);
        EXPECT_EQ(log, "engine: settings.json does not read; kept as " + names[1] + ", the defaults are used\n");
    }
}

TEST(DataFiles, UnreadableFilesAreNeverOverwritten) {
    // Two set aside in the same second get distinct names; on a busy machine the two reads can
    // fall either side of a second, so the case is made again until they share one.
    std::optional<TempDir> dir;
    std::string log;
    for (int attempt = 0; attempt < 5; ++attempt) {
        dir.emplace();
        write_file(*dir / "sites.json", "[1]");
        const std::uint64_t started = unix_now();
        log = logged([&] {
            EXPECT_TRUE(read_sites(dir->path()).empty());
            write_file(*dir / "sites.json", "[2]");
            EXPECT_TRUE(read_sites(dir->path()).empty());
        });
        if (unix_now() == started) break;
    }
    const auto names = names_in(dir->path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(*dir / names[0]) + read_file(*dir / names[1]), "[1][2]");
    EXPECT_EQ(names[1], names[0] + "-1");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// Only a regular file within the bound reads; a FIFO, a device or a huge file is handled like an
// unreadable file (kept aside, the default used) without waiting or reading without end.
TEST(DataFiles, OnlyRegularFilesWithinTheBoundRead) {
    TempDir dir;
#ifdef _WIN32
    // No FIFO or device can be put at a path here: a folder and a second huge file stand in.
    fs::create_directory(dir / "sites.json");
    write_file(dir / "history.json", std::string(17 << 20, '['));
#else
    ASSERT_EQ(::mkfifo((dir / "sites.json").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "history.json");
#endif
    write_file(dir / "watch.json", std::string(17 << 20, ' ') + "{}");
    auto reads = std::async(std::launch::async, [&] {
        return logged([&] {
            EXPECT_TRUE(read_sites(dir.path()).empty());
            EXPECT_TRUE(read_history(dir.path()).empty());
            EXPECT_FALSE(read_watch_file(dir.path()).has_value());
        });
    });
    if (reads.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "reading a FIFO waits for a writer";
        write_file(dir / "sites.json", "[]");  // lets the reader go
    }
    const std::string log = reads.get();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    for (const std::string name : {"sites.json", "history.json", "watch.json"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
        EXPECT_NE(log.find("engine: " + name + " does not read"), std::string::npos) << log;
        EXPECT_NE(log.find("kept as " + name + ".unreadable-"), std::string::npos) << log;
    }
}

#ifndef _WIN32
// Child processes made by fork.
TEST(DataFiles, UnreadableFileThatCannotBeMovedIsReported) {
    // Read by a user who may not change the folder (root reads as nobody) in a child process.
    TempDir dir;
    write_file(dir / "history.json", "{");
    ::chmod(dir.path().c_str(), 0555);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], STDERR_FILENO);
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
        ::_exit(read_history(dir.path()).empty() ? 0 : 1);
    }
    ::close(out[1]);
    std::string log;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(log,
              "engine: history.json does not read (it does not hold a list of payments) and cannot be kept aside "
              "(Permission denied (os error 13))\n");
    EXPECT_EQ(read_file(dir / "history.json"), "{");
}
#endif

struct ListCase {
    std::string name;
    std::string text;
    std::size_t count;  // 0: the file falls back
};

std::string sent_text(const std::string& to, const std::string& value, char mark = 'a') {
    return R"({"hash":"0x)" + std::string(64, mark) + R"(","to":")" + to + R"(","value":)" + value +
           R"(,"sent_unix":1700000000,"sentences":["Send 1 ORV"]})";
}

TEST(DataFiles, ReadsHistoryOrFallsBack) {
    const std::vector<ListCase> cases = {
        {"empty list", "[]", 0},
        {"two records", "[" + sent_text(kAddr, "\"0x3e8\"") + "," + sent_text(kAddr, "\"1000\"", 'b') + "]", 2},
        {"array form record", R"([["0xab",")" + kAddr + R"(","0x1",5,[]]])", 1},
        {"lower-case address", "[" + sent_text("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed", "\"1\"") + "]", 1},
        {"wrong checksum case", "[" + sent_text(kAddrBadCase, "\"1\"") + "]", 0},
        {"value as a number", "[" + sent_text(kAddr, "1000") + "]", 0},
        {"one bad element drops all", "[" + sent_text(kAddr, "\"1\"") + "," + sent_text(kAddr, "1") + "]", 0},
        {"sentences not texts", R"([["0xab",")" + kAddr + R"(","0x1",5,[1]]])", 0},
        {"missing sentences", R"([{"hash":"0xab","to":")" + kAddr + R"(","value":"1","sent_unix":5}])", 0},
        {"an object, not a list", sent_text(kAddr, "\"1\""), 0},
        {"with the chain it was sent on",
         R"([{"hash":"0xab","to":")" + kAddr + R"(","value":"1","sent_unix":5,"sentences":[],"chain_id":31337,"genesis":"0x01"}])",
         1},
        {"a chain id that is not a number",
         R"([{"hash":"0xab","to":")" + kAddr + R"(","value":"1","sent_unix":5,"sentences":[],"chain_id":"31337"}])", 0},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "history.json", c.text);
        std::vector<Sent> history;
        logged([&] { history = read_history(dir.path()); });
        EXPECT_EQ(history.size(), c.count);
        const bool kept = fs::exists(dir / "history.json");
        EXPECT_EQ(kept, c.count > 0 || c.text == "[]");
    }
}

TEST(DataFiles, HistoryValuesReadAsWeiAndWriteAsQuantities) {
    TempDir dir;
    write_file(dir / "history.json", "[" + sent_text(kAddr, "\"1000\"") + "," + sent_text(kAddr, "\"0x3e8\"", 'b') + "]");
    std::vector<Sent> history = read_history(dir.path());
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].value, history[1].value);
    EXPECT_EQ(history[0].to, addr(kAddr));
    ASSERT_TRUE(save_history(dir.path(), history).has_value());
    const std::string text = read_file(dir / "history.json");
    const std::string written = "\"value\": \"0x3e8\",\n";
    const auto first = text.find(written);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(written, first + 1), std::string::npos) << text;
}

// The chain a payment was sent on, and its sender and nonce, are written after the older members
// and read back; a record without them (written before they were kept) reads with none.
TEST(DataFiles, HistoryKeepsTheChainEachPaymentWasSentOn) {
    TempDir dir;
    Sent on_chain{"0x" + std::string(64, 'c'), addr(kAddr), from_u64(1), 1700000000, {"Send"}, 31337,
                  "0x" + std::string(64, 'd'), addr(kAddr), 7, PaymentState::open, 0, {}, {}, 0};
    Sent older{"0x" + std::string(64, 'e'), addr(kAddr), from_u64(2), 1700000001, {}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0};
    ASSERT_TRUE(save_history(dir.path(), {on_chain, older}).has_value());
    const std::string text = read_file(dir / "history.json");
    EXPECT_NE(text.find("    \"sentences\": [\n      \"Send\"\n    ],\n    \"chain_id\": 31337,\n    \"genesis\": \"0x" +
                        std::string(64, 'd') + "\",\n    \"from\": \"" + to_checksum(addr(kAddr)) +
                        "\",\n    \"nonce\": 7,\n    \"state\": \"open\",\n    \"check\": \""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("chain_id"), text.rfind("chain_id")) << "written for the older record too: " << text;
    EXPECT_EQ(text.find("nonce"), text.rfind("nonce")) << "written for the older record too: " << text;
    const std::vector<Sent> back = read_history(dir.path());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].chain_id, 31337u);
    EXPECT_EQ(back[0].genesis, on_chain.genesis);
    EXPECT_EQ(back[0].from, addr(kAddr));
    EXPECT_EQ(back[0].nonce, 7u);
    EXPECT_EQ(back[1].chain_id, 0u);
    EXPECT_EQ(back[1].genesis, "");
    EXPECT_EQ(back[1].from, Address{});
}

// A website's payment keeps the site that asked for it, after the older members; the wallet's own
// payments and records written before write none and read with none. So for when a record last
// changed (the Websites view shows a payment for a while after a restart by it).
TEST(DataFiles, HistoryKeepsTheSiteThatAskedForAPaymentAndWhenItChanged) {
    TempDir dir;
    Sent asked{"0x" + std::string(64, 'c'), addr(kAddr), from_u64(1), 1700000000, {"Send"}, 31337, "", addr(kAddr), 7,
               PaymentState::included, 12, {}, {}, 3};
    asked.site = "http://shop.example.test:8080";
    asked.changed_unix = 1700000600;
    Sent own = asked;
    own.hash = "0x" + std::string(64, 'e');
    own.site.clear();
    own.changed_unix = 0;
    ASSERT_TRUE(save_history(dir.path(), {asked, own}).has_value());
    const std::string text = read_file(dir / "history.json");
    EXPECT_NE(text.find("    \"revision\": 3,\n    \"site\": \"http://shop.example.test:8080\",\n"
                        "    \"changed_unix\": 1700000600,\n    \"check\": \""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\"changed_unix\""), text.rfind("\"changed_unix\"")) << text;
    EXPECT_EQ(text.find("\"site\""), text.rfind("\"site\"")) << "written for the wallet's own payment too: " << text;
    const std::vector<Sent> back = read_history(dir.path());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], asked);
    EXPECT_EQ(back[1], own);
}

// A payment is one record, as it last stood: its state, block and bytes read back; a file that
// holds one hash twice (written while a payment could be recorded twice) keeps the first row; a
// journal line of the same hash takes the row's place when it is as far on or further (sending,
// then open, then final), never taking a payment back; a payment still being sent when the
// engine stopped reads as open.
TEST(DataFiles, APaymentIsOneRecordAsItLastStood) {
    TempDir dir;
    // A payment's hash is that of its bytes, which an open record keeps.
    auto record = [](std::string bytes, PaymentState state, std::uint64_t block) {
        Sent s{hex_encode(keccak256(hex_decode(bytes).value())), addr(kAddr), from_u64(1), 1700000000, {"Send"}, 31337, "",
               addr(kAddr), 3, state, block, payment_open(state) ? bytes : "", {}, 0};
        return s;
    };
    const Sent open = record("0x02f8aa", PaymentState::open, 0);
    const Sent included = record("0x02f8aa", PaymentState::included, 12);
    const Sent twin = record("0x02f8aa", PaymentState::dropped, 0);
    const Sent sending = record("0x02f8bb", PaymentState::sending, 0);
    ASSERT_TRUE(save_history(dir.path(), {included, twin, open}).has_value());
    const std::string text = read_file(dir / "history.json");
    EXPECT_NE(text.find("\"state\": \"included\",\n    \"block\": 12,\n"), std::string::npos) << text;
    ASSERT_EQ(read_history(dir.path()), std::vector<Sent>{included});

    struct Case {
        std::string name;
        std::vector<Sent> file;
        std::vector<Sent> journal;
        std::vector<Sent> read;
    };
    Sent sending_read = sending;
    sending_read.state = PaymentState::open;
    auto writer = std::make_shared<DataFileWriter>();
    // Steps a later build writes: a revision per change, a take-back marked as such.
    auto revised = [](Sent s, std::uint64_t revision) {
        s.revision = revision;
        return s;
    };
    Sent back = revised(record("0x02f8bb", PaymentState::taken_back, 0), 1);
    Sent sent_anew = sending_read;
    sent_anew.sent_unix += 5;
    const std::vector<Case> cases = {
        {"a later state replaces", {open}, {included}, {included}},
        {"a stale journal line never takes it back", {included}, {open}, {included}},
        {"the last of the journal's lines", {}, {open, included}, {included}},
        {"one being sent reads as open", {}, {sending}, {sending_read}},
        {"a later revision takes it back: its block was replaced", {revised(included, 1)}, {revised(open, 2)},
         {revised(open, 2)}},
        {"an older revision does not", {revised(included, 3)}, {revised(open, 2)}, {revised(included, 3)}},
        {"a take-back holds", {}, {sending, back}, {}},
        {"a take-back holds, another payment's line between", {}, {sending, open, back}, {open}},
        {"the same bytes sent anew after a take-back", {}, {sending, back, sending}, {sending_read}},
        {"a take-back of an earlier sending beside a later one", {sent_anew}, {sending, back}, {sent_anew}},
    };
    for (const Case& c : cases) {
        fs::remove(dir / "history.json");
        fs::remove(dir / "history.prev.json");
        if (!c.file.empty()) {
            ASSERT_TRUE(save_history(dir.path(), c.file).has_value());
        }
        std::string lines;
        for (const Sent& s : c.journal) lines += stage_sent(writer, dir.path(), s).text + "\n";
        write_file(dir.path() / kHistoryJournal, lines);
        EXPECT_EQ(read_history(dir.path()), c.read) << c.name;
    }
}

TEST(DataFiles, ReadsWatchFileAndSites) {
    struct Case {
        std::string name;
        std::string text;
        bool watch;
    };
    const std::vector<Case> watch_cases = {
        {"written", R"({"watch_only":true,"address":")" + kAddr + R"(","created_unix":1})", true},
        {"false still watches", R"({"watch_only":false,"address":")" + kAddr + R"(","created_unix":1})", true},
        {"no watch_only", R"({"address":")" + kAddr + R"(","created_unix":1})", false},
        {"bad address", R"({"watch_only":true,"address":"0x12","created_unix":1})", false},
    };
    for (const Case& c : watch_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "watch.json", c.text);
        std::optional<WatchFile> w;
        logged([&] { w = read_watch_file(dir.path()); });
        EXPECT_EQ(w.has_value(), c.watch);
        if (w) {
            EXPECT_EQ(w->address, addr(kAddr));
        }
    }

    const std::vector<ListCase> site_cases = {
        {"one site", R"([{"origin":"https://app.example","connected_unix":1,"last_seen_unix":2}])", 1},
        {"array form", R"([["https://app.example",1,2],["http://b",3,4]])", 2},
        {"missing last_seen_unix", R"([{"origin":"https://app.example","connected_unix":1}])", 0},
        {"origin a number", R"([{"origin":1,"connected_unix":1,"last_seen_unix":2}])", 0},
    };
    for (const ListCase& c : site_cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "sites.json", c.text);
        std::vector<Site> sites;
        logged([&] { sites = read_sites(dir.path()); });
        EXPECT_EQ(sites.size(), c.count);
    }
}

TEST(DataFiles, PrettyTextExactly) {
    TempDir dir;
    Settings s = default_settings();
    s.rpc = "http://127.0.0.1:8545";
    s.tokens.push_back(watched_token_json({addr(kAddr), "https://dapp.example", "TKN"}));
    s.tokens.push_back(json::Value{{"z", json::Value::array()}, {"b", {{"y", 1}, {"x", json::Value::object()}}}});
    ASSERT_TRUE(save_settings(dir.path(), s).has_value());
    EXPECT_EQ(read_file(dir / "settings.json"),
              "{\n"
              "  \"rpc\": \"http://127.0.0.1:8545\",\n"
              "  \"rpc_named\": false,\n"
              "  \"idle_lock_min\": 5,\n"
              "  \"ask_on_open\": true,\n"
              "  \"auto_update\": true,\n"
              "  \"theme\": \"system\",\n"
              "  \"bridge_on\": true,\n"
              "  \"tokens\": [\n"
              "    {\n"
              "      \"address\": \"" + kAddr + "\",\n"
              "      \"origin\": \"https://dapp.example\",\n"
              "      \"symbol\": \"TKN\"\n"
              "    },\n"
              "    {\n"
              "      \"b\": {\n"
              "        \"x\": {},\n"
              "        \"y\": 1\n"
              "      },\n"
              "      \"z\": []\n"
              "    }\n"
              "  ]\n"
              "}");

    // Token members come out sorted whatever order the file had.
    write_file(dir / "settings.json", R"({"rpc":"r","idle_lock_min":1,"theme":"t","tokens":[{"b":1,"a":2}]})");
    ASSERT_TRUE(save_settings(dir.path(), read_settings(dir.path())).has_value());
    EXPECT_NE(read_file(dir / "settings.json").find("  \"tokens\": [\n    {\n      \"a\": 2,\n      \"b\": 1\n    }\n  ]\n}"),
              std::string::npos);

    Sent sent{"0x" + std::string(64, 'b'), addr(kAddr), from_u64(1000), 1700000000, {}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0};
    Sent with_lines = sent;
    with_lines.sentences = {"Send 0.000000000000001 ORV to 0x5aAe…eAed", "Tab\there \"quoted\""};
    ASSERT_TRUE(save_history(dir.path(), {sent, with_lines}).has_value());
    // Every record says its state, open too, and ends with the check of its other members.
    const std::string members = "\"hash\":\"0x" + std::string(64, 'b') + "\",\"sent_unix\":1700000000,\"sentences\":[";
    const std::string rest = "],\"state\":\"open\",\"to\":\"" + kAddr + "\",\"value\":\"0x3e8\"}";
    const std::string check = check_of("{" + members + rest);
    const std::string check_lines =
        check_of("{" + members + "\"Send 0.000000000000001 ORV to 0x5aAe…eAed\",\"Tab\\there \\\"quoted\\\"\"" + rest);
    EXPECT_EQ(read_file(dir / "history.json"),
              "[\n"
              "  {\n"
              "    \"hash\": \"0x" + std::string(64, 'b') + "\",\n"
              "    \"to\": \"" + kAddr + "\",\n"
              "    \"value\": \"0x3e8\",\n"
              "    \"sent_unix\": 1700000000,\n"
              "    \"sentences\": [],\n"
              "    \"state\": \"open\",\n"
              "    \"check\": \"" + check + "\"\n"
              "  },\n"
              "  {\n"
              "    \"hash\": \"0x" + std::string(64, 'b') + "\",\n"
              "    \"to\": \"" + kAddr + "\",\n"
              "    \"value\": \"0x3e8\",\n"
              "    \"sent_unix\": 1700000000,\n"
              "    \"sentences\": [\n"
              "      \"Send 0.000000000000001 ORV to 0x5aAe…eAed\",\n"
              "      \"Tab\\there \\\"quoted\\\"\"\n"
              "    ],\n"
              "    \"state\": \"open\",\n"
              "    \"check\": \"" + check_lines + "\"\n"
              "  }\n"
              "]");

    ASSERT_TRUE(save_sites(dir.path(), {{"https://bücher.example", 1, 2}}).has_value());
    EXPECT_EQ(read_file(dir / "sites.json"),
              "[\n"
              "  {\n"
              "    \"origin\": \"https://bücher.example\",\n"
              "    \"connected_unix\": 1,\n"
              "    \"last_seen_unix\": 2\n"
              "  }\n"
              "]");

    ASSERT_TRUE(save_history(dir.path(), {}).has_value());
    EXPECT_EQ(read_file(dir / "history.json"), "[]");

    const WatchFile watch{true, addr(kAddr), 1700000001};
    const std::string watch_text =
        "{\n  \"watch_only\": true,\n  \"address\": \"" + kAddr + "\",\n  \"created_unix\": 1700000001\n}";
    EXPECT_EQ(encode_watch_file_json(watch).value(), watch_text);
    ASSERT_TRUE(save_watch_file(dir.path(), watch).has_value());
    EXPECT_EQ(read_file(dir / "watch.json"), watch_text);

    // Only the user may read the files, and no temporary file stays behind.
    EXPECT_TRUE(testing::owner_only_mode(dir / "history.json"));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"history.json", "history.prev.json", "settings.json", "sites.json", "watch.json"}));
}

TEST(DataFiles, SavedFilesReadBack) {
    TempDir dir;
    Settings s{"http://n", true, 0, false, false, "dark", false, {json::Value{{"k", "ü"}}}};
    ASSERT_TRUE(save_settings(dir.path(), s).has_value());
    EXPECT_EQ(encode_settings_json(read_settings(dir.path())), encode_settings_json(s));
    ASSERT_TRUE(save_sites(dir.path(), {{"http://a", 1, 2}, {"http://b", 3, 4}}).has_value());
    auto sites = read_sites(dir.path());
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[1].origin, "http://b");
    EXPECT_EQ(sites[1].last_seen_unix, 4u);
}

TEST(DataFiles, SaveIntoMissingFolderFails) {
    TempDir dir;
    auto r = save_settings(dir / "gone", default_settings());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(format_error(r.error()), "No such file or directory (os error 2)");
}

TEST(DataFiles, ValueForms) {
    Settings s = default_settings();
    s.tokens.push_back(watched_token_json({addr(kAddr), "https://o", "S"}));
    EXPECT_EQ(json::write_compact(encode_settings_json(s)),
              R"({"ask_on_open":true,"auto_update":true,"bridge_on":true,"idle_lock_min":5,"rpc":")" + s.rpc +
                  R"(","rpc_named":false,"theme":"system","tokens":[{"address":")" + kAddr +
                  R"(","origin":"https://o","symbol":"S"}]})");
    EXPECT_EQ(json::write_compact(encode_sites_json({{"https://ü.example", 1, 2}, {"http://b", 3, 4}})),
              R"([{"connected_unix":1,"last_seen_unix":2,"origin":"https://ü.example"},)"
              R"({"connected_unix":3,"last_seen_unix":4,"origin":"http://b"}])");
    EXPECT_EQ(json::write_compact(encode_sites_json({})), "[]");
    EXPECT_EQ(json::write_compact(encode_string_json("a\"b")), R"("a\"b")");
    EXPECT_EQ(json::write_compact(encode_opt_string_json(std::nullopt)), "null");
    EXPECT_EQ(json::write_compact(encode_opt_string_json("x")), R"("x")");
}

#ifndef _WIN32
// A writer in a child made by fork, killed at different points of writing a history large enough
// that writing it takes a while.
std::vector<Sent> large_history(char mark) {
    std::vector<Sent> h;
    for (int i = 0; i < 4000; ++i) {
        char index[8];
        std::snprintf(index, sizeof index, "%04x", i);
        h.push_back({"0x" + std::string(60, mark) + index, addr(kAddr), from_u64(static_cast<std::uint64_t>(i)),
                     1700000000, {std::string(200, mark), "Send " + std::to_string(i) + " wei"}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0});
    }
    return h;
}

TEST(DataFiles, KilledWriterLeavesOldOrNewFile) {
    TempDir dir;
    const auto a = large_history('a'), b = large_history('b');
    ASSERT_TRUE(save_history(dir.path(), a).has_value());
    const std::string text_a = read_file(dir / "history.json");
    ASSERT_TRUE(save_history(dir.path(), b).has_value());
    const std::string text_b = read_file(dir / "history.json");
    ASSERT_GT(text_a.size(), 1000000u);

    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                (void)save_history(dir.path(), a);
                (void)save_history(dir.path(), b);
            }
        }
        // Kill it at different points of its writes: wait for a temporary file, then a little more.
        const fs::path temp = dir / "history.json.tmp";
        while (!fs::exists(temp)) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(round * 1000));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string now = read_file(dir / "history.json");
        EXPECT_TRUE(now == text_a || now == text_b) << "a file of " << now.size() << " bytes";
        EXPECT_EQ(read_history(dir.path()).size(), 4000u);
    }
}
#endif

Sent payment(char mark, std::uint64_t wei) {
    return Sent{"0x" + std::string(64, mark), addr(kAddr), from_u64(wei), 1700000000, {"Send " + std::to_string(wei) + " wei"}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0};
}

fs::path journal(const TempDir& dir) { return dir.path() / kHistoryJournal; }

std::vector<std::string> hashes(const std::vector<Sent>& history) {
    std::vector<std::string> out;
    for (const Sent& s : history) out.push_back(s.hash.substr(0, 3));
    return out;
}

// Texts staged in one order and written in another: the file ends with the newest state, whatever
// order the writers reached the disk in.
TEST(DataFileWriting, TheNewestStagedTextWinsWhateverTheOrderOfWrites) {
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    Settings older = default_settings();
    older.theme = "dark";
    Settings newer = older;
    newer.theme = "light";
    const StagedFile first = stage_settings(writer, dir.path(), older);
    const StagedFile second = stage_settings(writer, dir.path(), newer);
    ASSERT_TRUE(write_staged(second));
    ASSERT_TRUE(write_staged(first));  // late, and older: dropped
    EXPECT_EQ(read_settings(dir.path()).theme, "light");

    // Each file keeps its own order: a newer sites text does not hold back an older settings one.
    const StagedFile sites = stage_sites(writer, dir.path(), {Site{"https://a.example", 1, 2}});
    const StagedFile settings = stage_settings(writer, dir.path(), older);
    ASSERT_TRUE(write_staged(sites));
    ASSERT_TRUE(write_staged(settings));
    EXPECT_EQ(read_settings(dir.path()).theme, "dark");
    EXPECT_EQ(read_sites(dir.path()).size(), 1u);

    // Many writers at once, each staging under one lock as the state does: the last staged wins.
    std::mutex state_lock;
    std::vector<std::thread> writers;
    std::string last_theme;
    for (int i = 0; i < 16; ++i) {
        writers.emplace_back([&, i] {
            StagedFile staged;
            {
                std::lock_guard lock(state_lock);
                Settings s = older;
                s.theme = "theme " + std::to_string(i);
                staged = stage_settings(writer, dir.path(), s);
                last_theme = s.theme;
            }
            ASSERT_TRUE(write_staged(staged));
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(read_settings(dir.path()).theme, last_theme);
}

// A payment is appended to the journal and synced; history.json is rewritten later, and loading
// folds the journal back in, once.
TEST(DataFileWriting, PaymentsGoThroughTheJournalIntoHistory) {
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    std::vector<Sent> history = {payment('a', 1)};
    ASSERT_TRUE(save_history(dir.path(), history));
    history.push_back(payment('b', 2));
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), history.back())));
    history.push_back(payment('c', 3));
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), history.back())));
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc"}));
    EXPECT_TRUE(writer->journal_pending());
    EXPECT_TRUE(history_journal_has_records(dir.path()));
    EXPECT_TRUE(testing::owner_only_mode(journal(dir)));

    // The rewrite holds every payment; the journal is emptied once the previous version kept beside
    // it holds them too, at the next rewrite.
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)));
    EXPECT_TRUE(writer->journal_pending());
    EXPECT_NE(read_file(journal(dir)), "");
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)));
    EXPECT_FALSE(writer->journal_pending());
    EXPECT_EQ(read_file(journal(dir)), "");
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc"}));

    // A record staged after the text being written stays in the journal: the file lacks it.
    const StagedFile whole = stage_history(writer, dir.path(), history);
    history.push_back(payment('d', 4));
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), history.back())));
    ASSERT_TRUE(write_staged(whole));
    EXPECT_TRUE(writer->journal_pending());
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc", "0xd"}));
    // A record staged before a whole text already written is in that text: it is not appended.
    const StagedFile late = stage_sent(writer, dir.path(), payment('e', 5));
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)));
    ASSERT_TRUE(write_staged(late));
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)));
    EXPECT_EQ(read_file(journal(dir)), "");

    // Both history.json and the journal holding a record (stopped between the rewrite and the
    // emptying): it is there once.
    write_file(journal(dir), json::write_compact(json::Value{{"hash", history[1].hash},
                                                                      {"to", kAddr},
                                                                      {"value", "0x2"},
                                                                      {"sent_unix", 1700000000},
                                                                      {"sentences", json::Value::array()}}) +
                                          "\n");
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc", "0xd"}));
}

// A payment taken back stays taken back whichever of the journal's writes reaches the disk first
// and wherever the engine stops: its take-back is a journal line of its own, after its sending
// line, and reads to an older build as a final `dropped`.
TEST(DataFileWriting, ATakenBackPaymentStaysTakenBackInEveryOrderOfWrites) {
    auto taken_back = [](Sent s) {
        s.state = PaymentState::taken_back;
        s.revision = 1;
        return s;
    };
    for (const bool other_first : {true, false}) {
        for (const bool folded : {false, true}) {
            SCOPED_TRACE(std::string(other_first ? "the other payment's line first" : "the take-back first") +
                         (folded ? ", history.json rewritten" : ""));
            TempDir dir;
            auto writer = std::make_shared<DataFileWriter>();
            Sent refused = payment('a', 1);
            refused.state = PaymentState::sending;
            ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), refused)));
            const StagedFile back = stage_sent(writer, dir.path(), taken_back(refused));
            Sent other = payment('b', 2);
            other.state = PaymentState::sending;
            const StagedFile other_line = stage_sent(writer, dir.path(), other);
            const StagedFile whole = stage_history(writer, dir.path(), {other});
            if (other_first) { ASSERT_TRUE(write_staged(other_line)); }
            ASSERT_TRUE(write_staged(back));
            if (!other_first) { ASSERT_TRUE(write_staged(other_line)); }
            if (folded) { ASSERT_TRUE(write_staged(whole)); }
            // The way out is here: what a start reads.
            EXPECT_EQ(hashes(read_history(dir.path())), std::vector<std::string>{"0xb"});
            if (!folded) {
                const std::string lines = read_file(journal(dir));
                EXPECT_NE(lines.find(R"("state":"dropped")"), std::string::npos) << lines;
                EXPECT_NE(lines.find(R"("taken_back":true)"), std::string::npos) << lines;
            }
        }
    }
    // The same bytes sent anew in the same second (an envelope imported again after the refusal)
    // go one revision past the take-back: should the take-back's line land after theirs, the new
    // sending stays, open, and no second take-back comes from it.
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    Sent refused = payment('a', 1);
    refused.state = PaymentState::sending;
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), refused)));
    const Sent back = taken_back(refused);
    // Staged in the engine's order (the take-back before the payment can be sent anew), written
    // in the other.
    const StagedFile back_line = stage_sent(writer, dir.path(), back);
    Sent anew = refused;
    anew.revision = back.revision + 1;
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), anew)));
    ASSERT_TRUE(write_staged(back_line));
    const std::vector<Sent> read = read_history(dir.path());
    EXPECT_EQ(hashes(read), std::vector<std::string>{"0xa"});
    if (!read.empty()) { EXPECT_EQ(read[0].state, PaymentState::open); }
}

// A history.json written by the build before revisions, block hashes and take-backs (open records
// with their bytes, final ones without) reads as it was written.
TEST(DataFileWriting, AHistoryOfTheBuildBeforeReadsAsItWasWritten) {
    TempDir dir;
    write_file(dir / "history.json", R"([
  {
    "hash": "0x)" + std::string(64, 'a') + R"(",
    "to": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "value": "0x1",
    "sent_unix": 1700000000,
    "sentences": ["Send"],
    "chain_id": 31337,
    "from": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "nonce": 3,
    "state": "included",
    "block": 12
  },
  {
    "hash": "0x)" + std::string(64, 'b') + R"(",
    "to": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "value": "0x1",
    "sent_unix": 1700000001,
    "sentences": ["Send"],
    "chain_id": 31337,
    "from": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "nonce": 4,
    "raw": "0x02f8bb"
  },
  {
    "hash": "0x)" + std::string(64, 'c') + R"(",
    "to": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "value": "0x1",
    "sent_unix": 1700000002,
    "sentences": ["Send"],
    "state": "dropped"
  }
])");
    const std::vector<Sent> read = read_history(dir.path());
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].state, PaymentState::included);
    EXPECT_EQ(read[0].block, 12u);
    EXPECT_FALSE(payment_followed(read[0]));  // final as the build before left it
    EXPECT_EQ(read[1].state, PaymentState::open);
    EXPECT_EQ(read[1].raw, "0x02f8bb");
    EXPECT_TRUE(payment_followed(read[1]));
    EXPECT_EQ(read[2].state, PaymentState::dropped);
    EXPECT_FALSE(payment_followed(read[2]));
    for (const Sent& s : read) {
        EXPECT_EQ(s.revision, 0u);
        EXPECT_EQ(s.block_hash, "");
    }
}

// A crash while a record was written leaves it torn at the end of the journal: that record is
// passed over, every other one counts, and the next record starts on a line of its own.
TEST(DataFileWriting, ATornLastRecordLosesNothingElse) {
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), payment('a', 1))));
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), payment('b', 2))));
    const std::string whole = read_file(journal(dir));
    write_file(journal(dir), whole + whole.substr(0, 40));  // half of a third record
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb"}));

    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), payment('c', 3))));
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc"}));
    // A line that is not a record, in the middle, costs only itself.
    write_file(journal(dir), "{\"hash\":\"0xbad\"}\n" + read_file(journal(dir)));
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb", "0xc"}));

    // A journal that cannot be read at all is kept aside, never emptied unread.
    fs::remove(journal(dir));
    fs::create_directory(journal(dir));
    const std::string log = logged([&] { EXPECT_TRUE(read_history(dir.path()).empty()); });
    EXPECT_NE(log.find("history.journal does not read"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(journal(dir)));
}

// A record whose sync failed is appended again when the save is tried again, so the journal may
// hold the same line twice: each payment is read once, in the order of its first line.
TEST(DataFileWriting, ARecordAppendedTwiceIsReadOnce) {
    const struct {
        const char* name;
        std::vector<char> saved;    // in history.json
        std::vector<char> journal;  // the journal's lines
        std::vector<std::string> read;
    } rows[] = {
        {"twice in a row", {}, {'b', 'b'}, {"0xb"}},
        {"again after another", {}, {'b', 'c', 'b'}, {"0xb", "0xc"}},
        {"twice, and already in history.json", {'a'}, {'a', 'b', 'a', 'b'}, {"0xa", "0xb"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        std::vector<Sent> saved;
        for (char mark : row.saved) saved.push_back(payment(mark, 1));
        if (!saved.empty()) {
            ASSERT_TRUE(save_history(dir.path(), saved));
        }
        std::string lines;
        for (char mark : row.journal) lines += stage_sent(writer, dir.path(), payment(mark, 1)).text + "\n";
        write_file(journal(dir), lines);
        EXPECT_EQ(hashes(read_history(dir.path())), row.read);
    }
}

// A text whose write fails is kept, shown as the writer's failure, and written at the next write
// of any file once the cause is gone. Each row blocks one file with a folder where its write goes
// (refused to every user, root too) and stages a text that must reach the disk.
TEST(DataFileWriting, AFailedSaveIsKeptShownAndWrittenAtTheNextWrite) {
    Settings dark = default_settings();
    dark.theme = "dark";
    const std::vector<Sent> history = {payment('a', 1), payment('b', 2)};
    Sent with_bytes = payment('c', 3);
    with_bytes.raw = "0x02aa";
    with_bytes.hash = hex_encode(keccak256(hex_decode(with_bytes.raw).value()));
    const std::string bytes_name = std::string(kSignedBytesPrefix) + with_bytes.hash;
    const struct {
        std::string file;     // the name the failure gives
        std::string blocked;  // the folder put in the way
        std::function<StagedFile(std::shared_ptr<DataFileWriter>, const fs::path&)> stage;
        std::function<bool(const fs::path&)> written;
    } cases[] = {
        {"settings.json", "settings.json.tmp",
         [&](auto w, const fs::path& d) { return stage_settings(w, d, dark); },
         [](const fs::path& d) { return read_settings(d).theme == "dark"; }},
        {"sites.json", "sites.json.tmp",
         [](auto w, const fs::path& d) { return stage_sites(w, d, {Site{"https://a.example", 1, 2}}); },
         [](const fs::path& d) { return read_sites(d).size() == 1; }},
        {"history.json", "history.json.tmp",
         [&](auto w, const fs::path& d) { return stage_history(w, d, history); },
         [](const fs::path& d) { return read_history(d).size() == 2 && !history_journal_has_records(d); }},
        {"history.journal", "history.journal",
         [&](auto w, const fs::path& d) { return stage_sent(w, d, history[1]); },
         [](const fs::path& d) { return hashes(read_history(d)) == std::vector<std::string>{"0xb"}; }},
        // The file's own name taken by a folder: the temporary file was written and removed.
        {"history.json", "history.json",
         [&](auto w, const fs::path& d) { return stage_history(w, d, history); },
         [](const fs::path& d) { return read_history(d).size() == 2; }},
        // A followed payment's signed-bytes file, which history.json waits for.
        {bytes_name, bytes_name,
         [&](auto w, const fs::path& d) { return stage_history(w, d, {with_bytes}); },
         [&](const fs::path& d) { return read_history(d) == std::vector<Sent>{with_bytes}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        const fs::path blocked = dir.path() / c.blocked;
        fs::create_directory(blocked);
        // The error the file system gives for this write, as the failure must name it.
        const Status direct = c.file != kHistoryJournal
                                  ? platform::replace_file(dir.path() / c.file, "x", 0600)
                                  : platform::append_line_synced(blocked, "x", 0600);
        ASSERT_FALSE(direct);
        const std::string expected = format_error(direct.error());
        const std::uint64_t changes = writer->failure_changes();
        std::string log = logged([&] { EXPECT_FALSE(write_staged(c.stage(writer, dir.path()))); });
        EXPECT_NE(log.find(c.file + " could not be saved (" + expected + ")"), std::string::npos) << log;
        auto failure = writer->failure();
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->file, c.file);
        EXPECT_EQ(failure->error, expected);
        // What is in the way is named, not the file the user knows as plain.
        EXPECT_EQ(failure->refused, blocked);
        EXPECT_TRUE(failure->in_the_way);
        EXPECT_GT(writer->failure_changes(), changes);

        // Still in the way: tried again, still kept, said once.
        log = logged([&] { EXPECT_FALSE(writer->write_kept()); });
        EXPECT_EQ(log, "");
        EXPECT_TRUE(writer->failure());
        EXPECT_FALSE(fs::is_regular_file(dir.path() / c.file));

        // Gone: the next write of another file writes the kept text too.
        fs::remove(blocked);
        ASSERT_TRUE(write_staged(stage_watch_file(writer, dir.path(), WatchFile{true, addr(kAddr), 1})));
        EXPECT_FALSE(writer->failure());
        EXPECT_TRUE(c.written(dir.path()));
        EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
    }
}

// The last pass before the process ends writes every kept text and record whose cause went, names
// what still fails, and closes the writer's passes: one started after it writes nothing.
TEST(DataFileWriting, TheLastPassWritesWhatWasKeptAndNamesWhatStillFails) {
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    Settings dark = default_settings();
    dark.theme = "dark";
    const fs::path settings_blocked = dir.path() / "settings.json.tmp";
    fs::create_directory(settings_blocked);
    fs::create_directory(journal(dir));
    logged([&] {
        EXPECT_FALSE(write_staged(stage_settings(writer, dir.path(), dark)));
        EXPECT_FALSE(write_staged(stage_sent(writer, dir.path(), payment('a', 1))));
        EXPECT_FALSE(write_staged(stage_sent(writer, dir.path(), payment('b', 2))));
    });
    fs::remove(journal(dir));
    std::vector<SaveFailure> left;
    logged([&] { left = writer->write_kept_last(std::chrono::steady_clock::now()); });
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].file, "settings.json");
    EXPECT_EQ(left[0].refused, settings_blocked);
    EXPECT_EQ(left[0].change, R"(theme: "dark")");
    EXPECT_EQ(left[0].data_dir, dir.path());
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb"}));

    fs::remove(settings_blocked);
    EXPECT_TRUE(writer->write_kept());
    EXPECT_NE(read_settings(dir.path()).theme, "dark");
}

// What another program holds is often let go within seconds: the last pass tries again until its
// deadline (only the first try is made whatever the time), so a file freed a second after the way
// out began is written, and one never freed is tried for as long as a try can still end in time.
TEST(DataFileWriting, TheLastPassTriesAgainUntilItsDeadline) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::optional<std::chrono::milliseconds> freed_after;
    } rows[] = {
        {"freed a second after the way out began", 1000ms},
        {"never freed", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        Settings dark = default_settings();
        dark.theme = "dark";
        const fs::path blocked = dir.path() / "settings.json.tmp";
        fs::create_directory(blocked);
        logged([&] { EXPECT_FALSE(write_staged(stage_settings(writer, dir.path(), dark))); });
        const auto began = std::chrono::steady_clock::now();
        std::thread freer([&] {
            if (!row.freed_after) return;
            std::this_thread::sleep_for(*row.freed_after);
            fs::remove(blocked);
        });
        std::vector<SaveFailure> left;
        logged([&] { left = writer->write_kept_last(began + 4s); });
        const auto took = std::chrono::steady_clock::now() - began;
        freer.join();
        EXPECT_EQ(left.empty(), row.freed_after.has_value());
        EXPECT_EQ(read_settings(dir.path()).theme == "dark", row.freed_after.has_value());
        // Tried again for more than a second, and done before the deadline (a try left at most
        // 2.5 s of it), with room for a busy machine.
        if (!row.freed_after) {
            EXPECT_GE(took, 1s);
        }
        EXPECT_LT(took, 4s + 2s);
    }
}

// What the last pass could not save is named by the change it holds: the settings members that
// differ from the file, the payments neither history.json nor the journal holds, the sites
// connected or removed; a kept text that holds no change is not named.
TEST(DataFileWriting, TheLastPassNamesTheChangeEachUnsavedTextHolds) {
    const auto journal_holds_a = [](const fs::path& d) {
        ASSERT_TRUE(platform::append_line_synced(d / kHistoryJournal, R"({"hash":")" + payment('a', 1).hash + "\"}", 0600));
    };
    const std::vector<Sent> two = {payment('a', 1), payment('b', 2)};
    const struct {
        const char* name;
        const char* blocked;
        std::function<void(const fs::path&)> before;
        std::function<StagedFile(std::shared_ptr<DataFileWriter>, const fs::path&)> stage;
        std::string change;
    } rows[] = {
        {"a setting", "settings.json.tmp", [](const fs::path& d) { ASSERT_TRUE(save_settings(d, default_settings())); },
         [](auto w, const fs::path& d) {
             Settings s = default_settings();
             s.theme = "dark";
             s.idle_lock_min = 15;
             return stage_settings(w, d, s);
         },
         R"(idle_lock_min: 15, theme: "dark")"},
        {"a site connected, one removed", "sites.json.tmp",
         [](const fs::path& d) { ASSERT_TRUE(save_sites(d, {Site{"https://old.example", 1, 2}})); },
         [](auto w, const fs::path& d) { return stage_sites(w, d, {Site{"https://new.example", 3, 4}}); },
         "site https://new.example connected, site https://old.example disconnected"},
        {"a payment's record", "history.journal", [](const fs::path&) {},
         [&](auto w, const fs::path& d) { return stage_sent(w, d, two[1]); },
         "the record of payment " + two[1].hash},
        {"a payment's record that history.json holds", "history.journal",
         [&](const fs::path& d) { ASSERT_TRUE(save_history(d, two)); },
         [&](auto w, const fs::path& d) { return stage_sent(w, d, two[1]); }, ""},
        // The way out reads no further than its time allows, however large the history: here
        // the record lies past the first block, and the time is up.
        {"a payment's record past what the time left reads", "history.journal",
         [&](const fs::path& d) {
             ASSERT_TRUE(save_history(d, two));
             const std::string text = read_file(d / kHistoryFile);
             ASSERT_TRUE(platform::replace_file(d / kHistoryFile, "[" + std::string(std::size_t{3} << 20, ' ') + text.substr(1), 0600));
         },
         [&](auto w, const fs::path& d) { return stage_sent(w, d, two[1]); }, "the record of payment " + two[1].hash},
        // Every payment reaches the journal before a whole history holds it, and a record that
        // does not is kept and named itself: the whole file kept loses nothing, and is not named.
        {"the history, its payments in the journal", "history.json.tmp",
         [&](const fs::path& d) {
             journal_holds_a(d);
             ASSERT_TRUE(platform::append_line_synced(d / kHistoryJournal, R"({"hash":")" + two[1].hash + "\"}", 0600));
         },
         [&](auto w, const fs::path& d) { return stage_history(w, d, two); }, ""},
        {"settings the file already holds", "settings.json.tmp",
         [](const fs::path& d) { ASSERT_TRUE(save_settings(d, default_settings())); },
         [](auto w, const fs::path& d) { return stage_settings(w, d, default_settings()); }, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        row.before(dir.path());
        auto writer = std::make_shared<DataFileWriter>();
        fs::create_directory(dir.path() / row.blocked);
        std::vector<SaveFailure> left;
        logged([&] {
            (void)write_staged(row.stage(writer, dir.path()));
            left = writer->write_kept_last(std::chrono::steady_clock::now());
        });
        if (row.change.empty()) {
            EXPECT_TRUE(left.empty());
            continue;
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].change, row.change);
    }
}

// What is kept never stands in for a newer state: a newer text of the same file takes the kept
// one's place, a newer text written drops it, and a payment record that history.json took in is
// not appended again. watch.json is not kept: its failure is the route's answer.
TEST(DataFileWriting, AKeptTextGivesWayToNewerOnes) {
    TempDir dir;
    auto writer = std::make_shared<DataFileWriter>();
    const fs::path temp = dir.path() / "settings.json.tmp";
    Settings s = default_settings();
    s.theme = "dark";
    fs::create_directory(temp);
    const StagedFile dark = stage_settings(writer, dir.path(), s);
    s.theme = "light";
    const StagedFile light = stage_settings(writer, dir.path(), s);
    EXPECT_FALSE(write_staged(light));
    EXPECT_FALSE(write_staged(dark));  // older than the one kept: dropped
    fs::remove(temp);
    EXPECT_TRUE(writer->write_kept());
    EXPECT_EQ(read_settings(dir.path()).theme, "light");
    EXPECT_FALSE(writer->failure());

    fs::create_directory(temp);
    s.theme = "dark";
    EXPECT_FALSE(write_staged(stage_settings(writer, dir.path(), s)));
    fs::remove(temp);
    s.theme = "system";
    ASSERT_TRUE(write_staged(stage_settings(writer, dir.path(), s)));
    EXPECT_FALSE(writer->failure());
    EXPECT_EQ(read_settings(dir.path()).theme, "system");

    // A record the journal refused waits for history.json, which the fold then writes.
    fs::create_directory(journal(dir));
    std::vector<Sent> history = {payment('a', 1)};
    EXPECT_FALSE(write_staged(stage_sent(writer, dir.path(), history.back())));
    EXPECT_TRUE(writer->journal_pending());
    EXPECT_EQ(writer->failure()->file, "history.journal");
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)));
    EXPECT_FALSE(writer->failure());
    EXPECT_FALSE(writer->journal_pending());
    EXPECT_TRUE(fs::is_directory(journal(dir)));  // never appended to
    fs::remove(journal(dir));
    EXPECT_EQ(hashes(read_history(dir.path())), std::vector<std::string>{"0xa"});

    const fs::path watch_temp = dir.path() / "watch.json.tmp";
    fs::create_directory(watch_temp);
    EXPECT_FALSE(write_staged(stage_watch_file(writer, dir.path(), WatchFile{true, addr(kAddr), 1})));
    EXPECT_FALSE(writer->failure());
    fs::remove(watch_temp);
    EXPECT_TRUE(writer->write_kept());
    EXPECT_FALSE(fs::exists(dir.path() / "watch.json"));
}

#ifndef _WIN32
// The payment the page was told was sent outlives a kill right after its record was written.
TEST(DataFileWriting, ARecordWrittenOutlivesAKill) {
    TempDir dir;
    ASSERT_TRUE(save_history(dir.path(), {payment('a', 1)}));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto writer = std::make_shared<DataFileWriter>();
        const bool written = write_staged(stage_sent(writer, dir.path(), payment('b', 2))).has_value();
        const char answer = written ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = ::write(ready[1], &answer, 1);
        // The answer is out; the engine dies before anything else is written.
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(hashes(read_history(dir.path())), (std::vector<std::string>{"0xa", "0xb"}));
}
#endif

// A signed transaction's bytes of `size` bytes (any bytes: only their hash is checked) and the
// open payment they are.
Sent open_with_bytes(std::size_t size, std::uint64_t n) {
    std::string raw = "0x02";
    const std::string tail = std::to_string(n);
    raw += std::string(2 * (size - 1) - tail.size(), 'a') + tail;
    Sent s = payment('0', n);
    s.raw = raw;
    s.hash = hex_encode(keccak256(hex_decode(raw).value()));
    s.from = addr(kAddr);
    s.nonce = n;
    return s;
}

std::vector<std::string> signed_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(kSignedBytesPrefix)) out.push_back(name.substr(kSignedBytesPrefix.size()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path bytes_file(const TempDir& dir, const Sent& s) { return dir / (std::string(kSignedBytesPrefix) + s.hash); }

// The signed bytes of an open payment live in a file of their own, never in the history's
// records: a history written with them in its records still reads them and loses them at its
// first save; a file whose bytes do not hash to the payment is not taken; the file goes once the
// payment is final, and one taken back keeps it for as long as history.json keeps the payment.
TEST(DataFileWriting, SignedBytesStayOutOfTheHistory) {
    TempDir dir;
    const Sent a = open_with_bytes(200, 1), b = open_with_bytes(200, 2), c = open_with_bytes(200, 3);
    // As an earlier wallet wrote it: the bytes among the members.
    json::Value old = json::Value::array();
    for (const Sent& s : {a, b}) {
        old.push_back(json::Value{{"hash", s.hash}, {"to", kAddr}, {"value", "0x" + std::to_string(s.nonce)}, {"sent_unix", 1700000000},
                                  {"sentences", s.sentences}, {"from", kAddr}, {"nonce", s.nonce}, {"raw", s.raw}});
    }
    write_file(dir / "history.json", json::write_pretty(old));
    std::vector<Sent> history = read_history(dir.path());
    ASSERT_EQ(history, (std::vector<Sent>{a, b}));

    auto writer = std::make_shared<DataFileWriter>();
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)).has_value());
    EXPECT_EQ(read_file(dir / "history.json").find("\"raw\""), std::string::npos);
    EXPECT_EQ(signed_files(dir.path()), (std::vector<std::string>{std::min(a.hash, b.hash), std::max(a.hash, b.hash)}));
    EXPECT_EQ(read_history(dir.path()), history);

    // One sent through the journal, its bytes with its record until the next whole history;
    // then a is final.
    history.push_back(c);
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), c)).has_value());
    EXPECT_EQ(read_history(dir.path()), history);
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)).has_value());
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)).has_value());
    EXPECT_EQ(read_file(journal(dir)), "");
    EXPECT_EQ(signed_files(dir.path()).size(), 3u);
    EXPECT_EQ(read_history(dir.path()), history);
    history[0].state = PaymentState::included;
    history[0].block = 9;
    history[0].raw.clear();
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), history[0])).has_value());
    EXPECT_FALSE(fs::exists(bytes_file(dir, a)));
    EXPECT_EQ(read_history(dir.path()), history);

    // Bytes that are not the payment's are not sent again.
    write_file(bytes_file(dir, b), c.raw);
    EXPECT_EQ(read_history(dir.path())[1].raw, "");
    write_file(bytes_file(dir, b), b.raw);

    // b taken back: its line says so, with its bytes, which stay in their file while the wallet
    // looks for it (should the node show it, it comes back with them); read back apart from the
    // history.
    Sent back = history[1];
    back.state = PaymentState::taken_back;
    ++back.revision;
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), back)).has_value());
    history.erase(history.begin() + 1);
    const std::vector<std::string> b_and_c = {std::min(b.hash, c.hash), std::max(b.hash, c.hash)};
    EXPECT_EQ(signed_files(dir.path()), b_and_c);
    std::vector<Sent> taken_back;
    EXPECT_EQ(read_history(dir.path(), nullptr, &taken_back), history);
    EXPECT_EQ(taken_back, std::vector<Sent>{back});

    // A final payment's file left by a crash goes at the next start, and so does one nothing read
    // follows.
    write_file(bytes_file(dir, a), a.raw);
    remove_unfollowed_bytes(dir.path(), SentList(read_history(dir.path())));
    EXPECT_EQ(signed_files(dir.path()), std::vector<std::string>{c.hash});

    // history.json holds it with its mark, its bytes in their file; once a whole history.json no
    // longer holds it, they go.
    std::vector<Sent> with_back = history;
    with_back.push_back(back);
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), with_back)).has_value());
    const std::string text = read_file(dir / "history.json");
    EXPECT_EQ(text.find("\"raw\""), std::string::npos);
    EXPECT_NE(text.find("\"taken_back\": true"), std::string::npos) << text;
    EXPECT_EQ(signed_files(dir.path()), b_and_c);
    taken_back.clear();
    EXPECT_EQ(read_history(dir.path(), nullptr, &taken_back), history);
    EXPECT_EQ(taken_back, std::vector<Sent>{back});
    ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)).has_value());
    EXPECT_EQ(signed_files(dir.path()), std::vector<std::string>{c.hash});
    EXPECT_EQ(read_history(dir.path()), history);
}

// Whatever the history grows to, it reads back whole after a restart: 100,000 payments (far past
// what a reader once took), and 75 open website payments whose signed transactions are near the
// largest nodes take.
TEST(DataFileWriting, LargeHistoriesReadBackWhole) {
    struct Case {
        std::string name;
        std::size_t count;
        std::size_t bytes;  // 0: payments that are final, without bytes
    };
    const std::vector<Case> cases = {
        {"100,000 payments", 100000, 0},
        {"75 large website payments", 75, 120 * 1024},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto writer = std::make_shared<DataFileWriter>();
        std::vector<Sent> history;
        history.reserve(c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            Sent s = c.bytes ? open_with_bytes(c.bytes, i) : payment('0', i);
            if (!c.bytes) {
                const std::string n = std::to_string(i);
                s.hash = "0x" + std::string(64 - n.size(), 'b') + n;
            }
            history.push_back(std::move(s));
            // The large ones come one by one through the journal, as they are sent: the journal
            // holds their bytes until the whole history takes them in.
            if (c.bytes) {
                ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), history.back())).has_value()) << c.name;
            }
        }
        ASSERT_TRUE(write_staged(stage_history(writer, dir.path(), history)).has_value()) << c.name;
        const std::vector<Sent> back = read_history(dir.path());
        ASSERT_EQ(back.size(), history.size()) << c.name;
        EXPECT_TRUE(back == history) << c.name;
    }
}

// A text the reader would not take back is never written: it is refused with words, and the file
// stays as it was.
TEST(DataFileWriting, NothingIsWrittenPastWhatIsReadBack) {
    TempDir dir;
    Settings settings = default_settings();
    settings.theme = "dark";
    ASSERT_TRUE(save_settings(dir.path(), settings).has_value());
    settings.tokens.push_back(json::Value(std::string(kMostFileBytes, 'x')));
    const Status too_large = save_settings(dir.path(), settings);
    ASSERT_FALSE(too_large.has_value());
    EXPECT_NE(format_error(too_large.error()).find("the wallet reads back"), std::string::npos)
        << format_error(too_large.error());
    EXPECT_EQ(read_settings(dir.path()).theme, "dark");
    EXPECT_TRUE(read_settings(dir.path()).tokens.empty());
}

}  // namespace
}  // namespace orv::engine
