/*
 * Stands in for the host platform in tests without a window system: calls are recorded in public
 * fields (log, launches, requests, prompts, descriptions) and their results come from fields a
 * test sets beforehand, such as child, http, verification, seal_fails and write_fails. Work a real
 * platform would do on another thread or later is queued instead: bodies from start_worker wait
 * until run_workers, and posted events wait until deliver, so the test decides when they run.
 * sleep_ms only advances now_ms. Files live in two maps unless disk is set on non-Windows builds,
 * where the Linux file functions are used.
 */
#include "testing/fake_host_platform.hpp"

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include "platform/host_platform_linux.hpp"
#endif

namespace orv::testing {

std::size_t FakeChild::read_output(char* buffer, std::size_t size) {
    if (script_->output.empty()) return 0;
    auto& chunk = script_->output.front();
    // At most one scripted chunk per call keeps the script's boundaries: chunks "abc" and "de"
    // read with size 2 give "ab", then "c", then "de".
    auto n = std::min(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) script_->output.pop_front();
    return n;
}

void FakeHostPlatform::run_workers() {
    while (!workers_.empty()) {
        // Each body is popped before it runs, so a worker started by a body also runs in this same
        // loop.
        auto body = std::move(workers_.front());
        workers_.pop_front();
        body();
    }
}

void FakeHostPlatform::deliver(platform::HostEvents& events) {
    while (!posted_.empty()) {
        // As with workers, events posted during on_posted are delivered in the same call.
        auto e = std::move(posted_.front());
        posted_.pop_front();
        events.on_posted(std::move(e));
    }
}

bool FakeHostPlatform::logged(const std::string& entry) const {
    return std::find(log.begin(), log.end(), entry) != log.end();
}

std::optional<std::string> FakeHostPlatform::environment(const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<platform::ChildProcess> FakeHostPlatform::start_child(const platform::ChildLaunch& launch) {
    launches.push_back(launch);
    // The launch is recorded even when no child is scripted; nullptr then reports a failed start.
    if (!child) return nullptr;
    return std::make_unique<FakeChild>(child);
}

bool FakeHostPlatform::start_worker(std::function<void()> body, platform::Apartment apartment) {
    // A refused worker is not recorded in worker_apartments.
    if (workers_fail) return false;
    worker_apartments.push_back(apartment);
    workers_.push_back(std::move(body));
    return true;
}

void FakeHostPlatform::sleep_ms(std::uint32_t ms) {
    now_ms += ms;
    // on_sleep lets a test change state while code under test waits in a sleep loop.
    if (on_sleep) on_sleep();
}

void FakeHostPlatform::run_event_loop(platform::HostEvents& events) {
    // Kept so a later destroy_window can report on_destroy; without an event_loop hook the loop
    // returns at once.
    events_ = &events;
    log.push_back("loop");
    if (event_loop) event_loop(events);
}

void FakeHostPlatform::create_main_window(const std::string& title, int width, int height) {
    log.push_back("window: " + title + " " + std::to_string(width) + "x" + std::to_string(height));
}

void FakeHostPlatform::destroy_window() {
    log.push_back("destroy");
    if (events_) events_->on_destroy();
}

void FakeHostPlatform::message_box(const std::string& text, const std::string& caption) {
    log.push_back("message box: " + caption + ": " + text);
}

void FakeHostPlatform::tray_add(const std::string& tip) {
    tooltip = tip;
    log.push_back("tray add: " + tip);
}

void FakeHostPlatform::tray_balloon(const std::string& title, const std::string& text) {
    log.push_back("balloon: " + title + ": " + text);
}

void FakeHostPlatform::tray_show_menu(const std::vector<platform::MenuItem>& items) {
    std::string s = "menu:";
    // Items {1, "Open", false} and {2, "Quit", true} log as "menu: [1 Open] [2 grayed Quit]".
    for (const auto& i : items) s += " [" + std::to_string(i.id) + (i.grayed ? " grayed " : " ") + i.text + "]";
    log.push_back(s);
}

bool FakeHostPlatform::create_webview(const std::optional<std::string>& folder) {
    log.push_back("create webview: " + folder.value_or("(default)"));
    return webview_request_ok;
}

platform::HttpReply FakeHostPlatform::http_request(const platform::HttpRequest& request) {
    requests.push_back(request);
    if (http) return http(request);
    // With no http hook every request fails as an exchange failure, status 0 and empty body.
    return {platform::HttpFailure::exchange, 0, ""};
}

platform::Verification FakeHostPlatform::verify_user(const std::string& prompt) {
    prompts.push_back(prompt);
    return verification;
}

namespace {

// The fake's sealed form: the user's name, a line feed and the secret with every byte flipped.
std::string flipped(std::string_view text) {
    std::string out(text);
    // XOR with one fixed byte undoes itself, so the same function both seals and unseals.
    for (auto& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
}

// Standard Base64 with padding, here so that the fake builds for every backend's tests.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
    std::string out;
    // Each three bytes become four characters: "Ma" gives "TWE=", the missing third byte shown by
    // one '='.
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::optional<std::string> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int pad = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            // std::strchr would match the alphabet's terminating NUL, so a NUL byte is treated as
            // not found.
            const char* at = c ? std::strchr(alphabet, c) : nullptr;
            // Padding only at the very end, at most two.
            if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++pad;
                // A padding character still shifts in six zero bits, so the decoded bytes stay in
                // the top positions.
                v <<= 6;
            } else if (at && pad == 0) {
                v = (v << 6) | static_cast<std::uint32_t>(at - alphabet);
            } else {
                return std::nullopt;
            }
        }
        // Two padding characters leave one byte, one leaves two, none three: "TWE=" gives "Ma".
        out += static_cast<char>((v >> 16) & 255);
        if (pad < 2) out += static_cast<char>((v >> 8) & 255);
        if (pad < 1) out += static_cast<char>(v & 255);
    }
    return out;
}

}  // namespace

