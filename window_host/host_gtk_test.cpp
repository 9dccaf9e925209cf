// The host program itself, with the real engine and signer beside it: on a private Xvfb display
// and D-Bus session bus it shows the wallet page in its window, keeps outside addresses out of
// it and ends everything from the tray's Quit; without a display it hands the page to the browser.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "platform/host_platform_linux.hpp"
#include "testing/desktop_session.hpp"
#include "testing/dev_node.hpp"
#include "testing/engine_process.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"
#include "testing/tray_watcher.hpp"
#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"

namespace orv::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::testing::DesktopSession;

// Polls `done` until it holds or `limit` has passed.
template <class F>
bool eventually(F done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Where AppIndicator puts the tray menu of the item named "orvane-wallet".
const std::string menu_path = "/org/ayatana/NotificationItem/orvane_wallet/Menu";

// The wallet page's background, light or dark theme.
bool page_background(const std::string& colour) { return colour == "#F5F6F8" || colour == "#111318"; }

// The program folder as the installer lays it out, a stand-in for the desktop's opener that
// records each address it is given, and the host started there.
struct HostProgram {
    orv::testing::TempDir dir;
    fs::path app = dir / "Orvane Wallet app";
    fs::path opened = dir / "opened.txt";
    std::optional<DesktopSession> desktop;
    orv::testing::Spawned host;

    // `engine_args` go to the engine after the host's own, through a script in its place.
    explicit HostProgram(bool with_display, const fs::path& ui = orv::testing::source_path("ui"),
                         const std::vector<std::string>& engine_args = {}) {
        fs::create_directories(app);
        // A copy, not a link: the host finds the engine beside its own resolved path.
        fs::copy_file(HOST_PROGRAM_PATH, app / "Orvane Wallet");
        if (engine_args.empty()) {
            fs::create_symlink(orv::testing::engine_program(), app / "orvane-wallet-engine");
        } else {
            std::string script = "#!/bin/sh\nexec '" + orv::testing::engine_program().string() + "' \"$@\"";
            for (const std::string& a : engine_args) script += " '" + a + "'";
            orv::testing::write_file(app / "orvane-wallet-engine", script + "\n");
            fs::permissions(app / "orvane-wallet-engine", fs::perms::owner_all);
        }
        fs::create_symlink(orv::testing::signer_program(), app / "orvane-signer");
        fs::create_directory_symlink(ui, app / "ui");
        fs::create_directories(dir / "bin");
        orv::testing::write_file(dir / "bin/xdg-open",
                                 "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
        if (with_display) desktop.emplace(dir.path());
    }

    void start() { host = orv::testing::Spawned({(app / "Orvane Wallet").string()}, environment(), dir / "host.log"); }

    // A start of the program as the user makes it, in this folder's environment.
    std::map<std::string, std::string> environment() {
        auto env = desktop ? desktop->environment() : without_display();
        env["PATH"] = (dir / "bin").string() + ":" + env["PATH"];
        env["ORVANE_WALLET_DATA"] = (dir / "data").string();
        env["ORVANE_WALLET_RPC"] = orv::testing::unused_loopback_url();
        env["ORVANE_WALLET_UPDATE_BASE"] = "http://127.0.0.1:9/releases";
        env["ORVANE_SIGNER_LIGHT_KDF"] = "1";
        env.erase("ORVANE_WALLET_URL_FILE");
        for (const char* name : {"home", "run", "data-home", "cache", "config"}) fs::create_directories(dir / name);
        ::chmod((dir / "run").c_str(), 0700);
        env["HOME"] = (dir / "home").string();
        env["XDG_RUNTIME_DIR"] = (dir / "run").string();
        env["XDG_DATA_HOME"] = (dir / "data-home").string();
        env["XDG_CACHE_HOME"] = (dir / "cache").string();
        env["XDG_CONFIG_HOME"] = (dir / "config").string();
        // GTK and WebKit keep some allocations to the end of the process on purpose.
        env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + (env["ASAN_OPTIONS"].empty() ? "" : ":") + "detect_leaks=0";
        return env;
    }

    // The page's token, from the engine's private file that leads a browser to the page.
    std::string page_token() const {
        auto file = dir / "data/open.html";
        if (!fs::exists(file)) return "";
        std::string text = orv::testing::read_file(file);
        auto at = text.find("/t/");
        return at == std::string::npos ? "" : text.substr(at + 3, 32);
    }

    // Every process's arguments that hold `text`, by process id.
    static std::vector<std::string> arguments_holding(const std::string& text) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename().string();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string args;
            try {
                args = orv::testing::read_file(entry.path() / "cmdline");
            } catch (const std::exception&) {
                continue;
            }
            if (args.find(text) != std::string::npos) found.push_back(pid + ": " + args);
        }
        return found;
    }

    // Every file of this test's folders (home, caches, runtime, the program's own) outside the wallet's
    // data folder that holds `text`.
    std::vector<std::string> files_holding(const std::string& text) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir.path(), fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (it->path() == dir / "data" || it->path() == dir / "host.log") {
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            try {
                if (orv::testing::read_file(it->path()).find(text) != std::string::npos) found.push_back(it->path().string());
            } catch (const std::exception&) {
            }
        }
        return found;
    }

    static std::map<std::string, std::string> without_display() {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string line = *e;
            if (auto eq = line.find('='); eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
        }
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        return env;
    }

    std::string log() const { return fs::exists(dir / "host.log") ? orv::testing::read_file(dir / "host.log") : ""; }
    std::vector<std::string> opened_addresses() const {
        std::vector<std::string> lines;
        if (!fs::exists(opened)) return lines;
        std::string text = orv::testing::read_file(opened);
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.push_back(text.substr(at, nl - at));
        return lines;
    }

    std::string window() const {
        std::string out = desktop->run({"xdotool", "search", "--onlyvisible", "--name", "^Orvane Wallet$"});
        return out.substr(0, out.find('\n'));
    }
    // The colour of one pixel of the window, as #RRGGBB.
    std::string pixel(const std::string& window_id, int x, int y) const {
        auto shot = (dir / "window.png").string();
        desktop->run({"import", "-window", window_id, shot});
        std::string out = desktop->run({"convert", shot, "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y),
                                        "-depth", "8", "txt:-"});
        auto hash = out.find('#', out.find('\n'));  // past the header line
        return hash == std::string::npos ? "" : out.substr(hash, 7);
    }
    // Waits for the wallet page to cover the window; the window's id.
    std::string wait_for_page() {
        std::string id;
        bool shown = eventually([&] { return !(id = window()).empty() && page_background(pixel(id, 8, 800)); }, 180s);
        // A host that found no display hands the page to the browser: the count tells that road.
        EXPECT_TRUE(shown) << "the page did not show in the window; the host "
                           << (orv::testing::running(host.pid()) ? "runs" : "has ended")
                           << ", its windows by name: [" << desktop->run({"xdotool", "search", "--name", "^Orvane Wallet$"})
                           << "], addresses given to the browser: " << opened_addresses().size()
                           << "\nthe host said:\n" << log();
        return id;
    }

    // The tray menu as the desktop's panel reads it: the host's exported com.canonical.dbusmenu.
    // The host may hold more than one bus connection (GTK's, the keyring's): the menu is on one.
    std::string menu_call(const std::vector<std::string>& method_and_args, int* exit_code = nullptr) const {
        int code = -1;
        std::string answer;
        for (const std::string& name : bus_names_of(host.pid())) {
            std::vector<std::string> argv = {"gdbus", "call", "--session", "--dest", name, "--object-path",
                                             menu_path, "--method", method_and_args[0], "--"};
            argv.insert(argv.end(), method_and_args.begin() + 1, method_and_args.end());
            answer = desktop->run(argv, &code);
            if (code == 0) break;
        }
        if (exit_code != nullptr) *exit_code = code;
        return code == 0 ? answer : "";
    }
    std::string menu_layout() const { return menu_call({"com.canonical.dbusmenu.GetLayout", "0", "-1", "[]"}); }
    // Clicks the item with this label, as a panel does when the user chooses it.
    bool click_menu_item(const std::string& label) const {
        std::string layout = menu_layout();
        auto at = layout.find("'" + label + "'");
        auto open = at == std::string::npos ? std::string::npos : layout.rfind("<(", at);
        if (open == std::string::npos) return false;
        std::string id = layout.substr(open + 2, layout.find(',', open) - open - 2);
        int code = -1;
        menu_call({"com.canonical.dbusmenu.Event", id, "clicked", "<0>", "0"}, &code);
        return code == 0;
    }
    std::vector<std::string> bus_names_of(pid_t pid) const {
        std::string names = desktop->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                          "--object-path", "/org/freedesktop/DBus", "--method",
                                          "org.freedesktop.DBus.ListNames"});
        std::vector<std::string> owned;
        for (std::size_t at = 0; (at = names.find("':", at)) != std::string::npos;) {
            auto end = names.find('\'', at + 1);
            std::string name = names.substr(at + 1, end - at - 1);
            at = end;
            std::string owner = desktop->run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                              "--object-path", "/org/freedesktop/DBus", "--method",
                                              "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
            if (owner == "(uint32 " + std::to_string(pid) + ",)\n") owned.push_back(name);
        }
        return owned;
    }

    // Quit from the tray; the host, the engine, the signer and the web view's processes all end.
    void quit_from_tray() {
        auto below = orv::testing::descendants(host.pid());
        std::vector<std::string> names;
        for (pid_t p : below) names.push_back(comm(p));
        EXPECT_NE(std::find(names.begin(), names.end(), "orvane-wallet-e"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "orvane-signer"), names.end());
        ASSERT_TRUE(click_menu_item(texts::menu_quit)) << menu_layout();
        EXPECT_EQ(host.wait_for_exit(120s), 0) << log();
        EXPECT_TRUE(eventually([&] { return std::none_of(below.begin(), below.end(), orv::testing::running); }, 60s))
            << "still running below the host after Quit";
    }
    // Quit from the tray once the engine is gone: the host ends at once, so at once that the
    // panel's call may lose its answer on the way; a host that then ended normally took the click.
    void quit_from_tray_without_engine() {
        ASSERT_TRUE(orv::testing::running(host.pid())) << "the host ended before its Quit: " << log();
        ASSERT_TRUE(eventually([&] { return click_menu_item(texts::menu_quit) || !orv::testing::running(host.pid()); },
                               30s))
            << "menu: " << menu_layout() << "\nits bus names: " << bus_names_of(host.pid()).size()
            << "\nits exit status: " << host.wait_for_exit(0s).value_or(-1) << "\nthe host said:\n" << log();
        EXPECT_EQ(host.wait_for_exit(60s), 0) << log();
    }
    static std::string comm(pid_t pid) {
        try {
            std::string c = orv::testing::read_file("/proc/" + std::to_string(pid) + "/comm");
            return c.substr(0, c.find('\n'));
        } catch (const std::exception&) {
            return "";
        }
    }
};

