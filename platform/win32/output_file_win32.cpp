#include "platform/output_file.hpp"

#include <algorithm>
#include <utility>

#include "platform/win32/long_path.hpp"
#include "platform/win32/private_access.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

Result<OutputFile> OutputFile::open(const std::filesystem::path& p, bool append, mode_t mode) {
    auto access = CreationAccess::for_mode(mode);
    if (!access) return fail(std::move(access.error()));
    HANDLE h = CreateFileW(extended_path(p).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ,
                           access->attributes(), append ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_win32_error());
    OutputFile f;
    f.handle_ = h;
    return f;
}

OutputFile::OutputFile(OutputFile&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = std::exchange(o.handle_, nullptr);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

bool OutputFile::is_open() const { return handle_ != nullptr; }

Status OutputFile::write(std::span<const char> data) {
    while (!data.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(handle_, data.data(), chunk, &n, nullptr)) return fail(last_win32_error());
        data = data.subspan(n);
    }
    return {};
}

Status OutputFile::close() {
    HANDLE h = std::exchange(handle_, nullptr);
    if (h != nullptr && !CloseHandle(h)) return fail(last_win32_error());
    return {};
}

}  // namespace orv::platform