std::optional<std::string> FakeHostPlatform::seal(std::string_view secret, const std::string& description) {
    // The description is recorded even when sealing is made to fail.
    descriptions.push_back(description);
    if (seal_fails) return std::nullopt;
    return base64(user + "\n" + flipped(secret));
}

bool FakeHostPlatform::unseal(const std::string& box, std::string& secret) {
    auto decoded = unbase64(box);
    if (!decoded) return false;
    const std::string& blob = *decoded;
    const std::string owner = user + "\n";
    // A box sealed under another user name fails, and secret is left untouched.
    if (!blob.starts_with(owner)) return false;
    secret = flipped(std::string_view(blob).substr(owner.size()));
    return true;
}

platform::PathKind FakeHostPlatform::path_kind(const std::string& path) {
#ifndef _WIN32
    // With disk set, the real file system answers and the folders and files maps are ignored.
    if (disk) return platform::linux_path_kind(path);
#endif
    // Folders are checked first, so a path in both maps counts as a folder.
    if (folders.contains(path)) return platform::PathKind::folder;
    return files.contains(path) ? platform::PathKind::file : platform::PathKind::none;
}

bool FakeHostPlatform::read_whole_file(const std::string& path, std::string& content) {
#ifndef _WIN32
    if (disk) return platform::linux_read_whole_file(path, content);
#endif
    auto it = files.find(path);
    if (it == files.end()) return false;
    content = it->second;
    return true;
}

bool FakeHostPlatform::write_whole_file(const std::string& path, std::string_view content) {
    // write_fails is checked before disk, so it also makes real disk writes fail.
    if (write_fails) return false;
#ifndef _WIN32
    if (disk) return platform::linux_write_whole_file(path, content);
#endif
    if (folders.contains(path)) return false;
    // A path that is not a folder is created or replaced whole.
    files[path] = std::string(content);
    return true;
}

}  // namespace orv::testing