TEST(HostOnDesktop, ShowsThePageInItsWindowAndQuitsFromTheTray) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    HostProgram program(true);
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    auto shot = orv::testing::binary_path("window_host/host_gtk_window.png");
    program.desktop->run({"import", "-window", "root", shot.string()});
    std::cout << "screenshot of the host's window: " << shot.string() << "\n";
    // The tray menu's grey line follows the engine's state.
    EXPECT_TRUE(eventually([&] { return program.menu_layout().find(texts::tray_set_up) != std::string::npos; }, 120s))
        << program.menu_layout();
    // The page's token is in no process's arguments and on disk only in the wallet's data folder
    // (the web view keeps nothing: no cache, no history).
    const std::string token = program.page_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(HostProgram::arguments_holding(token), std::vector<std::string>{});
    EXPECT_EQ(program.files_holding(token), std::vector<std::string>{});
    // The window and its web view never draw with OpenGL: the system's driver, some 20 MB with its
    // compiler, is not in the host's process.
    const std::string maps = orv::testing::read_file("/proc/" + std::to_string(program.host.pid()) + "/maps");
    for (const char* driver : {"_dri.so", "libLLVM", "libEGL_mesa", "libGLX_mesa"})
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver << " is loaded in the host";
    program.quit_from_tray();
    EXPECT_TRUE(program.opened_addresses().empty());
}

