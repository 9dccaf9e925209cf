// The real programs together under wine, laid out as the package is: "Orvane Wallet.exe" starts
// orvane-wallet-engine.exe beside it, which starts orvane-signer.exe and serves the page from the
// `ui` folder on loopback; a wallet is imported through the page's API, its balance read from the
// development node, a payment quoted, sent and found on the node, and Quit ends them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "testing/dev_node.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"
#include "testing/win32_support.hpp"

namespace orv::host {
namespace {

using orv::testing::program_folder;
using orv::testing::TempFolder;
using orv::testing::wait_until;
using orv::testing::wide_path;
using platform::widen;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

namespace fs = std::filesystem;

// The package's folder: the programs built beside the tests (the engine and signer in their build
// folders) and the page from the source tree.
struct PackageFolder {
    TempFolder dir;
    std::string app = dir / "Orvane Wallet";
    PackageFolder() {
        const fs::path build = fs::path(wide_path(program_folder()));
        const fs::path to = wide_path(app);
        fs::create_directories(to / "ui");
        for (const auto& [from, name] : std::vector<std::pair<fs::path, const wchar_t*>>{
                 {build / L"Orvane Wallet.exe", L"Orvane Wallet.exe"},
                 {build / L"engine" / L"orvane-wallet-engine.exe", L"orvane-wallet-engine.exe"},
                 {build / L"signer" / L"orvane-signer.exe", L"orvane-signer.exe"}})
            fs::copy_file(from, to / name);
        fs::copy(orv::testing::source_path("ui"), to / "ui", fs::copy_options::recursive);
    }
};

// The environment a user's start gives the programs, with the test's node and light key
// derivation: no HOME (as on Windows), so the data folder is the one inside the program's folder.
class Environment {
public:
    explicit Environment(const std::string& node_url, const std::string& url_file) {
        set(L"HOME", std::nullopt);
        set(L"ORVANE_WALLET_DATA", std::nullopt);
        set(L"ORVANE_WALLET_RPC", node_url);
        set(L"ORVANE_SIGNER_LIGHT_KDF", "1");
        set(L"ORVANE_WALLET_URL_FILE", url_file);
        set(L"ORVANE_WALLET_UPDATE_BASE", "http://127.0.0.1:9/releases");
    }
    ~Environment() {
        for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    void set(const std::wstring& name, const std::optional<std::string>& value) {
        wchar_t buf[32768];
        const DWORD n = GetEnvironmentVariableW(name.c_str(), buf, 32768);
        saved_.emplace_back(name, n > 0 ? std::optional<std::wstring>(std::wstring(buf, n)) : std::nullopt);
        SetEnvironmentVariableW(name.c_str(), value ? widen(*value).c_str() : nullptr);
    }
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

struct Running {
    HANDLE process = nullptr;
    ~Running() {
        if (!process) return;
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 9);
        CloseHandle(process);
    }
};

Running start_program(const std::string& program) {
    std::wstring line = L"\"" + widen(program) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Running r;
    // Wine's CreateProcessW now and then answers ERROR_INTERNAL_ERROR for a start that goes through
    // when asked again (testing/start_again.hpp).
    BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (!started && GetLastError() == ERROR_INTERNAL_ERROR)
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    if (started) {
        CloseHandle(pi.hThread);
        r.process = pi.hProcess;
    }
    return r;
}

// The engine's page, as its URL file names it.
struct Page {
    DWORD pid = 0;  // the engine's process
    std::uint16_t port = 0;
    std::string prefix;  // "/t/{token}/"
    testing::HttpAnswer ask(const std::string& method, const std::string& path, const json::Value& body = {}) const {
        return testing::http_request(port, method, prefix + path, body.is_null() ? std::string() : body.dump(),
                                     {{"Content-Type", "application/json"}});
    }
    json::Value post(const std::string& path, const json::Value& body) const {
        const auto a = ask("POST", path, body);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return json::parse(a.body).value_or(json::Value());
    }
    json::Value state() const { return json::parse(ask("GET", "api/state").body).value_or(json::Value()); }
};

std::optional<Page> page_from(const std::string& url_file) {
    auto object = json::parse(orv::testing::read_text(url_file));
    if (!object || !object->contains("url")) return std::nullopt;
    const std::string url = (*object)["url"].get<std::string>();  // http://127.0.0.1:PORT/t/TOKEN/
    const auto colon = url.find(':', 7), slash = url.find('/', 7);
    return Page{(*object).value("pid", DWORD{0}), static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))),
                url.substr(slash)};
}

