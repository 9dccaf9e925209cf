// The Win32 backend itself, under wine: wide text at the edge, DPAPI sealing, files, the child
// process on its pipes, WinHTTP to the stub engine, the single-instance mutex and the window's
// events.
#include "platform/win32/host_platform_win32.hpp"

#include <wincrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/win32/long_path.hpp"
#include "testing/win32_support.hpp"

namespace orv::platform {
namespace {

using orv::testing::OutputLines;
using orv::testing::read_text;
using orv::testing::TempFolder;
using orv::testing::wait_until;

// A fixed token placed in every request path, so the stub's record can be searched for the exact
// request line.
const std::string page_token = "0123456789abcdef0123456789abcdef";

TEST(TextAtTheEdgeWin32, Utf8AndUtf16ConvertBothWays) {
    struct Case {
        std::string utf8;
        std::wstring utf16;
    };
    // The cases are empty text, plain ASCII, a two-byte and a three-byte sequence, a four-byte
    // sequence that becomes a surrogate pair, and an embedded null, which shows that conversion
    // follows the string's length and does not stop at a terminator.
    const Case cases[] = {
        {"", L""},
        {"Orvane Wallet", L"Orvane Wallet"},
        {"caf\xC3\xA9", L"caf\u00e9"},
        {"1.5 \xE2\x82\xAC", L"1.5 \u20ac"},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // one code point, two UTF-16 units
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    // Each case is checked in both directions, and the UTF-8 text is streamed as the failure
    // message.
    for (const auto& c : cases) {
        EXPECT_EQ(widen(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
    }
    // Broken input is replaced the way the system converter does, never reported.
    EXPECT_EQ(widen("a\xFF" "b"), L"a\uFFFDb");
    // A lone high surrogate at the end narrows to the three-byte UTF-8 replacement character.
    EXPECT_EQ(narrow(std::wstring(L"a\xD800")), "a\xEF\xBF\xBD");

    // environment takes a UTF-8 name and returns UTF-8, so a non-ASCII variable set through the
    // wide API must come back in UTF-8 form.
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    ASSERT_TRUE(SetEnvironmentVariableW(L"ORVANE_TEST_\u00c9T\u00c9", L"v\u00e4lue \u2713"));
    EXPECT_EQ(os.environment("ORVANE_TEST_\xC3\x89T\xC3\x89"), "v\xC3\xA4lue \xE2\x9C\x93");
    // An unset variable gives nullopt, not an empty value.
    EXPECT_EQ(os.environment("ORVANE_TEST_MISSING"), std::nullopt);
    // The path must end in the test binary's own name after a backslash, and path_kind then
    // confirms that it names an existing file.
    EXPECT_TRUE(os.executable_path().ends_with("\\platform_win32_tests.exe")) << os.executable_path();
    EXPECT_EQ(os.path_kind(os.executable_path()), PathKind::file);
}

// What DPAPI recorded as the blob's description.
std::wstring description_of(const std::string& box) {
    // Two calls: the first, with no buffer, puts the decoded size in n, and the second fills a
    // buffer of that size.
    DWORD n = 0;
    CryptStringToBinaryA(box.c_str(), static_cast<DWORD>(box.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr, nullptr);
    std::string blob(n, '\0');
    CryptStringToBinaryA(box.c_str(), static_cast<DWORD>(box.size()), CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(blob.data()), &n, nullptr, nullptr);
    DATA_BLOB in{n, reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    // Passing a description pointer makes DPAPI hand back the text stored at sealing time;
    // "(none)" marks a blob it refused to open.
    if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return L"(none)";
    std::wstring d = description ? description : L"";
    // DPAPI allocates both the description and the plaintext, and each is released with LocalFree.
    LocalFree(description);
    LocalFree(out.pbData);
    return d;
}

TEST(SealingWin32, ABoxIsOneLineOfBase64ThatUnsealsToTheSameBytes) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    // A short marker, bytes with an embedded null and a byte that is not valid UTF-8, and 5000
    // bytes: seal must treat its input as raw bytes of any length.
    const std::string secrets[] = {"orvane-biometric-marker-v1", std::string("p\0ss \xC3\xA9\xFF", 8),
                                   std::string(5000, 'k')};
    for (const auto& secret : secrets) {
        auto box = os.seal(secret, "Orvane Wallet biometric");
        ASSERT_TRUE(box.has_value());
        // Only the base64 alphabet and its padding may appear, with no line breaks, spaces or
        // trailing null.
        EXPECT_EQ(box->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos) << *box;
        // Padded base64 always comes in groups of four characters.
        EXPECT_EQ(box->size() % 4, 0u);
        // The secret's first four bytes must not show up in the box, so the box is more than a
        // plain encoding of them.
        EXPECT_EQ(box->find(secret.substr(0, 4)), std::string::npos);  // not the plain bytes
        std::string back;
        ASSERT_TRUE(os.unseal(*box, back));
        EXPECT_EQ(back, secret);
        // The description passed to seal is stored in the blob and read back by DPAPI in wide
        // form.
        EXPECT_EQ(description_of(*box), L"Orvane Wallet biometric");
    }
    auto box = *os.seal("orvane-biometric-marker-v1", "Orvane Wallet biometric");
    std::string damaged = box;
    // A character of the sealed data near the end (its head holds fields DPAPI may not check).
    const std::size_t at = damaged.size() - 12;
    // Swaps in a different base64 letter, so the text still decodes but the sealed bytes change,
    // and DPAPI's integrity check must reject them.
    damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
    // Empty text, text that is not base64, the altered box and a box cut short by eight characters
    // must each make unseal return false.
    const std::string refused[] = {"", "not base64 !", damaged, box.substr(0, box.size() - 8)};
    for (const auto& r : refused) {
        std::string out = "unchanged";
        EXPECT_FALSE(os.unseal(r, out)) << r;
    }
}

TEST(FilesWin32, AWriteReplacesTheFileWholeAndMakesOneFolderLevel) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    TempFolder dir;
    const std::string path = dir / "donn\xC3\xA9" "es\\biometric.json";
    // The path a\b is two missing levels deep and must fail, while the path below has only one
    // missing level and succeeds, so write_whole_file creates at most one parent folder.
    EXPECT_FALSE(os.write_whole_file(dir / "a\\b\\biometric.json", "x"));
    ASSERT_TRUE(os.write_whole_file(path, "a first, longer content"));
    // The shorter second write must leave no tail of the first, so the file's content is replaced
    // and not overwritten in place.
    ASSERT_TRUE(os.write_whole_file(path, "second"));
    std::string content;
    ASSERT_TRUE(os.read_whole_file(path, content));
    EXPECT_EQ(content, "second");
    EXPECT_EQ(os.path_kind(path), PathKind::file);
    EXPECT_EQ(os.path_kind(dir / "donn\xC3\xA9" "es"), PathKind::folder);
    EXPECT_EQ(os.path_kind(dir / "none"), PathKind::none);
    // No file with a .tmp suffix is left beside the target after the writes.
    EXPECT_EQ(os.path_kind(path + ".tmp"), PathKind::none);
    EXPECT_FALSE(os.read_whole_file(dir / "none", content));
    // Reading a folder fails just as reading a missing path does.
    EXPECT_FALSE(os.read_whole_file(dir / "donn\xC3\xA9" "es", content));
    // A folder in the file's place stays.
    EXPECT_FALSE(os.write_whole_file(dir / "donn\xC3\xA9" "es", "x"));
    EXPECT_EQ(os.path_kind(dir / "donn\xC3\xA9" "es"), PathKind::folder);
    // Big enough for several reads.
    const std::string big(70000, 'b');
    ASSERT_TRUE(os.write_whole_file(path, big));
    ASSERT_TRUE(os.read_whole_file(path, content));
    EXPECT_EQ(content, big);
}

// The stub engine in a folder with a space and an accent in its name.
struct StubFolder {
    TempFolder dir;
    std::string record = dir / "record.txt";
    // The stub learns where to write its record, and how to behave, from these variables, which
    // the started child sees; they are set on the whole test process and stay set after the object
    // is gone.
    explicit StubFolder(const char* mode) {
        SetEnvironmentVariableW(L"STUB_ENGINE_RECORD", widen(record).c_str());
        SetEnvironmentVariableW(L"STUB_ENGINE_MODE", widen(mode).c_str());
    }
    // Each call reads the record as it is at that moment, so tests that wait on the child read it
    // again each time.
    std::string recorded() const { return read_text(record); }
};

TEST(ChildWin32, StartedWithItsArgumentsAndFolderItsLinesComeOverThePipe) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    StubFolder stub("normal");
    const std::string d = stub.dir.path();
    // The launch lists the program, its arguments and its working folder, in that order.
    std::shared_ptr<ChildProcess> child = os.start_child(
        {orv::testing::stub_engine_path(),
         {"--ui", d + "\\ui", "--signer", d + "\\orvane-signer.exe", "--exit-with-parent"},
         d});
    ASSERT_TRUE(child);
    OutputLines out(child);
    // Lines arrive through OutputLines from the child's output pipe: first the stub's ENGINE line
    // with its pid, then a fixed HOST line.
    EXPECT_TRUE(out.line(0).starts_with("ENGINE {\"pid\":")) << out.line(0);
    EXPECT_EQ(out.line(1),
              "HOST {\"biometric_file\":\"/data/biometric.json\",\"token\":\"fedcba9876543210fedcba9876543210\"}");
    // The child is still running, so no exit code is known yet.
    EXPECT_EQ(child->exit_code(), std::nullopt);
    // Closing its input ends it: our write end was not inherited, so the pipe really closes.
    child->close_input();
    // A second close_input is tolerated, and the checks below still pass after it.
    child->close_input();
    EXPECT_TRUE(wait_until([&] { return child->exit_code().has_value(); }));
    EXPECT_EQ(child->exit_code(), 0);
    EXPECT_TRUE(out.ended());
    // Once the pipe has ended, OutputLines gives "(end)" as the next line.
    EXPECT_EQ(out.line(2), "(end)");
    // The record holds the arguments joined by '|', the working folder, and a note that the stub
    // saw its input end.
    auto rec = stub.recorded();
    EXPECT_NE(rec.find("argv --ui|" + d + "\\ui|--signer|" + d + "\\orvane-signer.exe|--exit-with-parent\n"),
              std::string::npos) << rec;
    EXPECT_NE(rec.find("cwd " + d + "\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("input ended"), std::string::npos) << rec;
    orv::testing::stop_child(*child);
}

// The host starts its children as every other child starts: each argument comes back whole from
// the child's own splitting, and no inheritable handle of ours but its standard ones reaches it.
TEST(ChildWin32, ArgumentsArriveWholeAndNoOtherHandleIsInherited) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    StubFolder stub("normal");
    // These arguments stress command-line quoting: a trailing backslash, embedded quotes, an empty
    // argument, a tab, backslashes before a quote, and non-ASCII text.
    const std::vector<std::string> args = {"C:\\Orvane Wallet\\", "say \"hi\"", "", "tab\there", "back\\\\\"slash",
                                           "plain", "caf\xC3\xA9 \xE2\x82\xAC"};
    // An inheritable pipe of ours, open while the child starts: its write end must stay ours alone.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    // TRUE in the security attributes makes both ends of the pipe inheritable.
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    std::shared_ptr<ChildProcess> child = os.start_child({orv::testing::stub_engine_path(), args, stub.dir.path()});
    ASSERT_TRUE(child);
    OutputLines out(child);
    EXPECT_TRUE(out.line(0).starts_with("ENGINE ")) << out.line(0);
    // After our write end is closed, a peek on the read end fails with ERROR_BROKEN_PIPE only if
    // no other process holds a copy of the write end; had the child inherited it, the pipe would
    // stay open and the peek would succeed.
    CloseHandle(write_end);
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) << "the child holds our pipe";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(read_end);
    std::string joined;
    // Builds the joined text with '|' only between arguments, as the stub records it; the empty
    // argument shows as two separators side by side.
    for (std::size_t i = 0; i < args.size(); ++i) joined += (i ? "|" : "") + args[i];
    EXPECT_NE(stub.recorded().find("argv " + joined + "\n"), std::string::npos) << stub.recorded();
    orv::testing::stop_child(*child);
}

// A package unpacked deep in a folder tree: the engine beside the host, past MAX_PATH, starts
// with that folder as its working folder.
TEST(ChildWin32, StartsFromAndInAFolderPastTheOldPathLimit) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    StubFolder stub("normal");
    std::wstring deep = widen(stub.dir.path());
    // Each step adds a 42-character level until the path passes 300 characters, and each folder is
    // created through the extended-length form because plain paths end at MAX_PATH, 260.
    while (deep.size() < 300) {
        deep += L"\\a folder with a long name, one of several";
        ASSERT_TRUE(CreateDirectoryW(extended_path(deep).c_str(), nullptr));
    }
    const std::wstring engine = deep + L"\\orvane-wallet-engine.exe";
    // The stub is copied there through the extended form as well, so start_child must launch a
    // program whose own path is longer than MAX_PATH.
    ASSERT_TRUE(CopyFileW(widen(orv::testing::stub_engine_path()).c_str(), extended_path(engine).c_str(), FALSE));
    std::shared_ptr<ChildProcess> child = os.start_child({narrow(engine), {"--exit-with-parent"}, narrow(deep)});
    ASSERT_TRUE(child);
    OutputLines out(child);
    EXPECT_TRUE(out.line(0).starts_with("ENGINE ")) << out.line(0);
    // It may see its folder by the short name it was started in: the same folder.
    const std::string rec = stub.recorded();
    const auto at = rec.find("cwd ");
    ASSERT_NE(at, std::string::npos) << rec;
    // Takes the text after "cwd " up to the newline.
    const std::wstring cwd = widen(rec.substr(at + 4, rec.find('\n', at) - at - 4));
    std::wstring full(32768, L'\0');
    // GetLongPathNameW expands any short 8.3 components, so both sides are compared in long form;
    // the buffer is sized for the longest wide path and then cut to the length returned.
    full.resize(GetLongPathNameW(cwd.c_str(), full.data(), static_cast<DWORD>(full.size())));
    EXPECT_EQ(narrow(full), narrow(deep));
    orv::testing::stop_child(*child);
}

TEST(ChildWin32, OneThatIgnoresItsClosedInputIsEndedByForce) {
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    // In this mode the stub keeps running after it notes that its input has ended.
    StubFolder stub("ignore_eof");
    std::shared_ptr<ChildProcess> child = os.start_child({orv::testing::stub_engine_path(), {}, stub.dir.path()});
    ASSERT_TRUE(child);
    OutputLines out(child);
    child->close_input();
    // Waiting for the record first means the check below shows the child still alive after its
    // input has closed.
    EXPECT_TRUE(wait_until([&] { return stub.recorded().find("input ended") != std::string::npos; }));
    EXPECT_EQ(child->exit_code(), std::nullopt);
    // The forced end reports the exit code given to terminate.
    child->terminate(1);
    EXPECT_TRUE(wait_until([&] { return child->exit_code().has_value(); }));
    EXPECT_EQ(child->exit_code(), 1);
    EXPECT_TRUE(out.ended());
    // A program that does not exist gives nullptr, not a child object.
    EXPECT_EQ(os.start_child({stub.dir / "missing-engine.exe", {}, stub.dir.path()}), nullptr);
}

// Starts the stub in normal mode and reads its port from the first line; port stays 0 if the child
// did not start or the line holds no address, and the tests assert on that.
struct RunningStub {
    Win32HostPlatform os{GetModuleHandleW(nullptr)};
    StubFolder stub{"normal"};
    std::shared_ptr<ChildProcess> child = os.start_child({orv::testing::stub_engine_path(), {}, stub.dir.path()});
    std::uint16_t port = 0;
    RunningStub() {
        if (!child) return;
        auto line = OutputLines(child).line(0);
        auto at = line.find("127.0.0.1:");
        if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 10)));
    }
    ~RunningStub() {
        if (child) orv::testing::stop_child(*child);
    }
    // Builds a request to the loopback port under /t/<token>/ with a non-ASCII header value and
    // explicit timeouts; tests change single fields afterwards.
    HttpRequest request(const std::string& method, const std::string& route, const std::string& body) {
        HttpRequest r;
        r.method = method;
        r.host = "127.0.0.1";
        r.port = port;
        r.path = "/t/" + page_token + "/" + route;
        // All headers go in one string, each line ending in CRLF.
        r.headers = "X-Orvane-Host: t\xC3\xA9st\r\nContent-Type: application/json\r\n";
        r.body = body;
        r.user_agent = "OrvaneHost/1";
        r.resolve_timeout_ms = r.connect_timeout_ms = 5000;
        r.send_timeout_ms = r.receive_timeout_ms = 15000;
        return r;
    }
};

