// The scripted signer's program on Windows (testing/script_signer.hpp says what it does): its
// answers are in "script-signer.answers" beside it, a JSON list of texts.
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/win32/wide.hpp"

namespace {

namespace fs = std::filesystem;

// 32768 wide characters is the longest extended path. n is the number of characters copied, so the
// resize drops the unused buffer; the folder holds the answers file and the logs.
fs::path own_folder() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf).parent_path();
}

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Writes straight to the standard output handle, with no stream buffer, so each answer reaches the
// reader at once.
void write_out(const std::string& text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD n = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Builds the same name as event_name in script_signer_win32.cpp, so both processes share one
// auto-reset event. Backslashes are replaced because kernel object names reserve them.
// CreateEventW opens the event when the other side has already made it.
HANDLE named_event(const fs::path& dir, const wchar_t* what) {
    std::wstring name = L"orvane-script-signer-" + dir.native() + L"-" + what;
    for (wchar_t& c : name)
        if (c == L'\\') c = L'/';
    return CreateEventW(nullptr, FALSE, FALSE, name.c_str());
}

// The search resumes after the inserted text, so a replacement that contains `what` is not scanned
// again.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) s.replace(at, what.size(), with);
}

}  // namespace

int main() {
    const fs::path dir = own_folder();
    std::vector<std::string> answers;
    // A missing or malformed answers file leaves the list empty, so every request then gets the
    // default answer.
    if (auto list = orv::json::parse(read_all(dir / "script-signer.answers")); list && list->is_array())
        for (const auto& a : *list) answers.push_back(a.get<std::string>());
    {
        std::ofstream env(dir / "signer-env.log", std::ios::binary);
        wchar_t* block = GetEnvironmentStringsW();
        // The block is a run of NUL-terminated strings ending with an empty one; hidden entries
        // whose name starts with '=' are skipped.
        for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1)
            if (*e != L'=') env << orv::platform::narrow(e) << "\n";
        FreeEnvironmentStringsW(block);
        std::ofstream(dir / "signer-pid.log", std::ios::binary) << GetCurrentProcessId() << "\n";
    }
    const HANDLE held = named_event(dir, L"held");
    const HANDLE release = named_event(dir, L"release");
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    std::size_t n = 0;
    for (;;) {
        // Bytes are buffered until a whole line is present. A failed read or a read of 0 bytes,
        // when standard input is closed, ends the program.
        auto nl = pending.find('\n');
        if (nl == std::string::npos) {
            char buf[4096];
            DWORD got = 0;
            if (!ReadFile(in, buf, sizeof buf, &got, nullptr) || got == 0) return 0;
            pending.append(buf, got);
            continue;
        }
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        std::ofstream(dir / "signer-requests.log", std::ios::binary | std::ios::app) << line << "\n";
        std::uint64_t id = 0;
        std::smatch m;
        if (std::regex_search(line, m, std::regex("\"id\":([0-9]+)"))) id = std::stoull(m[1]);
        std::string a = n < answers.size() ? answers[n] : R"({"id":{id},"ok":true,"result":{}})";
        ++n;
        replace_all(a, "{id}", std::to_string(id));
        // id is unsigned, so for id 0 {prev} becomes 18446744073709551615.
        replace_all(a, "{prev}", std::to_string(id - 1));
        if (a == "EXIT") return 0;
        if (a.starts_with("HOLD")) {
            // The id goes into the file before the event is set, so wait_until_held finds it once
            // it wakes. Afterwards the 4 characters of HOLD and one newline are stripped.
            std::ofstream(dir / "signer-held", std::ios::binary) << id << "\n";
            SetEvent(held);
            WaitForSingleObject(release, INFINITE);
            a.erase(0, 4);
            if (a.starts_with("\n")) a.erase(0, 1);
            write_out(a + "\n");
        } else if (a == "HANG") {
            // No answer is written; after the hour the loop goes back to reading.
            Sleep(3600 * 1000);
        } else if (a.ends_with("\nHANG")) {
            // 5 is the length of "\nHANG".
            write_out(a.substr(0, a.size() - 5) + "\n");
            Sleep(3600 * 1000);
        } else if (!a.empty()) {
            write_out(a + "\n");
        }
    }
}
