// A stand-in for the engine in the host's tests. It writes the hand-over lines, answers a few
// canned routes on 127.0.0.1 and writes down exactly what it was given: its arguments, its
// working folder and every request, head and body. It ends when its standard input ends.
// It builds for Linux and, with Winsock, for Windows (the Win32 backend's tests under wine).
//   STUB_ENGINE_RECORD  file that receives the record (appended)
//   STUB_ENGINE_MODE    normal | ignore_eof | exit_early | two_hosts | framing | bad_url | slow_end
// (slow_end: after its input ends it takes 1.5 s more, as an engine's last saves may.)
#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/detached.hpp"

namespace {

#ifdef _WIN32
using Socket = SOCKET;
using socklen_t = int;
constexpr int no_signal = 0;
void close_socket(Socket s) { ::closesocket(s); }
long process_id() { return static_cast<long>(GetCurrentProcessId()); }
std::string utf8(const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}
std::string working_folder() {
    wchar_t buf[4096] = {};
    GetCurrentDirectoryW(4096, buf);
    return utf8(buf);
}
#else
using Socket = int;
constexpr int no_signal = MSG_NOSIGNAL;
void close_socket(Socket s) { ::close(s); }
long process_id() { return static_cast<long>(::getpid()); }
std::string working_folder() {
    char cwd[4096] = {};
    (void)!::getcwd(cwd, sizeof cwd);
    return cwd;
}
#endif

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr const char* page_token = "0123456789abcdef0123456789abcdef";
constexpr const char* host_token = "fedcba9876543210fedcba9876543210";
constexpr const char* state_body =
    R"({"balance_orv":"1.5","network":{"name":"devnet"},"node":{"block":1234,"state":"ok"},"phase":"home"})";

std::mutex record_mutex;

void record(const std::string& text) {
#ifdef _WIN32
    // Wide, so that a folder whose name is outside the ANSI code page still works.
    const wchar_t* path = _wgetenv(L"STUB_ENGINE_RECORD");
#else
    const char* path = std::getenv("STUB_ENGINE_RECORD");
#endif
    if (!path) return;
    std::lock_guard lock(record_mutex);
    std::ofstream(std::filesystem::path(path), std::ios::app | std::ios::binary) << text;
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string answer(const std::string& request_line) {
    auto route = [&](const std::string& method, const std::string& path) {
        return request_line.starts_with(method + " /t/" + page_token + "/" + path + " ");
    };
    auto reply = [](int status, const std::string& body) {
        return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    };
    if (route("GET", "api/state")) return reply(200, state_body);
    if (route("POST", "api/lock")) return reply(200, R"({"ok":true})");
    if (route("POST", "api/refuse")) return reply(200, R"({"ok": false,"why":"no"})");
    if (route("POST", "api/fail")) return reply(400, R"({"error":"refused: the host's token is needed"})");
    if (route("GET", "api/big")) return reply(200, R"({"ok":true,"fill":")" + std::string(300000, 'x') + "\"}");
    if (route("GET", "api/chunked")) {
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "5\r\n{\"a\":\r\n3\r\n12}\r\n0\r\n\r\n";
    }
    return reply(400, R"({"error":"unknown route"})");
}

void serve_one(Socket c) {
    std::string raw;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (true) {
        if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
            auto at = raw.find("Content-Length: ");
            if (at != std::string::npos && at < head_end) want = std::stoul(raw.substr(at + 16));
        }
        if (head_end != std::string::npos && raw.size() >= head_end + 4 + want) break;
        auto n = ::recv(c, buf, static_cast<int>(sizeof buf), 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    record("request\n" + raw + "\nend\n");
    // A request that is read and never answered, for the client's receive time-out.
    if (raw.starts_with("GET /t/" + std::string(page_token) + "/api/hang ")) {
        pause_ms(60000);
        close_socket(c);
        return;
    }
    auto out = answer(raw.substr(0, raw.find("\r\n")));
    (void)!::send(c, out.data(), static_cast<int>(out.size()), no_signal);
    close_socket(c);
}

Socket listen_loopback(int& port) {
    Socket fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::exit(3);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int stub_main(const std::vector<std::string>& argv) {
    std::string mode = std::getenv("STUB_ENGINE_MODE") ? std::getenv("STUB_ENGINE_MODE") : "normal";
    std::string args;
    for (std::size_t i = 1; i < argv.size(); ++i) args += std::string(i > 1 ? "|" : "") + argv[i];
    record("argv " + args + "\ncwd " + working_folder() + "\n");

    if (mode == "framing") {
        // Lines split across writes, CR CR LF, CR LF, an empty line and a last line without LF.
        say("one\r\r\ntw");
        pause_ms(20);
        say("o\r\n\nENGINEx\n");
        pause_ms(20);
        say("partial");
        return 0;
    }
    int port = 0;
    Socket listener = listen_loopback(port);
    orv::platform::run_detached([listener] {
        for (;;) {
            Socket c = ::accept(listener, nullptr, nullptr);
#ifdef _WIN32
            if (c != INVALID_SOCKET) orv::platform::run_detached([c] { serve_one(c); });
#else
            if (c >= 0) orv::platform::run_detached([c] { serve_one(c); });
#endif
        }
    });

    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/t/" + page_token + "/";
    if (mode == "bad_url") url = "http://example.com:" + std::to_string(port) + "/t/" + page_token + "/";
    say("ENGINE {\"pid\":" + std::to_string(process_id()) + ",\"url\":\"" + url + "\"}\n");
    say(std::string("HOST {\"biometric_file\":\"/data/biometric.json\",\"token\":\"") + host_token + "\"}\n");
    if (mode == "two_hosts") say("HOST {\"biometric_file\":\"/elsewhere\",\"token\":\"00000000000000000000000000000000\"}\n");
    if (mode == "exit_early") {
        pause_ms(300);
        return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) record("input line " + line + "\n");
    record("input ended\n");
    if (mode == "ignore_eof")
        for (;;) pause_ms(1000);
    if (mode == "slow_end") {
        pause_ms(1500);
        record("ended\n");
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
// Wide arguments, so a folder's name arrives whole; standard output in binary mode, so the lines
// go out byte for byte.
int wmain(int argc, wchar_t** argv) {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
    _setmode(_fileno(stdout), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
    return stub_main(args);
}
#else
int main(int argc, char** argv) { return stub_main(std::vector<std::string>(argv, argv + argc)); }
#endif
