/*
 * Byte-level text helpers. utf8_lossy walks the input with utf8_prefix, copying each well-formed
 * sequence and writing one replacement character per invalid part. The other helpers are single
 * passes that encode, check or rewrite bytes.
 */
#include "engine/update/update_text.hpp"

#include <cstdint>

namespace orv::engine {

namespace {

// Length of the valid prefix of a UTF-8 sequence starting at s[i]: the whole sequence when it is
// well formed (complete = true), else the bytes that still could have begun one (at least 1).
std::size_t utf8_prefix(std::string_view s, std::size_t i, bool& complete) {
    const auto c = static_cast<unsigned char>(s[i]);
    complete = false;
    std::size_t n = 0;
    // lo and hi bound only the second byte. E0 and F0 raise the floor against overlong forms, ED
    // lowers the ceiling against surrogates, and F4 caps code points at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
        complete = true;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 to FF can begin nothing, so each is one invalid part.
        return 1;
    }
    std::size_t k = 1;
    for (; k < n && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char low = k == 1 ? lo : 0x80;
        const unsigned char high = k == 1 ? hi : 0xBF;
        // The bad byte is not consumed; it is scanned again as a lead. For E0 80 this call returns
        // 1, then 80 returns 1, giving two replacements.
        if (b < low || b > high) return k;
    }
    // Input that ends mid-sequence is incomplete, so a trailing E2 82 becomes one replacement for
    // two bytes.
    complete = k == n;
    return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool complete = false;
        const std::size_t n = utf8_prefix(bytes, i, complete);
        if (complete) out.append(bytes.substr(i, n));
        else out += "\xEF\xBF\xBD";
        i += n;
    }
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            // The byte's high nibble and then its low nibble, in upper-case hex: a space (0x20)
            // becomes "%20".
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        }
    }
    return out;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string fill(std::string_view template_text, std::string_view a) {
    std::string out(template_text);
    if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, a);
    return out;
}

std::string fill(std::string_view template_text, std::string_view a, std::string_view b) {
    std::string out(template_text);
    if (const auto at = out.find("{}"); at != std::string::npos) {
        out.replace(at, 2, a);
        // The search for the second "{}" starts after the inserted text, so a "{}" inside a stays
        // as it is. With no first "{}", b is dropped.
        if (const auto at2 = out.find("{}", at + a.size()); at2 != std::string::npos) out.replace(at2, 2, b);
    }
    return out;
}

}  // namespace orv::engine
