// UTF-16 at the edge of the Win32 API, and its errors in the wallet's own error type.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orv::platform {

// UTF-8 to UTF-16 and back; what does not convert becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The UTF-8 form of text that is valid UTF-16 (no lone surrogate); none otherwise.
std::optional<std::string> narrow_strict(std::wstring_view wide);

// A Win32 error code as the error the rest of the wallet reads: the common ones as the same
// errno-style error Linux gives (so texts read alike), the rest with the system's own message.
CoreError win32_error(DWORD code);
CoreError last_win32_error();

// A handle closed when it goes.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_ = nullptr;
};

}  // namespace orv::platform