TEST(HttpWin32, RequestsCarryTheirHeadersAndBodiesAndReadWholeAnswers) {
    RunningStub stub;
    ASSERT_NE(stub.port, 0);
    auto state = stub.os.http_request(stub.request("GET", "api/state", ""));
    EXPECT_EQ(state.failure, HttpFailure::none);
    EXPECT_EQ(state.status, 200u);
    EXPECT_TRUE(state.body.starts_with("{\"balance_orv\":\"1.5\"")) << state.body;
    auto lock = stub.os.http_request(stub.request("POST", "api/lock", "{\"a\":\"\xC3\xA9\"}"));
    EXPECT_EQ(lock.status, 200u);
    EXPECT_EQ(lock.body, R"({"ok":true})");
    auto big = stub.os.http_request(stub.request("GET", "api/big", ""));
    // Only the size is compared, 300321 bytes, so a body cut short at any read boundary would
    // show.
    EXPECT_EQ(big.body.size(), 300000u + 21u);
    auto chunked = stub.os.http_request(stub.request("GET", "api/chunked", ""));
    // A chunked answer comes back as the joined body, with no chunk framing.
    EXPECT_EQ(chunked.body, R"({"a":12})");
    auto failed = stub.os.http_request(stub.request("POST", "api/fail", ""));
    // An HTTP error status is not a transport failure: failure stays none and the status is passed
    // up.
    EXPECT_EQ(failed.failure, HttpFailure::none);
    EXPECT_EQ(failed.status, 400u);

    auto rec = stub.stub.recorded();
    EXPECT_NE(rec.find("request\nGET /t/" + page_token + "/api/state HTTP/1.1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("POST /t/" + page_token + "/api/lock HTTP/1.1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\r\nUser-Agent: OrvaneHost/1\r\n"), std::string::npos) << rec;
    // Header values go out as UTF-8, the body byte for byte with its length.
    EXPECT_NE(rec.find("\r\nX-Orvane-Host: t\xC3\xA9st\r\nContent-Type: application/json\r\n"), std::string::npos) << rec;
    // The body takes 10 bytes, because the accented letter takes two bytes of UTF-8; a count of
    // characters would give 9.
    EXPECT_NE(rec.find("\r\nContent-Length: 10\r\n"), std::string::npos) << rec;
    // The stub records the body after the blank line, followed by its own end marker.
    EXPECT_NE(rec.find("\r\n\r\n{\"a\":\"\xC3\xA9\"}\nend\n"), std::string::npos) << rec;
}

TEST(HttpWin32, AnUnansweredRequestEndsAtItsTimeOutAndNobodyListeningFailsAtOnce) {
    RunningStub stub;
    ASSERT_NE(stub.port, 0);
    auto hang = stub.request("GET", "api/hang", "");
    // Only the receive timeout is shortened, to 700 ms, for a route that never answers.
    hang.receive_timeout_ms = 700;
    auto started = GetTickCount64();
    auto reply = stub.os.http_request(hang);
    auto took = GetTickCount64() - started;
    // A timed-out exchange reports HttpFailure::exchange with status 0.
    EXPECT_EQ(reply.failure, HttpFailure::exchange);
    EXPECT_EQ(reply.status, 0u);
    // The 600 ms floor leaves 100 ms of slack under the 700 ms timeout for the tick counter's
    // coarse steps.
    EXPECT_GE(took, 600u);
    EXPECT_LT(took, 20000u);  // with room for a busy machine, well before the stub gives up after 60 s

    auto none = stub.request("GET", "api/state", "");
    none.port = 1;  // nothing listens there
    none.connect_timeout_ms = 60000;  // a refusal is told apart from a connection's time-out
    started = GetTickCount64();
    reply = stub.os.http_request(none);
    EXPECT_EQ(reply.failure, HttpFailure::exchange);
    // With a 60 s connect timeout, ending within 20 s shows that the refusal ended the request,
    // not the timeout.
    EXPECT_LT(GetTickCount64() - started, 20000u);
}

TEST(SingleInstanceWin32, OneCopyHoldsTheMutexUntilItLetsGo) {
    Win32HostPlatform first(GetModuleHandleW(nullptr));
    ASSERT_EQ(first.claim_single_instance(), InstanceClaim::first);
    {
        Win32HostPlatform second(GetModuleHandleW(nullptr));
        // A second object in the same process is refused, so the claim is held by the mutex's name
        // and not by each object.
        EXPECT_EQ(second.claim_single_instance(), InstanceClaim::already_running);
    }
    // After release a new object claims first again, so release gives the mutex itself up.
    first.release_single_instance();
    Win32HostPlatform third(GetModuleHandleW(nullptr));
    EXPECT_EQ(third.claim_single_instance(), InstanceClaim::first);
}

// Records every event and paints when asked, as the host does.
struct Recorder final : HostEvents {
    Win32HostPlatform& os;
    std::vector<std::string> seen;
    explicit Recorder(Win32HostPlatform& o) : os(o) {}
    void on_posted(PostedEvent e) override {
        // These names are indexed by PostedKind's value, so their order must match the
        // enumeration's.
        static const char* kinds[] = {"line", "ended", "reply", "activate"};
        seen.push_back(std::string(kinds[static_cast<int>(e.kind)]) + ": " + e.text);
        // The window's own messages, then a timer that ends it all.
        if (e.kind == PostedKind::activate) {
            HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
            // Posted, not sent, so they queue in this order and reach the handlers after this
            // event returns: query as "session ending", end with FALSE as "session goes on", then
            // command 1003 and close.
            PostMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
            PostMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
            PostMessageW(window, WM_COMMAND, 1003, 0);
            PostMessageW(window, WM_CLOSE, 0, 0);
            // The timer fires after those queued messages and destroys the window, whose destroy
            // event ends the loop.
            os.set_timer(7, 30);
        }
    }
    void on_close() override { seen.push_back("close"); }
    void on_destroy() override {
        seen.push_back("destroy");
        // Ending the loop here lets run_event_loop return to the test.
        os.end_event_loop();
    }
    void on_resize() override {}
    // Painting goes through paint_status whenever the window asks for a repaint.
    void on_paint() override { os.paint_status("painted"); }
    void on_tray(TrayMouse) override {}
    void on_command(int id) override { seen.push_back("command " + std::to_string(id)); }
    void on_timer(int id) override {
        seen.push_back("timer " + std::to_string(id));
        // The timer is killed before the window is destroyed, so it cannot fire again.
        os.kill_timer(id);
        os.destroy_window();
    }
    void on_webview_environment(bool) override {}
    void on_webview_controller(bool) override {}
    void on_session_ending() override { seen.push_back("session ending"); }
    void on_session_end(bool ending) override { seen.push_back(ending ? "session ends" : "session goes on"); }
    bool on_navigation_starting(const std::optional<std::string>&) override { return true; }
    void on_new_window(const std::optional<std::string>&) override {}
    void on_web_message(const std::optional<std::string>&, const std::optional<std::string>&) override {}
};

TEST(WindowWin32, WorkersPostToTheWindowAndASecondCopyBringsItForward) {
    // The test is skipped where no window can be made.
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    Win32HostPlatform os(GetModuleHandleW(nullptr));
    ASSERT_EQ(os.claim_single_instance(), InstanceClaim::first);
    os.create_main_window("Orvane Wallet", 1120, 820);
    HWND window = FindWindowW(L"OrvaneWalletWindow", nullptr);
    ASSERT_NE(window, nullptr);
    // The window is hidden first, so that being visible later shows bring_first_instance_forward
    // made it so.
    os.hide_window();
    EXPECT_FALSE(IsWindowVisible(window));
    {
        Win32HostPlatform second(GetModuleHandleW(nullptr));
        ASSERT_EQ(second.claim_single_instance(), InstanceClaim::already_running);
        second.bring_first_instance_forward();
    }
    EXPECT_TRUE(IsWindowVisible(window));

    Recorder events(os);
    auto watchdog = orv::testing::event_loop_watchdog(20000);
    std::atomic<bool> posted{false};
    // The worker posts four events from another thread, and they must reach the handlers on the
    // loop's thread in the order posted.
    ASSERT_TRUE(os.start_worker(
        [&] {
            os.post({PostedKind::engine_line, "ENGINE caf\xC3\xA9"});
            os.post({PostedKind::page_reply, "{\"id\":1}"});
            // An empty text gives "ended: " with nothing after the colon.
            os.post({PostedKind::engine_ended, {}});
            os.post({PostedKind::activate, {}});
            posted = true;
        },
        Apartment::multithreaded));
    os.run_event_loop(events);
    *watchdog = true;
    EXPECT_TRUE(posted);
    // The expected order: the posted events as posted, then the window messages queued from
    // on_posted, then the timer and the destroy that ends the loop.
    EXPECT_EQ(events.seen, (std::vector<std::string>{"line: ENGINE caf\xC3\xA9", "reply: {\"id\":1}", "ended: ",
                                                     "activate: ", "session ending", "session goes on",
                                                     "command 1003", "close", "timer 7", "destroy"}));
    // The window no longer exists once the loop has returned.
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace orv::platform