// A wallet in the program's data folder, made by the real signer with light parameters: the engine
// starts locked on it.
void make_wallet(const fs::path& data) {
    fs::create_directories(data);
    const std::string open = R"({"id":1,"op":"open","path":")" + (data / "vault.json").string() + R"("})";
    const std::string import = R"({"id":2,"op":"import_key","chain_id":31337,"key":")" +
                               std::string(orv::testing::dev_key_hex) + R"(","password":"a password for the host"})";
    const fs::path out = data.parent_path() / "signer.out";
    const std::string command = "printf '%s\\n%s\\n' '" + open + "' '" + import + "' | ORVANE_SIGNER_LIGHT_KDF=1 '" +
                                orv::testing::signer_program().string() + "' > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string answers = orv::testing::read_file(out);
    ASSERT_EQ(std::count(answers.begin(), answers.end(), '\n'), 2) << answers;
    ASSERT_EQ(answers.find("error"), std::string::npos) << answers;
}

// A website that asks while the window is out of sight: the window comes forward, as the tray's
// Open brings it, and the tray's line names the request waiting.
TEST(HostOnDesktop, AWebsiteRequestBringsTheWindowForward) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string url = orv::testing::unused_loopback_url();
    const auto bridge = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    HostProgram program(true, orv::testing::source_path("ui"), {"--bridge-port", std::to_string(bridge)});
    make_wallet(program.dir / "data");
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(eventually([&] { return program.menu_layout().find("Orvane Wallet: locked") != std::string::npos; }, 120s))
        << program.menu_layout();
    program.desktop->run({"xdotool", "windowunmap", window});
    ASSERT_TRUE(eventually([&] { return program.window().empty(); }, 30s)) << "the window stayed in sight";

    auto asking = std::async(std::launch::async, [bridge] {
        try {
            return orv::testing::http_request(bridge, "POST", "/rpc", R"({"jsonrpc":"2.0","id":1,"method":"eth_requestAccounts"})",
                                              {{"Origin", "http://shop.example.test:8080"},
                                               {"Content-Type", "application/json"}})
                .body;
        } catch (const std::exception& e) {
            return std::string(e.what());  // the engine ended while the site waited
        }
    });
    EXPECT_TRUE(eventually([&] { return !program.window().empty(); }, 60s))
        << "the window did not come forward; the host said:\n" << program.log();
    EXPECT_TRUE(eventually([&] {
        return program.menu_layout().find("Orvane Wallet: 1 website request waiting; locked") != std::string::npos;
    }, 30s)) << program.menu_layout();
    program.quit_from_tray();
    asking.wait();
}