// The package on the test's node as a user starts it: its folder, the environment set while it
// lives, its data folder and the file its engine names its page in.
struct Package {
    PackageFolder folder;
    std::string url_file = folder.dir / "engine.json";
    std::string data = folder.app + "\\.orvane-wallet";
    Environment env;
    explicit Package(const std::string& node_url) : env(node_url, url_file) {}
    Running start() const { return start_program(folder.app + "\\Orvane Wallet.exe"); }
    // The page of the engine that came up (another than `not_pid`'s); none when none came in time.
    std::optional<Page> page(DWORD not_pid = 0, int wait_ms = 60000) const {
        std::optional<Page> page;
        if (!wait_until([&] { return (page = page_from(url_file)) && page->pid != not_pid; }, wait_ms)) return std::nullopt;
        return page;
    }
};

// Chooses Quit, the tray menu's last item, as a right click on the icon and the keyboard do.
bool quit_from_tray(HWND window) {
    PostMessageW(window, WM_APP + 2, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    if (!wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(menu); })) return false;
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    return true;
}

// A file of the data folder held by a program that shares only reading (a copy, a backup, an
// indexer): the engine's replace of it is refused until it lets go, here `after` from now.
class HeldFile {
public:
    HeldFile(const std::string& path, std::chrono::milliseconds after)
        : handle_(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)),
          after_(after) {}
    ~HeldFile() {
        if (let_go_.joinable()) let_go_.join();
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The time runs from now.
    void start_clock() {
        let_go_ = std::thread([this] {
            std::this_thread::sleep_for(after_);
            CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
        });
    }

private:
    HANDLE handle_;
    std::chrono::milliseconds after_;
    std::thread let_go_;
};

bool process_ended(DWORD pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!p) return true;
    const bool ended = WaitForSingleObject(p, 0) == WAIT_OBJECT_0;
    CloseHandle(p);
    return ended;
}

// Files of the data folder held by another program, each let go `after` the clock starts; empty
// (with the failure recorded) when one could not be held.
std::vector<std::unique_ptr<HeldFile>> hold(const std::string& data, const std::vector<std::string>& names,
                                            std::chrono::milliseconds after) {
    std::vector<std::unique_ptr<HeldFile>> held;
    for (const std::string& name : names) {
        held.push_back(std::make_unique<HeldFile>(data + "\\" + name, after));
        if (!held.back()->held()) {
            ADD_FAILURE() << "could not hold " << name;
            return {};
        }
    }
    return held;
}

// The session ends as Windows ends it, the question then the end: the engine has ended by the
// answer, which comes within Windows' 5 s (with room for a busy machine).
void sign_off(HWND window, DWORD engine) {
    using namespace std::chrono_literals;
    const auto asked = std::chrono::steady_clock::now();
    DWORD_PTR may_end = 0, answered = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &may_end));
    EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answered));
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_TRUE(process_ended(engine)) << "the engine still runs after the session's end was answered";
    EXPECT_LT(took, 5s + 10s);
}

