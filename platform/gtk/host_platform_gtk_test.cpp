// The desktop backend on a private Xvfb display: the status text painted on the background, and
// the web view's page calls (chrome.webview), replies delivered as parsed JSON, and the host's
// say over navigations and new windows.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "platform/gtk/host_platform_gtk.hpp"
#include "testing/desktop_session.hpp"
#include "testing/support.hpp"
#include "testing/tray_watcher.hpp"

namespace orv::platform {
namespace {

using orv::testing::DesktopSession;
using Text = std::optional<std::string>;

constexpr int deadline_timer = 99;

// One display for the whole program: GTK opens it once.
DesktopSession* desktop() {
    static orv::testing::TempDir folder;
    static std::optional<DesktopSession> session;
    static bool opened = false;
    if (!session && DesktopSession::available()) {
        session.emplace(folder.path());
        for (const auto& [name, value] : session->environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        set_desktop_environment();  // as the program starts
        int argc = 0;
        char** argv = nullptr;
        opened = gtk_display_present(argc, argv);
    }
    return opened ? &*session : nullptr;
}

// Ends the loop at the deadline, or when the window is destroyed.
struct Events : HostEvents {
    GtkHostPlatform& os;
    bool timed_out = false;
    explicit Events(GtkHostPlatform& o) : os(o) {}
    void on_posted(PostedEvent) override {}
    void on_close() override {}
    void on_destroy() override { os.end_event_loop(); }
    void on_resize() override {}
    void on_paint() override { os.paint_status({}); }
    void on_tray(TrayMouse) override {}
    void on_command(int) override {}
    void on_timer(int id) override {
        if (id != deadline_timer) return;
        timed_out = true;
        os.destroy_window();
    }
    void on_webview_environment(bool) override {}
    void on_webview_controller(bool) override {}
    void on_session_ending() override {}
    void on_session_end(bool) override {}
    bool on_navigation_starting(const Text&) override { return false; }
    void on_new_window(const Text&) override {}
    void on_web_message(const Text&, const Text&) override {}
};

// Whether the picture holds a pixel of exactly this colour, e.g. "srgb(12,12,14)".
bool holds_colour(const DesktopSession& d, const std::string& picture, const std::string& colour) {
    std::string histogram = d.run({"convert", picture, "-depth", "8", "-format", "%c", "histogram:info:-"});
    return histogram.find(colour) != std::string::npos;
}

TEST(GtkBackend, PaintsTheStatusTextOnTheWindowsBackground) {
    auto* d = desktop();
    if (!d) GTEST_SKIP() << "Xvfb is not installed";
    orv::testing::TempDir dir;
    GtkHostPlatform os({});
    struct Paint final : Events {
        std::string picture;
        const DesktopSession& d;
        Paint(GtkHostPlatform& o, std::string p, const DesktopSession& s) : Events(o), picture(std::move(p)), d(s) {}
        void on_paint() override {
            os.paint_status("The engine stopped. Close this window and open Orvane Wallet again.");
            os.set_timer(1, 300);  // the picture is taken once this paint is on the screen
        }
        void on_timer(int id) override {
            Events::on_timer(id);
            if (id != 1) return;
            d.run({"import", "-window", "root", picture});
            os.destroy_window();
        }
    } events(os, (dir / "status.png").string(), *d);
    os.create_main_window("Orvane Wallet", 1120, 820);
    os.show_window();
    os.set_timer(deadline_timer, 120000);
    os.run_event_loop(events);
    ASSERT_FALSE(events.timed_out);
    EXPECT_TRUE(holds_colour(*d, events.picture, "srgb(12,12,14)"));
    EXPECT_TRUE(holds_colour(*d, events.picture, "srgb(154,154,158)"));
}

// The page under test: it listens, posts a non-string and a string, echoes every reply it gets
// and, on the first reply, opens a window and leaves for an outside address.
const char* page = R"(<!doctype html><title>page</title><script>
const w = window.chrome.webview;
const gone = () => w.postMessage('a removed listener was called');
w.addEventListener('message', gone);
w.removeEventListener('message', gone);
w.addEventListener('message', (e) => {
  w.postMessage('echo:' + JSON.stringify(e.data));
  if (e.data.step === 1) {
    window.open('https://192.0.2.10/window');
    location.href = 'https://192.0.2.10/away';
  }
});
w.postMessage({ not: 'a string' });
w.postMessage('hello');
</script>)";

std::string data_url(const std::string& html) {
    std::string url = "data:text/html;charset=utf-8,";
    const char* hex = "0123456789ABCDEF";
    for (unsigned char c : html) {
        if (std::isalnum(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

TEST(GtkBackend, CarriesThePagesMessagesAndAsksTheHostAboutEveryAddress) {
    if (!desktop()) GTEST_SKIP() << "Xvfb is not installed";
    // A reply with the characters that could end a script or a string: inside a JSON string, with
    // U+2028 and U+2029 as they are.
    const std::string reply = "{\"step\":1,\"text\":\"</script>'\\\"\\\\ \xE2\x80\xA8\xE2\x80\xA9 \xC3\xBC\"}";
    struct Web final : Events {
        std::string url;
        std::string reply;
        bool environment = false, controller = false;
        std::vector<std::pair<Text, Text>> messages;
        std::vector<Text> navigations, new_windows;
        Web(GtkHostPlatform& o, std::string u, std::string r) : Events(o), url(std::move(u)), reply(std::move(r)) {}
        void on_webview_environment(bool ok) override { environment = ok; }
        void on_webview_controller(bool ok) override {
            controller = ok;
            os.webview_navigate(url);
        }
        bool on_navigation_starting(const Text& uri) override {
            navigations.push_back(uri);
            step_two();
            return uri == url;
        }
        void on_new_window(const Text& uri) override {
            new_windows.push_back(uri);
            step_two();
        }
        void on_web_message(const Text& source, const Text& text) override {
            messages.emplace_back(source, text);
            if (text == "hello") {
                // Not JSON: the page parses it and drops it; nothing in it runs.
                os.webview_post_json("0);window.chrome.webview.postMessage('broken out');(0");
                os.webview_post_json(reply);
            }
            if (text == "echo:{\"step\":2}") os.destroy_window();
        }
        // Once the page's window and its way out have both been asked about, the page must
        // still be there to answer.
        void step_two() {
            if (navigations.size() == 2 && new_windows.size() == 1) os.webview_post_json("{\"step\":2}");
        }
    };
    GtkHostPlatform os({});
    Web events(os, data_url(page), reply);
    os.create_main_window("Orvane Wallet", 1120, 820);
    os.show_window();
    ASSERT_TRUE(os.create_webview(std::nullopt));
    os.set_timer(deadline_timer, 120000);
    os.run_event_loop(events);

    ASSERT_FALSE(events.timed_out);
    EXPECT_TRUE(events.environment);
    EXPECT_TRUE(events.controller);
    const Text source = events.url;
    const std::vector<std::pair<Text, Text>> expected = {
        {source, std::nullopt},
        {source, "hello"},
        {source, "echo:" + reply},
        {source, "echo:{\"step\":2}"},
    };
    EXPECT_EQ(events.messages, expected);
    EXPECT_EQ(events.navigations, (std::vector<Text>{source, "https://192.0.2.10/away"}));
    EXPECT_EQ(events.new_windows, (std::vector<Text>{"https://192.0.2.10/window"}));
}

// The icon counts as shown only where a watcher runs with a panel registered to draw it, the
// watcher AppIndicator itself looks for; elsewhere a window closed into the tray has no way back.
TEST(GtkBackend, TheTrayIsShownOnlyWhereAPanelDrawsIt) {
    auto* d = desktop();
    if (!d) GTEST_SKIP() << "Xvfb is not installed";
    GtkHostPlatform os({});
    EXPECT_FALSE(os.tray_shown());  // no icon yet
    os.tray_add("Orvane Wallet: starting");
    EXPECT_FALSE(os.tray_shown());  // no watcher on this desktop's bus
    {
        orv::testing::FakeTrayWatcher with_panel(d->bus_address(), true);
        ASSERT_TRUE(with_panel.owns_name());
        EXPECT_TRUE(os.tray_shown());
    }
    {
        orv::testing::FakeTrayWatcher without_panel(d->bus_address(), false);
        ASSERT_TRUE(without_panel.owns_name());
        EXPECT_FALSE(os.tray_shown());
    }
    EXPECT_FALSE(os.tray_shown());  // the watcher has gone again
    os.tray_remove();
    EXPECT_FALSE(os.tray_shown());
}

}  // namespace
}  // namespace orv::platform
