// The host's logic over the Win32 backend, under wine: its engine client through WinHTTP to the
// stub engine, the sealed file through DPAPI on disk, the engine's output read into lines on
// the user-interface thread, and the page opened in the browser when the window has no web view.
#include <gtest/gtest.h>

#include <shlwapi.h>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/host_platform_win32.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"
#include "testing/watched_events.hpp"
#include "testing/win32_support.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/host_core.hpp"
#include "window_host/sealed_file.hpp"

namespace orv::host {
namespace {

using orv::testing::read_text;
using orv::testing::TempFolder;
using orv::testing::wait_until;
using platform::PostedEvent;
using platform::PostedKind;
using platform::Win32HostPlatform;

const std::string page_token = "0123456789abcdef0123456789abcdef";
const std::string host_token = "fedcba9876543210fedcba9876543210";

// The stub engine started as the host starts its engine, with its ENGINE line's URL read.
struct Stub {
    TempFolder dir;
    std::string record = dir / "record.txt";
    Win32HostPlatform os{GetModuleHandleW(nullptr)};
    std::shared_ptr<platform::ChildProcess> child;
    std::string url;

    explicit Stub(const char* mode, bool read_url = true) {
        SetEnvironmentVariableW(L"STUB_ENGINE_RECORD", platform::widen(record).c_str());
        SetEnvironmentVariableW(L"STUB_ENGINE_MODE", platform::widen(mode).c_str());
        child = orv::testing::start_child_again_once(os, {orv::testing::stub_engine_path(), {}, dir.path()});
        if (!child || !read_url) return;
        auto line = orv::testing::OutputLines(child).line(0);
        if (line.starts_with("ENGINE ")) url = engine_line_url(line.substr(7)).value_or("");
    }
    ~Stub() {
        if (child) orv::testing::stop_child(*child);
    }
    std::string recorded() const { return read_text(record); }
    EngineResponse call(const std::string& method, const std::string& path, const std::string& body = "") {
        return engine_request(os, url, host_token, method, path, body);
    }
};

std::string port_of(const std::string& url) {
    auto from = std::string("http://127.0.0.1:").size();
    return url.substr(from, url.find('/', from) - from);
}

TEST(EngineClientWin32, RequestsCarryTheHostTokenAndAnswersAreRead) {
    Stub stub("normal");
    ASSERT_TRUE(is_engine_page_url(stub.url)) << stub.url;
    const struct {
        std::string method, path, body;
        bool ok;
        std::uint32_t status;
        std::string answer;  // empty: not compared
    } cases[] = {
        {"GET", "api/state", "", true, 200, ""},
        {"POST", "api/lock", "{}", true, 200, R"({"ok":true})"},
        {"POST", "api/refuse", "", false, 200, R"({"ok": false,"why":"no"})"},
        {"POST", "api/fail", "", false, 400, R"({"error":"refused: the host's token is needed"})"},
        {"GET", "api/chunked", "", true, 200, R"({"a":12})"},
        {"GET", "api/biometric/challenge?nonce=abc", "", false, 400, R"({"error":"unknown route"})"},
    };
    for (const auto& c : cases) {
        auto r = stub.call(c.method, c.path, c.body);
        EXPECT_EQ(r.ok, c.ok) << c.path;
        EXPECT_EQ(r.status, c.status) << c.path;
        if (!c.answer.empty()) {
            EXPECT_EQ(r.body, c.answer) << c.path;
        }
    }
    auto rec = stub.recorded();
    // The header lines the host adds, exactly and last, on every request, GET and POST alike.
    const std::string added = "\r\nX-Orvane-Host: " + host_token + "\r\nContent-Type: application/json\r\n\r\n";
    std::size_t with_token = 0;
    for (auto at = rec.find(added); at != std::string::npos; at = rec.find(added, at + 1)) ++with_token;
    EXPECT_EQ(with_token, std::size(cases)) << rec;
    EXPECT_NE(rec.find("request\nGET /t/" + page_token + "/api/state HTTP/1.1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("request\nPOST /t/" + page_token + "/api/lock HTTP/1.1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\r\nUser-Agent: OrvaneHost/1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\r\nHost: 127.0.0.1:" + port_of(stub.url) + "\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\r\nContent-Length: 2\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find(added + "{}\nend\n"), std::string::npos) << rec;
    // An empty POST sends no body bytes.
    EXPECT_NE(rec.find("\r\nContent-Length: 0\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find(added + "\nend\nrequest\nPOST /t/" + page_token + "/api/fail "), std::string::npos) << rec;
    EXPECT_NE(rec.find("GET /t/" + page_token + "/api/biometric/challenge?nonce=abc HTTP/1.1\r\n"), std::string::npos);
}

TEST(EngineClientWin32, UrlsOverTheLimitsAndAGoneEngineFailWithTheClientsBodies) {
    Stub stub("normal");
    ASSERT_TRUE(is_engine_page_url(stub.url)) << stub.url;
    const std::string base = stub.url;
    const std::string long_host = "http://" + std::string(64, 'h') + ":1/t/x/";
    // The path with its query may have 1023 characters, not 1024.
    const std::string prefix = "/t/" + page_token + "/";
    const std::string fits = "api/x?" + std::string(1023 - prefix.size() - 6, 'q');
    auto at_limit = stub.call("GET", fits);
    EXPECT_EQ(at_limit.status, 400u);
    auto over = stub.call("GET", fits + "q");
    EXPECT_EQ(over.status, 0u);
    EXPECT_EQ(over.body, R"({"error":"bad engine url"})");
    auto host = engine_request(stub.os, long_host, host_token, "GET", "api/state", "");
    EXPECT_EQ(host.body, R"({"error":"bad engine url"})");
    auto before_host_line = engine_request(stub.os, "", "", "GET", "api/state", "");
    EXPECT_EQ(before_host_line.body, R"({"error":"bad engine url"})");
    EXPECT_NE(stub.recorded().find("?" + std::string(1023 - prefix.size() - 6, 'q') + " HTTP/1.1\r\n"), std::string::npos);

    stub.child->close_input();
    ASSERT_TRUE(wait_until([&] { return stub.child->exit_code().has_value(); }));
    auto gone = stub.call("GET", "api/state");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.status, 0u);
    EXPECT_EQ(gone.body, R"({"error":"no answer from the engine"})");
}

TEST(SealedFileWin32, WrittenAndReadBackThroughDpapiInItsOneLineForm) {
    TempFolder dir;
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    HostCore core(os);
    // The engine names a Windows path in its HOST line, its backslashes escaped as JSON does.
    const std::string path = dir / "data\\biometric.json";
    std::string escaped;
    for (char c : path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    core.configure_hello(R"({"biometric_file":")" + escaped + R"(","token":")" + host_token + R"("})",
                         "http://127.0.0.1:1/t/" + page_token + "/");
    ASSERT_EQ(core.config().sealed_file_path, path);

    SealedFile file;
    file.product = core.config().product_title;
    file.created = os.tick_ms() / 1000;
    ASSERT_TRUE(seal_secret(core, "orvane-biometric-marker-v1", file.box));
    ASSERT_TRUE(write_sealed_file(core, sealed_file_text(file)));

    std::string content;
    ASSERT_TRUE(read_whole_file(core, content));
    EXPECT_EQ(content, read_text(path));
    EXPECT_TRUE(std::regex_match(content, std::regex(R"(\{"version":1,"kind":"hello","product":"Orvane Wallet",)"
                                                     R"("created":[0-9]+,"box":"[A-Za-z0-9+/]+=*"\})")))
        << content;
    auto box_at = content.find("\"box\":\"") + 7;
    std::string box = content.substr(box_at, content.rfind('"') - box_at);
    std::string secret;
    ASSERT_TRUE(unseal_secret(core, box, secret));
    EXPECT_EQ(secret, "orvane-biometric-marker-v1");
    EXPECT_FALSE(unseal_secret(core, box + "\r\n", secret));  // strict: no line break
}

TEST(EngineOutputWin32, ReadIntoLinesOnTheUserInterfaceThread) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    Stub stub("framing", false);
    ASSERT_TRUE(stub.child);
    HostCore core(stub.os);
    stub.os.create_main_window("Orvane Wallet", 300, 200);
    core.read_engine_output(stub.child);
    std::vector<std::string> lines;
    orv::testing::WatchedEvents watch(core, [&](const PostedEvent& e) {
        if (e.kind == PostedKind::engine_line) lines.push_back(e.text);
        if (e.kind == PostedKind::engine_ended) stub.os.end_event_loop();
    });
    auto watchdog = orv::testing::event_loop_watchdog(20000);
    stub.os.run_event_loop(watch);
    *watchdog = true;
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "two", "", "ENGINEx"}));
    stub.os.destroy_window();
}

// ShellExecuteW's arguments, as the shell would have been given them.
struct ShellCall {
    bool owner = false;
    std::wstring verb, file;
    bool parameters = false, folder = false;
    INT show = 0;
};
std::mutex shell_calls_mutex;
std::vector<ShellCall> shell_calls;

HINSTANCE WINAPI record_shell_call(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder, INT show) {
    std::lock_guard lock(shell_calls_mutex);
    shell_calls.push_back({owner != nullptr, verb ? verb : L"", file ? file : L"", parameters != nullptr,
                           folder != nullptr, show});
    return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));  // above 32: done
}

