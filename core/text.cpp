#include "core/text.hpp"

#include <cstdint>

namespace orv {

namespace {

bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Decodes the well-formed UTF-8 sequence at s[i]; its length, or 0 when it is not one.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        unsigned v = b(k);
        unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (v < l || v > h) return 0;
        cp = (cp << 6) | (v & 0x3F);
    }
    return n;
}

}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::uint32_t cp = 0;
        std::size_t n = decode_at(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::uint32_t cp = 0;
        std::size_t n = decode_at(s, start, cp);
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            // A byte that is not UTF-8 belongs to the piece it stands in.
            ++i;
            continue;
        }
        if (is_white_space(cp)) {
            if (i > start) pieces.push_back(s.substr(start, i - start));
            start = i + n;
        }
        i += n;
    }
    if (s.size() > start) pieces.push_back(s.substr(start));
    return pieces;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool is_hidden_char(std::uint32_t cp) {
    struct Range {
        std::uint32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0000, 0x001F}, {0x007F, 0x009F},    // controls
        {0x00AD, 0x00AD},                      // soft hyphen
        {0x034F, 0x034F},                      // combining grapheme joiner
        {0x061C, 0x061C},                      // Arabic letter mark
        {0x115F, 0x1160}, {0x17B4, 0x17B5},    // fillers and invisible vowels
        {0x180B, 0x180F},                      // Mongolian selectors and vowel separator
        {0x200B, 0x200F},                      // zero-width characters, LRM, RLM
        {0x2028, 0x202E},                      // line and paragraph separators, embeddings, overrides
        {0x2060, 0x206F},                      // word joiner, invisible operators, isolates, deprecated formats
        {0x3164, 0x3164}, {0xFFA0, 0xFFA0},    // Hangul fillers
        {0xFE00, 0xFE0F},                      // variation selectors
        {0xFEFF, 0xFEFF},                      // zero-width no-break space
        {0xFFF0, 0xFFFB},                      // interlinear annotations and unassigned specials
        {0x1BCA0, 0x1BCA3},                    // shorthand format controls
        {0x1D173, 0x1D17A},                    // musical format controls
        {0xE0000, 0xE0FFF},                    // tags and variation selectors supplement
    };
    for (const Range& r : ranges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

std::string visible_text(std::string_view s, bool keep_line_breaks, bool& escaped) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            const auto b = static_cast<unsigned char>(s[i]);
            out += "<0x";
            out += hex[b >> 4];
            out += hex[b & 15];
            out += '>';
            escaped = true;
            ++i;
            continue;
        }
        const bool kept = keep_line_breaks && (cp == '\n' || cp == '\t' || (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n'));
        if (!kept && is_hidden_char(cp)) {
            std::string digits;
            for (std::uint32_t v = cp; v != 0 || digits.size() < 4; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
            out += "<U+" + digits + ">";
            escaped = true;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace orv
