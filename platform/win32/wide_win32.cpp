/*
 * Converts between UTF-8 and UTF-16 for Win32 calls, and turns Win32 error codes into CoreError.
 * Each conversion first asks the API for the output length and then converts into a buffer of
 * exactly that size. win32_error gives the codes listed in kMapped as errno values and builds any
 * other code's error from the system's message text.
 */
#include "platform/win32/wide.hpp"

#include <cerrno>

namespace orv::platform {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // A failed size query gives 0, which leaves the result empty.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    // Sized by the query above, so the second call fills the whole buffer with no terminator to
    // trim.
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::optional<std::string> narrow_strict(std::wstring_view wide) {
    if (wide.empty()) return std::string();
    // WC_ERR_INVALID_CHARS makes a lone surrogate fail the size query, which then returns 0 and
    // gives none.
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

namespace {

struct Mapped {
    DWORD win32;
    int posix;
};

// Several Win32 codes share one errno: ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND both give
// ENOENT.
constexpr Mapped kMapped[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},    {ERROR_PATH_NOT_FOUND, ENOENT},      {ERROR_INVALID_NAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},     {ERROR_SHARING_VIOLATION, EACCES},   {ERROR_LOCK_VIOLATION, EACCES},
    {ERROR_FILE_EXISTS, EEXIST},       {ERROR_ALREADY_EXISTS, EEXIST},      {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},  {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},   {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_BROKEN_PIPE, EPIPE},        {ERROR_NO_DATA, EPIPE},              {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_DIRECTORY, ENOTDIR},        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},    {ERROR_TIMEOUT, ETIMEDOUT},
    {WAIT_TIMEOUT, ETIMEDOUT},         {ERROR_INVALID_PARAMETER, EINVAL},   {ERROR_BAD_EXE_FORMAT, ENOEXEC},
};

}  // namespace

CoreError win32_error(DWORD code) {
    // A linear search that returns the first matching entry.
    for (const Mapped& m : kMapped)
        if (m.win32 == code) return CoreError::os_error(m.posix);
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // When the system has no text for the code, a generic one stands in, still followed by the
    // number.
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : "system error";
    if (text != nullptr) LocalFree(text);
    // Trailing line breaks, periods and spaces go, so the code in parentheses follows the words
    // directly.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.' ||
                                message.back() == ' '))
        message.pop_back();
    return CoreError::from_io(IoError{0, message + " (os error " + std::to_string(code) + ")"});
}

CoreError last_win32_error() { return win32_error(GetLastError()); }

}  // namespace orv::platform
