#include "platform/win32/long_path.hpp"

#include <windows.h>

namespace orv::platform {

namespace {

// CreateDirectoryW's own limit, the lowest of the file calls': room for an 8.3 name below.
constexpr std::size_t kShortEnough = MAX_PATH - 12;

std::wstring full_path(const std::wstring& p) {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
        if (n == 0) return p;
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

bool has_prefix(const std::wstring& p) { return p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\"); }

std::wstring with_prefix(const std::wstring& full) {
    if (has_prefix(full)) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring without_prefix(const std::wstring& p) {
    if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + p.substr(8);
    if (p.starts_with(L"\\\\?\\")) return p.substr(4);
    return p;
}

// The 8.3 form, or none where the volume keeps no short names. Asked plainly first, since not
// every system reads the "\\?\" form here.
std::wstring short_form(const std::wstring& full) {
    for (const std::wstring& asked : {full, with_prefix(full)}) {
        std::wstring out(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetShortPathNameW(asked.c_str(), out.data(), static_cast<DWORD>(out.size()));
            if (n == 0) break;
            if (n < out.size()) {
                out.resize(n);
                return without_prefix(out);
            }
            out.resize(n);
        }
    }
    return {};
}

}  // namespace

std::wstring extended_path(const std::filesystem::path& p) {
    const std::wstring& native = p.native();
    if (has_prefix(native)) return native;
    // A relative name is measured whole: the working folder may be deep already.
    if (native.size() < kShortEnough && !p.is_relative()) return native;
    const std::wstring full = full_path(native);
    return full.size() < kShortEnough ? native : with_prefix(full);
}

std::wstring startable_program(const std::wstring& program) {
    if (program.size() < MAX_PATH) return program;
    const std::wstring full = full_path(without_prefix(program));
    const std::wstring shorter = short_form(full);
    if (!shorter.empty() && shorter.size() < MAX_PATH) return with_prefix(shorter);
    return with_prefix(full);
}

std::wstring startable_folder(const std::wstring& folder) {
    // The working folder is kept with a final separator, within MAX_PATH.
    if (folder.size() < MAX_PATH - 1) return folder;
    const std::wstring shorter = short_form(full_path(without_prefix(folder)));
    if (!shorter.empty() && shorter.size() < MAX_PATH - 1) return shorter;
    return folder;
}

}  // namespace orv::platform