TEST(HostWithEngineWin32, ThePackageImportsAWalletAndSendsAPaymentOnTheNode) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    testing::DevNode node;
    Package package(node.url());
    Running host = package.start();
    ASSERT_TRUE(host.process);
    const std::optional<Page> page = package.page();
    ASSERT_TRUE(page) << "no engine came up";
    // The data folder is the one inside the program's folder, and the page comes from `ui`.
    EXPECT_TRUE(fs::is_directory(wide_path(package.data)));
    const auto index = page->ask("GET", "");
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<!doctype html>"), std::string::npos) << index.body.substr(0, 200);

    page->post("api/import", {{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
    page->post("api/unlock", {{"password", kPassword}});
    // The engine reads the balance at its next refresh.
    std::string before;
    ASSERT_TRUE(wait_until([&] {
        const json::Value s = page->state();
        if (s.value("balance_known", false)) before = s["balance_wei"].get<std::string>();
        return !before.empty();
    }, 30000));
    EXPECT_EQ(before, std::string(testing::dev_balance_wei));

    const json::Value quote = page->post("api/send/quote", {{"to", kRecipient}, {"amount", "1.5"}});
    ASSERT_EQ(quote.value("sendable", false), true) << quote.dump();
    const std::string hash = page->post("api/send", {{"quote_id", quote["quote_id"]}}).value("hash", "");
    ASSERT_EQ(hash.size(), 66u);
    json::Value receipt;
    ASSERT_TRUE(wait_until([&] {
        receipt = node.call("eth_getTransactionReceipt", json::Value::array({hash}));
        return !receipt.is_null();
    }, 20000));
    EXPECT_EQ(receipt["status"], "0x1");
    const json::Value tx = node.call("eth_getTransactionByHash", json::Value::array({hash}));
    EXPECT_EQ(tx["to"], "0x70997970c51812dc3a010c7d01b50e0d17dc79c8");
    EXPECT_EQ(tx["value"], "0x14d1120d7b160000");  // 1.5 coins
    EXPECT_TRUE(wait_until([&] { return page->state()["history"].dump().find(hash) != std::string::npos; }, 20000));

    // Quit from the tray menu ends the engine, its signer and the program.
    HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(quit_from_tray(window));
    EXPECT_EQ(WaitForSingleObject(host.process, 20000), WAIT_OBJECT_0);
    // The engine's port closes with it: a connection is refused.
    EXPECT_TRUE(wait_until([&] {
        try {
            page->ask("GET", "api/state");
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    }, 20000));
}

// A start while the wallet quits (its engine still writing a save that another program held past
// one try) waits for that wallet and its engine to end, then runs: its own engine comes up on the
// same data folder, with the save the quitting engine wrote.
TEST(HostWithEngineWin32, AStartWhileTheWalletQuitsWaitsForItThenRuns) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    testing::DevNode node;
    Package package(node.url());
    Running first = package.start();
    ASSERT_TRUE(first.process);
    const std::optional<Page> page = package.page();
    ASSERT_TRUE(page) << "no engine came up";
    const auto held = hold(package.data, {"settings.json"}, std::chrono::milliseconds(3000));
    ASSERT_FALSE(held.empty());
    EXPECT_NE(page->ask("POST", "api/settings", json::Value{{"theme", "dark"}}).status, 200);

    HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(quit_from_tray(window));
    held[0]->start_clock();
    Sleep(300);
    Running second = package.start();
    ASSERT_TRUE(second.process);

    EXPECT_EQ(WaitForSingleObject(first.process, 60000), WAIT_OBJECT_0);
    const std::optional<Page> next = package.page(page->pid, 90000);
    EXPECT_TRUE(next) << "no wallet runs after the second start";
    EXPECT_EQ(WaitForSingleObject(second.process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the second start ended";
    if (!next) return;
    EXPECT_EQ(next->state()["settings"]["theme"], "dark");

    ASSERT_TRUE(wait_until([&] { return (window = FindWindowW(L"OrvaneWalletWindow", nullptr)) != nullptr; }));
    ASSERT_TRUE(quit_from_tray(window));
    EXPECT_EQ(WaitForSingleObject(second.process, 60000), WAIT_OBJECT_0);
}

// Signing off: Windows asks whether the session may end, then says it ends, and may end the
// program as soon as it answers that. The wallet ends its engine as Quit does, telling it to be
// done within what Windows allows, and answers only once the engine has ended: a save held a
// moment is written, one held past that time is lost and left for the next start to show.
TEST(HostWithEngineWin32, TheSessionsEndEndsTheEngineAndWaitsForItsLastSaves) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::chrono::milliseconds held;
        bool saved;
    } rows[] = {
        {"the file let go 1 s after the question", 1000ms, true},
        {"the file held past what Windows allows", 12000ms, false},
    };
    testing::DevNode node;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Package package(node.url());
        const std::string& data = package.data;
        Running host = package.start();
        ASSERT_TRUE(host.process);
        const std::optional<Page> page = package.page();
        ASSERT_TRUE(page) << "no engine came up";
        const auto held = hold(data, {"settings.json"}, row.held);
        ASSERT_FALSE(held.empty());
        EXPECT_NE(page->ask("POST", "api/settings", json::Value{{"theme", "dark"}}).status, 200);
        HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
        ASSERT_NE(window, nullptr);

        held[0]->start_clock();
        sign_off(window, page->pid);
        EXPECT_EQ(orv::testing::read_text(data + "\\settings.json").find("\"dark\"") != std::string::npos, row.saved);
        EXPECT_EQ(fs::exists(wide_path(data + "\\unsaved.json")), !row.saved);
        EXPECT_EQ(WaitForSingleObject(host.process, 30000), WAIT_OBJECT_0);
    }
}

// A wallet's data folder laid out before its first start: settings, a site connected, a watched
// address, and a payment only the journal holds (folded into history.json at the start).
void lay_out_data(const std::string& data, const std::string& node_url) {
    const fs::path d = wide_path(data);
    fs::create_directories(d);
    const std::string address = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
    orv::testing::write_file(d / L"settings.json",
                             json::Value{{"rpc", node_url}, {"idle_lock_min", 5}, {"theme", "system"}}.dump());
    orv::testing::write_file(d / L"sites.json",
                             R"([{"origin":"https://shop.example","connected_unix":1,"last_seen_unix":1}])");
    orv::testing::write_file(d / L"watch.json",
                             json::Value{{"watch_only", true}, {"address", address}, {"created_unix", 1}}.dump());
    orv::testing::write_file(d / L"history.json", "[]");
    orv::testing::write_file(d / L"history.journal",
                             R"({"hash":"0x)" + std::string(64, 'a') + R"(","to":")" + address +
                                 R"(","value":"0x1","sent_unix":1,"sentences":[],"state":"included","block":1})" + "\n");
}