// A copy of the page with one fixed red box at the window's top left corner, `inner` inside it,
// and any extra files beside it.
fs::path page_with_box(const fs::path& folder, const std::string& inner,
                       const std::map<std::string, std::string>& extra = {}) {
    fs::copy(orv::testing::source_path("ui"), folder);
    auto index = orv::testing::read_file(folder / "index.html");
    index.replace(index.find("<body>") + 6, 0, "\n" + inner);
    orv::testing::write_file(folder / "index.html", index);
    auto style = orv::testing::read_file(folder / "style.css");
    orv::testing::write_file(folder / "style.css", style + "\n#outside, #probe { position: fixed; left: 0; top: 0; "
                                                           "width: 120px; height: 60px; z-index: 1000; "
                                                           "background: #cc3333; }\n");
    for (const auto& [name, text] : extra) orv::testing::write_file(folder / name, text);
    return folder;
}

fs::path page_with_outside_link(const fs::path& folder, const std::string& address) {
    return page_with_box(folder, "<a id=\"outside\" href=\"" + address + "\">outside</a>");
}

TEST(HostOnDesktop, KeepsAnOutsideAddressOutOfTheWindow) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    // A documentation address: nothing answers there, and no name is looked up.
    const std::string outside = "https://192.0.2.10/outside";
    orv::testing::TempDir fixture;
    HostProgram program(true, page_with_outside_link(fixture / "ui", outside));
    // Whatever the host decides for that address, the window must carry out: the same decision,
    // taken by the host's logic alone, says what the desktop's opener is to receive.
    platform::LinuxHostPlatform headless({});
    HostCore decision(headless);
    EXPECT_FALSE(decision.on_navigation_starting(outside));
    const auto expected = headless.opened_urls();

    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(program.pixel(window, 30, 30), "#CC3333") << "the outside link is not where the test clicks";
    program.desktop->run({"xdotool", "mousemove", "--window", window, "30", "30", "click", "1"});
    if (expected.empty())
        std::this_thread::sleep_for(3s);  // a decision that opens nothing leaves nothing to wait for
    else
        eventually([&] { return program.opened_addresses().size() >= expected.size(); }, 60s);
    EXPECT_EQ(program.opened_addresses(), expected);
    // The window still shows the wallet page.
    EXPECT_EQ(program.pixel(window, 30, 30), "#CC3333");
    EXPECT_TRUE(page_background(program.pixel(window, 8, 800)));
    program.quit_from_tray();
}

