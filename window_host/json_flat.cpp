/*
 * Escapes text for JSON strings and picks single values out of JSON text by searching for the
 * quoted key, without parsing. json_flat_value returns the value's raw bytes and ends a string at
 * its next quote. json_string_field allows anything between the key and the colon and unescapes
 * quoted values through read_quoted and append_utf8. It also trims trailing spaces and line ends
 * from bare values.
 */
#include "window_host/json_flat.hpp"

#include <cstdio>

namespace orv::host {

namespace {

// Counts exactly what json_escape writes: 2 for the five short escapes, 6 for other control bytes,
// 1 for anything else. For example, "a\x01" counts 7.
std::size_t escaped_size(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        n += b == 0x09 || b == 0x0A || b == 0x0D || b == 0x22 || b == 0x5C ? 2 : b < 0x20 ? 6 : 1;
    }
    return n;
}

}  // namespace

std::string json_escape(std::string_view text) {
    // Sized once, so that escaping a password leaves no copy behind in an outgrown buffer.
    std::string out;
    out.reserve(escaped_size(text));
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        switch (b) {
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0D: out += "\\r"; break;
        case 0x22: out += "\\\""; break;
        case 0x5C: out += "\\\\"; break;
        default:
            if (b < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", b);
                out += buf;
            } else {
                // Bytes from 0x7F up pass unchanged, so UTF-8 and DEL stay as they are.
                out += c;
            }
        }
    }
    return out;
}

// The key's pattern is appended piece by piece: GCC 12 warns (-Wrestrict) of a false overlap in a
// literal + a temporary string at -O2.
std::string json_flat_value(std::string_view json, std::string_view key) {
    std::string pattern = "\"";
    pattern += key;
    pattern += "\":";
    // The first match anywhere counts, even inside a nested object.
    auto at = json.find(pattern);
    if (at == std::string_view::npos) return {};
    auto i = at + pattern.size();
    while (i < json.size() && json[i] == ' ') ++i;
    if (i >= json.size()) return {};
    if (json[i] == '"') {
        // The next quote ends the value even when a backslash escapes it, and nothing is
        // unescaped.
        auto close = json.find('"', i + 1);
        if (close == std::string_view::npos) return {};
        return std::string(json.substr(i + 1, close - i - 1));
    }
    // Nothing is trimmed, and an array is cut at its first comma: "[1,2]" gives "[1".
    auto end = json.find_first_of(",}", i);
    if (end == std::string_view::npos) end = json.size();
    return std::string(json.substr(i, end - i));
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lone surrogate halves come out as three bytes each, like any other code unit from 0x800 up.
void append_utf8(std::string& out, unsigned v) {
    // Callers pass at most 0xFFFF, so three bytes are always enough.
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x800) {
        out += static_cast<char>(0xC0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (v & 0x3F));
    }
}

std::string read_quoted(std::string_view json, std::size_t i) {
    // Unescaping never lengthens a text: one allocation, and no outgrown copy of a secret value.
    std::string out;
    out.reserve(json.size() - i);
    while (i < json.size() && json[i] != '"') {
        char c = json[i];
        // A backslash as the last byte is kept as itself.
        if (c != '\\' || i + 1 >= json.size()) {
            out += c;
            ++i;
            continue;
        }
        char e = json[i + 1];
        i += 2;
        switch (e) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            // The four bytes counted here may include the closing quote.
            if (json.size() - i >= 4) {
                unsigned v = 0;
                for (std::size_t k = 0; k < 4; ++k) {
                    int d = hex_digit(json[i + k]);
                    if (d < 0) break;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                append_utf8(out, v);
                i += 4;
            } else {
                // With fewer than four bytes left only 'u' is written, and the rest is read as
                // plain text.
                out += 'u';
            }
            break;
        // Any other escape writes its second byte as is, so \b gives 'b' and \/ gives '/'.
        default: out += e;
        }
    }
    return out;
}

}  // namespace

std::string json_string_field(std::string_view json, std::string_view key) {
    std::string pattern = "\"";
    pattern += key;
    pattern += '"';
    // The pattern also matches a string value: in {"a":"token","b":"next"} the value "token"
    // matches, and "next", after the following colon, is what gets read.
    auto at = json.find(pattern);
    if (at == std::string_view::npos) return {};
    auto colon = json.find(':', at + pattern.size());
    if (colon == std::string_view::npos) return {};
    auto i = colon + 1;
    while (i < json.size() && (json[i] == ' ' || json[i] == '\t')) ++i;
    if (i >= json.size()) return {};
    // The value is unescaped up to the first quote not taken by an escape, or to the end if none
    // follows.
    if (json[i] == '"') return read_quoted(json, i + 1);
    auto end = json.find_first_of(",}", i);
    if (end == std::string_view::npos) end = json.size();
    std::string bare(json.substr(i, end - i));
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\r' || bare.back() == '\n')) bare.pop_back();
    return bare;
}

}  // namespace orv::host
