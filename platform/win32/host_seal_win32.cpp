/*
 * Seals a secret with DPAPI for the current user and carries the result as one line of base64
 * text, and opens such text again. seal encrypts the bytes with a description stored inside the
 * blob, then encodes the blob without line breaks. unseal decodes the text and asks DPAPI to
 * decrypt it, and returns false on bad base64, on empty input or on a blob DPAPI rejects.
 */
#include "platform/win32/host_platform_win32.hpp"

#include <wincrypt.h>

namespace orv::platform {

namespace {

// Returns an empty string on any decoding failure, which unseal treats as a refusal.
std::string base64_decode(const std::string& text) {
    DWORD n = 0;
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &n, nullptr,
                              nullptr))
        return {};
    std::string out(n, '\0');
    if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr))
        return {};
    out.resize(n);
    return out;
}

}  // namespace

std::optional<std::string> Win32HostPlatform::seal(std::string_view secret, const std::string& description) {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB out{};
    std::wstring desc = widen(description);
    // The flag makes the call fail rather than show any prompt.
    if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return std::nullopt;
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    DWORD n = 0;
    // NOCRLF keeps the box on one line.
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), flags, nullptr, &n))
        return std::nullopt;
    std::string box(n, '\0');
    if (!CryptBinaryToStringA(reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), flags, box.data(), &n))
        return std::nullopt;
    box.resize(n);
    while (!box.empty() && box.back() == '\0') box.pop_back();
    return box;
}

bool Win32HostPlatform::unseal(const std::string& box, std::string& secret) {
    std::string blob = base64_decode(box);
    if (blob.empty()) return false;
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return false;
    secret.assign(reinterpret_cast<char*>(out.pbData), out.cbData);
    // The decrypted copy is wiped before it is freed.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return true;
}

}  // namespace orv::platform
