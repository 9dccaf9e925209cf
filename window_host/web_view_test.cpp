#include "window_host/web_address.hpp"

#include <gtest/gtest.h>

#include "window_host/host_test_fixture.hpp"

namespace orv::host {
namespace {

using namespace test;
using K = AddressKind;

TEST(WebAddress, TheOpenFileLiesBesideTheSealedFile) {
    const std::pair<std::string, std::string> cases[] = {
        {"/home/u/.local/share/orvane/biometric.json", "file:///home/u/.local/share/orvane/open.html"},
        {"C:\\Users\\u\\orvane\\biometric.json", "file:///C:/Users/u/orvane/open.html"},
        {"biometric.json", ""},
        {"/biometric.json", ""},
        {"", ""},
    };
    for (const auto& [sealed, address] : cases) EXPECT_EQ(open_file_address(sealed), address) << sealed;
}

TEST(WebAddress, OnlyTheEnginesPageFolderIsThePage) {
    const std::string other_token = "http://127.0.0.1:5000/t/ffffffffffffffffffffffffffffffff/";
    struct Case {
        std::string uri;
        AddressKind kind;
    } cases[] = {
        // The page itself, with its query, fragment and paths inside its folder.
        {page_url, K::engine_page},
        {page_url + "?host=windows", K::engine_page},
        {page_url + "?host=windows#send", K::engine_page},
        {page_url + "app.js", K::engine_page},
        {page_url + "a/b/c.css", K::engine_page},
        {page_url + "?next=../../x", K::engine_page},
        {page_url + "a%2Fb", K::engine_page},
        {page_url + "..a/b.", K::engine_page},
        // Out of the folder, plainly or encoded: other http addresses.
        {page_url + "..", K::web},
        {page_url + "../x", K::web},
        {page_url + "./x", K::web},
        {page_url + "a/../../x", K::web},
        {page_url + "%2e%2e/x", K::web},
        {page_url + "%2E./x", K::web},
        {page_url + ".%2e%2fx", K::web},
        {page_url + "..\\x", K::web},
        {page_url + "a%5c..%5cx", K::web},
        {page_url + "a\\b", K::web},
        {origin, K::web},
        {origin + "/", K::web},
        {origin + "/t/" + token, K::web},
        {other_token, K::web},
        // Other ports and hosts that only look like the engine's.
        {"http://127.0.0.1:5001/t/" + token + "/", K::web},
        {"http://127.0.0.1:50000/t/" + token + "/", K::web},
        {"http://127.0.0.1/t/" + token + "/", K::web},
        {"http://127.0.0.1:05000/t/" + token + "/", K::web},
        {"http://127.0.0.1.:5000/t/" + token + "/", K::web},
        {"http://127.0.0.1.evil.com:5000/t/" + token + "/", K::web},
        {"http://127.0.0.1.evil.com/t/" + token + "/", K::web},
        {"http://127.0.0.1:5000@evil.com/t/" + token + "/", K::web},
        {"http://127.0.0.1:1@evil", K::web},
        {"http://user@127.0.0.1:5000/t/" + token + "/", K::web},
        {"http://127.0.0.2:5000/t/" + token + "/", K::web},
        {"http://localhost:5000/t/" + token + "/", K::web},
        {"http://[::1]:5000/t/" + token + "/", K::web},
        {"http://evil.com/?" + page_url, K::web},
        {"https://127.0.0.1:5000/t/" + token + "/", K::web},
        {"HTTP://127.0.0.1:5000/t/" + token + "/", K::web},
        // Outside hosts.
        {"https://example.com/", K::web},
        {"http://example.com", K::web},
        {"HTTPS://Example.com/a?b#c", K::web},
        // Other schemes and text that is no clean address.
        {"file:///etc/passwd", K::other},
        {"file://127.0.0.1/t/" + token + "/", K::other},
        {"data:text/html,<b>127.0.0.1</b>", K::other},
        {"javascript:alert(1)//http://127.0.0.1:5000/", K::other},
        {"JavaScript:alert(1)", K::other},
        {"about:blank", K::other},
        {"blob:" + origin + "/0b9d6a4e", K::other},
        {"view-source:" + page_url, K::other},
        {"ws://127.0.0.1:5000/t/" + token + "/", K::other},
        {"ftp://example.com/", K::other},
        {"mailto:a@example.com", K::other},
        {"http:example.com", K::other},
        {"http:/example.com", K::other},
        {"http:///x", K::other},
        {"http:\\\\example.com\\", K::other},
        {"https", K::other},
        {"", K::other},
        {" " + page_url, K::other},
        {page_url + "\n", K::other},
        {"http://exa mple.com/", K::other},
        {"ht\ttp://example.com/", K::other},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_address(c.uri, page_url), c.kind) << c.uri;
    // Before the engine has named its page, nothing is the page.
    EXPECT_EQ(classify_address(page_url, ""), K::web);
    EXPECT_EQ(classify_address(page_url, "http://127.0.0.1:5000/"), K::web);
}

TEST(WebView, NavigationsStayOnThePageAndOutsideAddressesGoToTheBrowser) {
    struct Case {
        std::optional<std::string> uri;
        bool allowed;
        bool to_browser;
    } cases[] = {
        {page_url + "?host=windows", true, false},
        {page_url + "#history", true, false},
        {std::string("https://example.com/docs"), false, true},
        {"http://127.0.0.1.evil.com:5000/t/" + token + "/", false, true},
        {"http://127.0.0.1:5001/t/" + token + "/", false, true},
        {"http://evil.com/?u=127.0.0.1", false, true},
        {page_url + "%2e%2e/%2e%2e/", false, true},
        {std::string("file:///etc/passwd"), false, false},
        {std::string("data:text/html,x"), false, false},
        {std::string("javascript:alert(1)"), false, false},
        {std::string("about:blank"), false, false},
        {"blob:" + origin + "/x", false, false},
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        ReadyHost h;
        EXPECT_EQ(h.core.on_navigation_starting(c.uri), c.allowed) << c.uri.value_or("(none)");
        std::vector<std::string> opened;
        if (c.to_browser) opened.push_back("browser: " + *c.uri);
        EXPECT_EQ(h.os.log, opened) << c.uri.value_or("(none)");
    }
}

TEST(WebView, NothingLoadsBeforeThePageIsKnown) {
    testing::FakeHostPlatform os;
    os.webview_request_ok = true;
    HostCore core(os);
    core.start_up();
    core.on_webview_controller(true);
    EXPECT_FALSE(core.on_navigation_starting(page_url + "?host=windows"));
    EXPECT_FALSE(core.on_navigation_starting(std::string("about:blank")));
    EXPECT_FALSE(os.logged("navigate: " + page_url + "?host=windows"));
}

TEST(WebView, NewWindowsOpenOnlyWebAddressesInTheBrowser) {
    struct Case {
        std::optional<std::string> uri;
        bool to_browser;
    } cases[] = {
        {std::string("https://example.com/"), true},
        {std::string("HTTP://example.com/a b"), false},
        {std::string("http://example.com/a?b=c&d=\"e\""), true},
        {page_url, true},
        {std::string("file:///C:/Windows/System32/calc.exe"), false},
        {std::string("javascript:alert(1)"), false},
        {std::string("data:text/html,x"), false},
        {std::string("ms-settings:privacy"), false},
        {std::string("about:blank"), false},
        {std::string(""), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ReadyHost h;
        h.core.on_new_window(c.uri);
        std::vector<std::string> opened;
        if (c.to_browser) opened.push_back("browser: " + *c.uri);
        EXPECT_EQ(h.os.log, opened) << c.uri.value_or("(none)");
    }
}

TEST(WebView, MessagesAreTakenOnlyFromTheEnginesPage) {
    const std::string text = R"({"id":1,"op":"status"})";
    struct Case {
        std::optional<std::string> source;
        std::optional<std::string> text;
        bool taken;
    } cases[] = {
        {page_url + "?host=windows", text, true},
        {page_url, text, true},
        {origin, text, true},
        {origin + "/", text, false},
        {std::string("http://127.0.0.1:5001"), text, false},
        {std::string("http://127.0.0.1:50000"), text, false},
        {"http://127.0.0.1:5001/t/" + token + "/", text, false},
        {"http://127.0.0.1:5000.evil.com/t/" + token + "/", text, false},
        {"https://127.0.0.1:5000/t/" + token + "/", text, false},
        {std::string("http://evil.com/?127.0.0.1:5000"), text, false},
        {page_url + "../", text, false},
        {std::string("null"), text, false},
        {std::string("file:///tmp/page.html"), text, false},
        {std::nullopt, text, false},
        {page_url, std::nullopt, false},  // the page posted something other than a string
    };
    for (const auto& c : cases) {
        ReadyHost h;
        h.core.on_web_message(c.source, c.text);
        std::size_t workers = c.taken ? 1 : 0;
        EXPECT_EQ(h.os.queued_workers(), workers) << c.source.value_or("(none)");
        auto apartments = c.taken ? std::vector{platform::Apartment::multithreaded} : std::vector<platform::Apartment>{};
        EXPECT_EQ(h.os.worker_apartments, apartments);
    }
    testing::FakeHostPlatform os;
    HostCore core(os);
    core.on_web_message(page_url, text);  // no page address known yet
    EXPECT_EQ(os.queued_workers(), 0u);
}

TEST(WebView, RepliesReachThePageOnlyThroughAWebView) {
    ReadyHost h;
    h.core.post_page_reply(R"({"id":3,"ok":true,"code":"","message":""})");
    EXPECT_TRUE(h.os.log.empty());  // nothing happens until the user-interface thread takes it
    h.os.deliver(h.core);
    EXPECT_EQ(h.os.log, std::vector<std::string>{R"(post json: {"id":3,"ok":true,"code":"","message":""})"});

    testing::FakeHostPlatform os;
    HostCore core(os);
    core.post_page_reply("{\"id\":1}");
    os.deliver(core);
    EXPECT_TRUE(os.log.empty());
}

// The start without a working web view, with the engine's lines fed by hand.
struct NoWebView {
    testing::FakeHostPlatform os;  // creating the web view fails at once
    HostCore core{os};
    NoWebView() {
        core.start_up();
        os.log.clear();
    }
    int opened() { return static_cast<int>(std::count(os.log.begin(), os.log.end(), "browser: " + page_file)); }
    // The engine names its page, then its data folder; the browser can be opened only after both.
    void engine_lines() {
        core.on_posted({platform::PostedKind::engine_line, engine_line});
        core.on_posted({platform::PostedKind::engine_line, host_line});
    }
    bool ballooned() {
        return std::any_of(os.log.begin(), os.log.end(), [](const auto& e) { return e.starts_with("balloon:"); });
    }
};

TEST(BrowserFallback, ClosingBeforeTheAddressDoesNotStopThePage) {
    NoWebView h;
    h.core.on_close();  // the window goes to the tray before the engine has named its page
    EXPECT_TRUE(h.ballooned());
    h.core.on_posted({platform::PostedKind::engine_line, engine_line});
    EXPECT_EQ(h.opened(), 0);  // the page's address alone is never handed to the browser
    h.core.on_posted({platform::PostedKind::engine_line, host_line});
    EXPECT_EQ(h.opened(), 1);
    h.core.on_posted({platform::PostedKind::engine_line, engine_line});
    h.core.on_webview_environment(false);
    EXPECT_EQ(h.opened(), 1);
}

TEST(BrowserFallback, OnceAndNoBalloonAfterIt) {
    NoWebView h;
    h.engine_lines();
    EXPECT_EQ(h.opened(), 1);
    h.core.on_webview_environment(false);
    h.core.on_webview_controller(false);
    h.core.on_posted({platform::PostedKind::engine_line, engine_line});
    EXPECT_EQ(h.opened(), 1);
    h.core.on_close();
    EXPECT_TRUE(h.os.logged("hide"));
    EXPECT_FALSE(h.ballooned());
}

TEST(BrowserFallback, AControllerFailureAfterTheAddressOpensThePage) {
    testing::FakeHostPlatform os;
    os.webview_request_ok = true;
    HostCore core(os);
    core.start_up();
    core.on_posted({platform::PostedKind::engine_line, engine_line});
    core.on_posted({platform::PostedKind::engine_line, host_line});
    EXPECT_FALSE(os.logged("browser: " + page_file));
    core.on_webview_controller(false);
    EXPECT_TRUE(os.logged("browser: " + page_file));
    EXPECT_FALSE(os.logged("browser: " + page_url));
    EXPECT_EQ(core.state().status_text,
              "The app window could not start WebView2. The dashboard opens in your browser.");
}

}  // namespace
}  // namespace orv::host
