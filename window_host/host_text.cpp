/*
 * Converts between UTF-8 and UTF-16 by decoding one code point at a time and encoding it again,
 * never failing. Malformed UTF-8 and unpaired UTF-16 surrogates become U+FFFD. utf8_to_utf16 reads
 * with next_code_point and writes with put_utf16, while utf16_to_utf8 joins surrogate pairs itself
 * and writes with put_utf8. cut_utf16_units goes through both conversions, and exe_folder only
 * slices the path string.
 */
#include "window_host/host_text.hpp"

namespace orv::host {

namespace {

constexpr char32_t replacement = 0xFFFD;

// Picks one to four bytes by the code point's range; U+20AC falls below 0x10000 and gives E2 82
// AC. Neither caller here passes a surrogate value.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void put_utf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<char16_t>(c);
    } else {
        // U+1F600 minus 0x10000 is 0xF600, which splits into the high half D83D and the low half
        // DE00.
        c -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (c >> 10));
        out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
}

// One code point from UTF-8 at `i`; a malformed or cut sequence gives one replacement character
// for its longest valid start, and reading goes on after it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // For each lead byte the code sets the continuation count, the smallest value allowed and
    // tighter bounds on the first continuation byte. Those bounds turn away overlong forms and
    // surrogates before the bad byte is used, so `i` stops after the lead and the bad byte is read
    // again as a start of its own. This is why E0 80 80 gives three replacements.
    auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    int more = 0;
    char32_t c = 0;
    char32_t lo = 0x80;
    char32_t first_lo = 0x80, first_hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2, c = b & 0x0F, lo = 0x800;
        if (b == 0xE0) first_lo = 0xA0;
        if (b == 0xED) first_hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3, c = b & 0x07, lo = 0x10000;
        if (b == 0xF0) first_lo = 0x90;
        if (b == 0xF4) first_hi = 0x8F;
    } else {
        return replacement;
    }
    for (int k = 0; k < more; ++k) {
        // A sequence cut off by the end gives one replacement; the valid bytes already read stay
        // used.
        if (i >= s.size()) return replacement;
        auto t = static_cast<unsigned char>(s[i]);
        char32_t min = k == 0 ? first_lo : 0x80, max = k == 0 ? first_hi : 0xBF;
        if (t < min || t > max) return replacement;
        c = (c << 6) | (t & 0x3F);
        ++i;
    }
    return c >= lo ? c : replacement;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Only a high half followed by a low half is joined; any other half becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacement;
        }
        put_utf8(out, c);
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) put_utf16(out, next_code_point(text, i));
    return out;
}

// A text already short enough comes back byte for byte, invalid bytes included. A cut between two
// surrogate halves leaves a lone high half, so "a😀" cut to 2 units gives "a" then U+FFFD.
std::string cut_utf16_units(std::string_view text, std::size_t units) {
    auto wide = utf8_to_utf16(text);
    if (wide.size() <= units) return std::string(text);
    return utf16_to_utf8(std::u16string_view(wide).substr(0, units));
}

// "/opt/orv/app" gives "/opt/orv". A path whose only separator is its first byte, such as "/app",
// gives an empty string, not ".".
std::string exe_folder(std::string_view program_path) {
    auto slash = program_path.find_last_of("\\/");
    if (slash == std::string_view::npos) return ".";
    return std::string(program_path.substr(0, slash));
}

}  // namespace orv::host