// Signing off with files held by another program past what Windows allows: however many are
// held, each try of the last writes takes only the time left, and what is still unsaved is named
// in unsaved.json before the engine ends. The history held too is not named: the journal holds
// every payment it has.
TEST(HostWithEngineWin32, TheSessionsEndNamesWhatHeldFilesKeepUnsavedInTime) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::vector<std::string> held;
        std::vector<std::string> named;
    } rows[] = {
        {"two held", {"history.json", "settings.json"}, {"settings.json"}},
        {"five held", {"history.json", "settings.json", "sites.json", "history.journal", "watch.json"},
         {"settings.json", "sites.json"}},
    };
    testing::DevNode node;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Package package(node.url());
        const std::string& data = package.data;
        lay_out_data(data, node.url());
        auto held = hold(data, row.held, 60s);
        ASSERT_FALSE(held.empty());
        Running host = package.start();
        ASSERT_TRUE(host.process);
        const std::optional<Page> page = package.page();
        ASSERT_TRUE(page) << "no engine came up";
        EXPECT_NE(page->ask("POST", "api/settings", json::Value{{"theme", "dark"}}).status, 200);
        const bool sites_held = std::find(row.held.begin(), row.held.end(), "sites.json") != row.held.end();
        if (sites_held) {
            EXPECT_NE(page->ask("POST", "api/bridge/sites/remove", json::Value{{"origin", "https://shop.example"}}).status, 200);
        }
        HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
        ASSERT_NE(window, nullptr);

        sign_off(window, page->pid);
        const auto unsaved = json::parse(orv::testing::read_text(data + "\\unsaved.json"));
        ASSERT_TRUE(unsaved && unsaved->contains("changes")) << "nothing named what was lost";
        std::vector<std::string> named;
        for (const json::Value& c : (*unsaved)["changes"]) named.push_back(c["file"].get<std::string>());
        EXPECT_EQ(named, row.named);
        held.clear();
        EXPECT_EQ(orv::testing::read_text(data + "\\settings.json").find("\"dark\""), std::string::npos);
        EXPECT_EQ(WaitForSingleObject(host.process, 30000), WAIT_OBJECT_0);
    }
}

// A sign-off that Windows cancels after asking: the question is answered at once, and the wallet
// and its engine go on as before.
TEST(HostWithEngineWin32, ACancelledSignOffLeavesTheWalletRunning) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    using namespace std::chrono_literals;
    testing::DevNode node;
    Package package(node.url());
    Running host = package.start();
    ASSERT_TRUE(host.process);
    const std::optional<Page> page = package.page();
    ASSERT_TRUE(page) << "no engine came up";
    HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
    ASSERT_NE(window, nullptr);

    const auto asked = std::chrono::steady_clock::now();
    DWORD_PTR may_end = 0, answered = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &may_end));
    EXPECT_EQ(may_end, static_cast<DWORD_PTR>(TRUE));
    // At once: nothing is waited for before the end is certain (with room for a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK, 30000, &answered));
    Sleep(1500);
    EXPECT_FALSE(process_ended(page->pid)) << "the engine ended with a sign-off that was cancelled";
    EXPECT_EQ(WaitForSingleObject(host.process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the wallet ended";
    EXPECT_EQ(page->ask("GET", "api/state").status, 200);
    EXPECT_EQ(page->ask("POST", "api/settings", json::Value{{"theme", "dark"}}).status, 200);
    EXPECT_EQ(page->state()["settings"]["theme"], "dark");

    ASSERT_TRUE(quit_from_tray(window));
    EXPECT_EQ(WaitForSingleObject(host.process, 60000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace orv::host