std::vector<ShellCall> recorded_shell_calls() {
    std::lock_guard lock(shell_calls_mutex);
    return shell_calls;
}

void drop_quit_request() {
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

// Variables set for the test's children and put back at its end.
class ChildVariables {
public:
    void set(const std::wstring& name, const std::optional<std::string>& value) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(name.c_str(), old, 32768);
        saved_.emplace_back(name, n > 0 ? std::optional<std::wstring>(std::wstring(old, n)) : std::nullopt);
        SetEnvironmentVariableW(name.c_str(), value ? platform::widen(*value).c_str() : nullptr);
    }
    ~ChildVariables() {
        for (const auto& [name, value] : saved_) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// The real engine started as the host starts it (no data folder named, no HOME, its working folder
// the program's), ended with the test.
struct RealEngine {
    TempFolder dir;
    std::string data = dir / ".orvane-wallet";
    std::shared_ptr<platform::ChildProcess> child;
    std::thread reader;
    ~RealEngine() {
        if (child) orv::testing::stop_child(*child);
        if (reader.joinable()) reader.join();
    }
};

// This build has no web view: the window says that it could not start one (not that a runtime
// should be installed) and the shell opens the engine's private file that leads to the page.
TEST(BrowserFallbackWin32, WithoutAWebViewTheShellOpensThePage) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    ChildVariables variables;
    variables.set(L"HOME", std::nullopt);
    variables.set(L"ORVANE_WALLET_DATA", std::nullopt);
    variables.set(L"ORVANE_WALLET_RPC", orv::testing::unused_loopback_url());
    variables.set(L"ORVANE_WALLET_UPDATE_BASE", "http://127.0.0.1:9/releases");
    RealEngine engine;
    // The host's workers (the state poller) outlive the test as they outlive the loop in the
    // program, so the host and its backend are left to the process's end.
    auto* os = new Win32HostPlatform(GetModuleHandleW(nullptr));
    auto* core = new HostCore(*os);
    os->shell_execute = record_shell_call;
    os->create_main_window("Orvane Wallet", 300, 200);
    ASSERT_TRUE(os->create_webview(std::nullopt));
    engine.child = orv::testing::start_child_again_once(
        *os,
        {orv::testing::utf8_path(orv::testing::engine_program()),
         {"--ui", orv::testing::utf8_path(orv::testing::source_path("ui")), "--signer",
          orv::testing::utf8_path(orv::testing::signer_program()), "--exit-with-parent"},
         engine.dir.path()});
    ASSERT_TRUE(engine.child);
    engine.reader = std::thread([core, child = engine.child] { core->read_engine_output(child); });
    orv::testing::WatchedEvents watch(*core, [&](const PostedEvent& e) {
        if (!recorded_shell_calls().empty() || e.kind == PostedKind::engine_ended) os->end_event_loop();
    });
    drop_quit_request();  // an earlier test's window, destroyed, asked this thread's loop to end
    auto watchdog = orv::testing::event_loop_watchdog(60000);
    os->run_event_loop(watch);
    *watchdog = true;
    os->destroy_window();
    drop_quit_request();

    EXPECT_EQ(core->state().status_text,
              "The app window could not start WebView2. The dashboard opens in your browser.");
    const auto calls = recorded_shell_calls();
    ASSERT_EQ(calls.size(), 1u) << "the page was not opened; engine lines ended or the loop timed out";
    const ShellCall& call = calls[0];
    EXPECT_FALSE(call.owner);
    EXPECT_EQ(call.verb, L"open");
    EXPECT_FALSE(call.parameters);
    EXPECT_FALSE(call.folder);
    EXPECT_EQ(call.show, SW_SHOWNORMAL);
    std::string folder = engine.data;
    for (char& c : folder) c = c == '\\' ? '/' : c;
    EXPECT_EQ(platform::narrow(call.file), "file:///" + folder + "/open.html");
    // The shell's own reading of that address names the engine's file, which leads to the page;
    // the page's address, with its token, is in no argument.
    wchar_t path[MAX_PATH * 4] = {};
    DWORD length = static_cast<DWORD>(std::size(path));
    ASSERT_EQ(PathCreateFromUrlW(call.file.c_str(), path, &length, 0), S_OK);
    EXPECT_EQ(platform::narrow(path), engine.data + "\\open.html");
    const std::string page = core->state().engine_url;
    ASSERT_TRUE(is_engine_page_url(page)) << page;
    EXPECT_NE(read_text(platform::narrow(path)).find("url=" + page + "\""), std::string::npos);
    EXPECT_EQ(platform::narrow(call.file).find(page), std::string::npos);
}

}  // namespace
}  // namespace orv::host