// The page's message channel end to end: the page inside the window posts a request, the host
// reports it to the engine and answers the page, which turns its box green on the right answer.
TEST(HostOnDesktop, AnswersThePageAndReportsToTheEngine) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string probe = R"(// Asks the host for an operation it does not know, once the host has heard from the engine.
const box = document.getElementById("probe");
window.chrome.webview.addEventListener("message", (e) => {
    const r = e.data;
    const right = r && r.id === 5 && r.ok === false && r.code === "bad_op" && r.message === "unknown op Probe";
    box.style.background = right ? "#33cc33" : "#3333cc";
});
setTimeout(() => window.chrome.webview.postMessage(JSON.stringify({ id: "5", op: "Probe" })), 1500);
)";
    orv::testing::TempDir fixture;
    HostProgram program(true, page_with_box(fixture / "ui", "<div id=\"probe\"></div><script src=\"probe.js\"></script>",
                                            {{"probe.js", probe}}));
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(eventually([&] { return program.pixel(window, 30, 30) == "#33CC33"; }, 60s))
        << "the page's box is " << program.pixel(window, 30, 30) << "; the host said:\n" << program.log();
    // The engine heard the outcome before the page did.
    EXPECT_NE(program.log().find(" Probe: bad_op (unknown op Probe)"), std::string::npos) << program.log();
    program.quit_from_tray();
}

// When the engine dies the page is covered by the host's text, and the next start of the program
// runs in full with an engine of its own.
TEST(HostOnDesktop, AnEngineThatDiesIsSaidInFrontAndTheNextStartBringsANewOne) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string probe = R"(// Green once the host's stopped text covers the page.
const box = document.getElementById("probe");
new MutationObserver(() => {
    const s = document.getElementById("host-status");
    const at = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    if (s && at && at.closest("#host-status") && s.textContent.includes("The engine stopped")) {
        box.style.zIndex = "1001";
        box.style.background = "#33cc33";
    }
}).observe(document.body, { childList: true, subtree: true, characterData: true });
)";
    orv::testing::TempDir fixture;
    HostProgram program(true, page_with_box(fixture / "ui", "<div id=\"probe\"></div><script src=\"probe.js\"></script>",
                                            {{"probe.js", probe}}));
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    pid_t engine = -1;
    for (pid_t p : orv::testing::descendants(program.host.pid()))
        if (HostProgram::comm(p) == "orvane-wallet-e") engine = p;
    ASSERT_GT(engine, 0);
    ::kill(engine, SIGKILL);
    EXPECT_TRUE(eventually([&] { return program.pixel(window, 30, 30) == "#33CC33"; }, 60s))
        << "the stopped text is not in front; the host said:\n" << program.log();
    EXPECT_TRUE(eventually([&] { return program.menu_layout().find(texts::tray_stopped) != std::string::npos; }, 30s));

    // Opening the wallet again: a second start runs in full, with an engine of its own.
    orv::testing::Spawned again({(program.app / "Orvane Wallet").string()}, program.environment(), program.dir / "again.log");
    bool new_engine = eventually([&] {
        for (pid_t p : orv::testing::descendants(again.pid()))
            if (HostProgram::comm(p) == "orvane-wallet-e") return true;
        return false;
    }, 120s);
    EXPECT_TRUE(new_engine) << orv::testing::read_file(program.dir / "again.log");
    EXPECT_FALSE(again.wait_for_exit(1s).has_value()) << "the second start ended as if the first still held the claim";
    again.stop();
    program.quit_from_tray_without_engine();
}

// Export in the window: the page asks the host to save, the user picks the place in the save
// dialog, and the page hears "saved" with the path only once the file is written.
TEST(HostOnDesktop, ExportInTheWindowWritesTheFile) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    const std::string probe = R"(// Asks the host to save a small envelope; green when the host says where it saved it.
const box = document.getElementById("probe");
window.chrome.webview.addEventListener("message", (e) => {
    const r = e.data;
    box.style.background = r && r.id === 9 && r.ok === true && r.message.endsWith("/chosen.json") ? "#33cc33" : "#3333cc";
});
setTimeout(() => window.chrome.webview.postMessage(JSON.stringify(
    { id: 9, op: "save", name: "orvane-unsigned-0.json", content: "{\n  \"version\": 1\n}\n" })), 1500);
)";
    orv::testing::TempDir fixture;
    HostProgram program(true, page_with_box(fixture / "ui", "<div id=\"probe\"></div><script src=\"probe.js\"></script>",
                                            {{"probe.js", probe}}));
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    std::string dialog;
    ASSERT_TRUE(eventually([&] {
        std::string out = program.desktop->run({"xdotool", "search", "--onlyvisible", "--name", "^Save$"});
        dialog = out.substr(0, out.find('\n'));
        return !dialog.empty();
    }, 60s)) << program.log();
    const fs::path chosen = program.dir / "chosen.json";
    EXPECT_FALSE(fs::exists(chosen));
    // The name field has the keyboard when the dialog opens; a path typed there names the place.
    program.desktop->run({"xdotool", "windowfocus", "--sync", dialog});
    program.desktop->run({"xdotool", "key", "ctrl+a"});
    program.desktop->run({"xdotool", "type", "--delay", "30", chosen.string()});
    std::this_thread::sleep_for(500ms);
    program.desktop->run({"xdotool", "key", "Return"});
    EXPECT_TRUE(eventually([&] { return fs::exists(chosen); }, 30s)) << program.log();
    EXPECT_EQ(orv::testing::read_file(chosen), "{\n  \"version\": 1\n}\n");
    EXPECT_TRUE(eventually([&] { return program.pixel(window, 30, 30) == "#33CC33"; }, 30s))
        << "the page's box is " << program.pixel(window, 30, 30);
    program.quit_from_tray();
}

// Stock GNOME, or a bare X server: nothing shows a tray icon, so a closed window could never come
// back. Closing it ends the wallet as Quit does, the engine and the signer with it.
TEST(HostOnDesktop, ClosingTheWindowWhereNoTrayIsShownEndsTheWallet) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    HostProgram program(true);
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    auto below = orv::testing::descendants(program.host.pid());
    std::vector<std::string> names;
    for (pid_t p : below) names.push_back(HostProgram::comm(p));
    EXPECT_NE(std::find(names.begin(), names.end(), "orvane-wallet-e"), names.end());
    ASSERT_TRUE(program.desktop->close_window(window));
    EXPECT_EQ(program.host.wait_for_exit(120s), 0) << program.log();
    EXPECT_TRUE(eventually([&] { return std::none_of(below.begin(), below.end(), orv::testing::running); }, 60s))
        << "still running below the host after the window was closed";
}

// With a panel that draws tray icons, closing the window hides it; the tray's menu brings it back
// and quits.
TEST(HostOnDesktop, ClosingTheWindowWhereATrayIsShownHidesIt) {
    if (!DesktopSession::available()) GTEST_SKIP() << "Xvfb is not installed";
    HostProgram program(true);
    orv::testing::FakeTrayWatcher panel(program.desktop->bus_address(), true);
    ASSERT_TRUE(panel.owns_name());
    program.start();
    std::string window = program.wait_for_page();
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(program.desktop->close_window(window));
    EXPECT_TRUE(eventually([&] { return program.window().empty(); }, 60s)) << "the window is still shown";
    // Still running: its tray menu brings the window back.
    ASSERT_TRUE(eventually([&] { return program.click_menu_item(texts::menu_open); }, 30s)) << program.log();
    EXPECT_TRUE(eventually([&] { return program.window() == window; }, 60s)) << "the window did not come back";
    program.quit_from_tray();
}

TEST(HostWithoutDisplay, OpensThePageInTheBrowser) {
    HostProgram program(false);
    program.start();
    ASSERT_TRUE(eventually([&] { return !program.opened_addresses().empty(); }, 120s)) << program.log();
    auto opened = program.opened_addresses();
    ASSERT_EQ(opened.size(), 1u);
    // The opener gets the engine's private file, never the page's address and its token.
    const fs::path file = program.dir / "data/open.html";
    EXPECT_EQ(opened[0], "file://" + file.string());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string token = program.page_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_NE(orv::testing::read_file(file).find("url=http://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(HostProgram::arguments_holding(token), std::vector<std::string>{});
    EXPECT_EQ(program.files_holding(token), std::vector<std::string>{});
    // Without a window there is no Quit; ended from outside, it takes the engine with it.
    auto below = orv::testing::descendants(program.host.pid());
    EXPECT_FALSE(below.empty());
    program.host.stop();
    EXPECT_TRUE(eventually([&] { return std::none_of(below.begin(), below.end(), orv::testing::running); }, 60s));
}

}  // namespace
}  // namespace orv::host
