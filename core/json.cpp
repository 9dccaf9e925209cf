/*
 * Reads JSON text strictly into Node trees that keep where each value starts and ends, or only
 * checks the text and hands back views of an array's items or an object's member texts for a later
 * read. One Parser holds the cursor, the current line and where that line starts; every reading
 * method moves that cursor, and reading and checking share one grammar through null targets. Trees
 * convert to and from nlohmann Values, and Values are written compact, pretty or straight into a
 * SecretString. Node strings are wiped when their node goes, and the error builders give the
 * reader's messages with positions.
 */
#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace orv::json {

// Child nodes in items and member values are Nodes too, so each level wipes its own strings as its
// vectors are destroyed.
Node::~Node() {
    wipe_string(str);
    for (Member& m : members) wipe_string(m.key);
}

// The scan does not stop at the first match, so a name given twice finds its last value, as
// to_value and take_value keep; null when no member has the name.
const Node* Node::find(std::string_view key) const {
    const Node* found = nullptr;
    for (const Member& m : members)
        if (m.key == key) found = &m.value;
    return found;
}

namespace {

#ifndef ORVANE_FUZZ_PLANTED_FAULT
// enter rejects a container when depth + 1 exceeds this, and the top-level value has depth 0, so
// 127 nested arrays or objects read and the 128th fails.
constexpr int kMaxDepth = 127;
#else
// A fuzz build that must show its run catches a broken bound.
constexpr int kMaxDepth = 200;
#endif

// Only the four JSON white-space bytes; form feed and other spacing are not skipped.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte that stands for itself inside a string: printable ASCII other than the quotation mark and
// the backslash.
constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Whether each byte stands for itself inside a string (`is_plain`), looked up.
constexpr std::array<bool, 256> kPlainBytes = [] {
    // Built at compile time from is_plain so the byte loop in plain_run costs one lookup per byte.
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = is_plain(static_cast<unsigned char>(c));
    return table;
}();

// The end of the run of plain bytes from `at` on: eight bytes at a time while none of them is
// other, then byte by byte.
inline std::size_t plain_run(std::string_view s, std::size_t at) {
    // Each byte of kOnes is 1 and each byte of kHighs is 0x80; the word tests flag a byte whose
    // high bit is set after subtracting, so a nonzero result means some byte may stop the run.
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = 0x8080808080808080u;
    const char* p = s.data() + at;
    const char* const end = s.data() + s.size();
    // Whether any byte of the word is zero.
    const auto any_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
    // A flagged word only ends the fast loop; the byte loop below then finds the exact stopping
    // byte, so a test that flags more than needed costs speed but never a wrong length. memcpy
    // reads the eight bytes with no alignment need.
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        // Marks bytes below 0x20; bytes of 0x80 and up are caught by w & kHighs, and the XORs turn
        // each quotation mark or backslash into a zero byte for any_zero.
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
        if ((below_space | any_zero(w ^ (kOnes * '"')) | any_zero(w ^ (kOnes * '\\')) | (w & kHighs)) != 0) break;
        p += 8;
    }
    while (p < end && kPlainBytes[static_cast<unsigned char>(*p)]) ++p;
    return static_cast<std::size_t>(p - s.data());
}

// Returns -1 for any byte that is not a hex digit, which hex4 reports as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point in one to four bytes; e.g. U+00E9 gives 0xC3 0xA9 and U+1F600 gives 0xF0
// 0x9F 0x98 0x80. The string reader passes no surrogate and nothing above U+10FFFF.
void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // The caller guarantees s[i] exists; the length check below comes before any continuation byte
    // is read.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t n;
    std::uint32_t lo = 0x80, hi = 0xBF;
    // The narrowed second-byte ranges refuse overlong forms (0xE0, 0xF0), encoded surrogates
    // (0xED) and code points above U+10FFFF (0xF4); lead bytes 0xC0, 0xC1 and 0xF5 up are never
    // accepted.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else return 0;
    if (i + n > s.size()) return 0;
    if (b(1) < lo || b(1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    return n;
}

// One grammar for reading a value into a node and for only checking it (a null node): a text
// handed on unread is held to exactly the rules a parsed one is.
class Parser {
public:
    // Holds only a view: the text must outlive the Parser and every string_view or span its
    // results give back.
    explicit Parser(std::string_view s) : s_(s) {}

    // Any non-space byte after the value fails as trailing characters.
    JResult<Node> document() {
        Node n;
        if (auto r = value(&n, 0); !r) return jfail(std::move(r.error()));
        if (auto r = end_of_text(); !r) return jfail(std::move(r.error()));
        return n;
    }

    // The whole text checked; when it is an array, the texts of its items.
    JResult<std::optional<std::vector<std::string_view>>> item_texts() {
        // A text that is not an array is still checked fully but answers an empty optional; an
        // empty array answers an engaged, empty list. Each view starts at the item's first byte
        // and ends after its last, leaving out white space and commas.
        return whole<std::vector<std::string_view>>('[', [&](std::vector<std::string_view>& out) {
            return array_items(0, [&](int depth) -> JResult<void> {
                auto text = value_text(depth);
                if (!text) return jfail(std::move(text.error()));
                out.push_back(*text);
                return {};
            });
        });
    }

    // The whole text checked; when it is an object, its members' names and the texts of their values.
    JResult<std::optional<std::vector<MemberText>>> member_texts() {
        // Names are decoded into their entries while values stay undecoded text; every member is
        // kept in order, including a name given more than once.
        return whole<std::vector<MemberText>>('{', [&](std::vector<MemberText>& out) {
            return object_members(
                0, [&]() -> std::string* { return &out.emplace_back().key; },
                [&](int depth, Pos) -> JResult<void> {
                    auto text = value_text(depth);
                    if (!text) return jfail(std::move(text.error()));
                    out.back().value = *text;
                    return {};
                });
        });
    }

    // The whole text checked; when it is an array, its items' texts, with the members of each
    // item that is an object.
    JResult<std::optional<ItemTexts>> item_member_texts() {
        constexpr std::size_t kNoMembers = std::numeric_limits<std::size_t>::max();
        std::vector<std::size_t> first;  // where each item's members begin; none: no object
        // Room at once for a batch's calls or answers: no more objects than opening braces, no more
        // members than colons, up to a bound that no text alone makes room beyond.
        constexpr std::size_t kMostItems = 4096;
        constexpr std::size_t kMostMembers = 4 * kMostItems;
        // The counts include bytes inside strings, so before the caps they can only overstate the
        // need.
        std::size_t braces = 0;
        std::size_t colons = 0;
        for (const char c : s_) {
            braces += c == '{';
            colons += c == ':';
        }
        auto read = whole<ItemTexts>('[', [&](ItemTexts& out) {
            out.items.reserve(std::min(braces, kMostItems));
            out.members.reserve(std::min(colons, kMostMembers));
            first.reserve(std::min(braces, kMostItems));
            return array_items(0, [&](int depth) -> JResult<void> {
                // White space is skipped first so the item's text and the look at its first byte
                // both start at the value itself.
                skip_ws();
                const std::size_t begin = i_;
                if (!eof() && peek() == '{') {
                    // The index where this object's members will begin; the views are made only
                    // once out.members stops growing.
                    first.push_back(out.members.size());
                    auto r = object_members(
                        depth, [&]() -> std::string* { return &out.members.emplace_back().key; },
                        [&](int inner, Pos) -> JResult<void> {
                            auto text = value_text(inner);
                            if (!text) return jfail(std::move(text.error()));
                            out.members.back().value = *text;
                            return {};
                        });
                    if (!r) return r;
                } else {
                    first.push_back(kNoMembers);
                    // Non-object items are only checked, at the same depth an object here would
                    // get.
                    if (auto r = value(nullptr, depth); !r) return r;
                }
                // The members span is filled in after the whole array is read.
                out.items.push_back(ItemText{s_.substr(begin, i_ - begin), std::nullopt});
                return {};
            });
        });
        if (!read || !*read) return read;
        // The list of members is whole now: each object item views its part of it.
        ItemTexts& out = **read;
        const std::span<const MemberText> all(out.members);
        std::size_t end = all.size();
        // Walking backward, each object item ends where the next object item begins; e.g. items
        // {a,b}, 7, {c} give first = 0, none, 2 over three members, so the last takes [2,3) and
        // the first [0,2). An empty object item gets an empty span.
        for (std::size_t k = out.items.size(); k-- > 0;) {
            if (first[k] == kNoMembers) continue;
            out.items[k].members = all.subspan(first[k], end - first[k]);
            end = first[k];
        }
        return read;
    }

private:
    // The text being read; every view the results hold points into it.
    std::string_view s_;
    std::size_t i_ = 0;
    // Counts from 1 and only advances in skip_ws: a raw newline is only valid between tokens,
    // since strings refuse control bytes.
    std::uint32_t line_ = 1;
    // Index of the first byte of the current line, the base for columns.
    std::size_t line_start_ = 0;

    bool eof() const { return i_ >= s_.size(); }
    // Only valid when not at the end; each caller tests eof first.
    char peek() const { return s_[i_]; }

    // The column of a byte counts the bytes of its line up to and including it; at the end of
    // the text it counts the bytes of the last line.
    Pos pos_of(std::size_t idx) const {
        return {line_, static_cast<std::uint32_t>(idx - line_start_ + 1)};
    }
    Pos eof_pos() const { return {line_, static_cast<std::uint32_t>(s_.size() - line_start_)}; }
    // Points at the current byte, or at the end of the text when the cursor has run past it.
    JsonError err_at_byte(const char* msg) const {
        return error_at(msg, eof() ? eof_pos() : pos_of(i_));
    }
    JsonError err_eof(const char* msg) const { return error_at(msg, eof_pos()); }

    void skip_ws() {
        while (i_ < s_.size() && is_ws(s_[i_])) {
            if (s_[i_] == '\n') {
                ++line_;
                line_start_ = i_ + 1;
            }
            ++i_;
        }
    }

    // The whole text checked: a value that opens with `open` read by `read`, any other only checked.
    template <class Out, class Read>
    JResult<std::optional<Out>> whole(char open, Read read) {
        std::optional<Out> out;
        skip_ws();
        // The opening byte alone decides the path, so a value of another type is only checked and
        // answers an empty optional; an empty text fails as EOF while parsing a value.
        if (!eof() && peek() == open) {
            out.emplace();
            if (auto r = read(*out); !r) return jfail(std::move(r.error()));
        } else if (auto r = value(nullptr, 0); !r) {
            return jfail(std::move(r.error()));
        }
        if (auto r = end_of_text(); !r) return jfail(std::move(r.error()));
        return out;
    }

    // Checks the value at the current byte and gives its text, without the white space before it.
    JResult<std::string_view> value_text(int depth) {
        // Skipped here so begin lands on the value's first byte rather than on the spaces before
        // it.
        skip_ws();
        const std::size_t begin = i_;
        if (auto r = value(nullptr, depth); !r) return jfail(std::move(r.error()));
        return s_.substr(begin, i_ - begin);
    }

    JResult<void> end_of_text() {
        skip_ws();
        if (i_ < s_.size()) return jfail(err_at_byte("trailing characters"));
        return {};
    }

    // Reads the value at the current byte into `n`, or only checks it when `n` is null.
    JResult<void> value(Node* n, int depth) {
        skip_ws();
        if (eof()) return jfail(err_eof("EOF while parsing a value"));
        // The start is the value's first byte after white space; each case below sets end to the
        // value's last byte.
        if (n) n->start = pos_of(i_);
        char c = peek();
        switch (c) {
            case 'n':
                if (n) n->type = Node::Type::Null;
                return ident("null", n);
            case 't':
                if (n) {
                    n->type = Node::Type::Bool;
                    n->boolean = true;
                }
                return ident("true", n);
            case 'f':
                if (n) n->type = Node::Type::Bool;
                return ident("false", n);
            case '"':
                if (n) n->type = Node::Type::String;
                if (auto r = string(n ? &n->str : nullptr); !r) return r;
                if (n) n->end = pos_of(i_ - 1);
                return {};
            case '[': {
                if (n) n->type = Node::Type::Array;
                // Each item is emplaced before it is read so value writes straight into the tree;
                // no pointer to it is kept past the call, so a later emplace may move it.
                auto r = array_items(depth, [&](int inner) {
                    if (!n) return value(nullptr, inner);
                    n->items.emplace_back();
                    return value(&n->items.back(), inner);
                });
                if (r && n) n->end = pos_of(i_ - 1);
                return r;
            }
            case '{': {
                if (n) n->type = Node::Type::Object;
                auto r = object_members(
                    depth,
                    [&]() -> std::string* { return n ? &n->members.emplace_back().key : nullptr; },
                    [&](int inner, Pos key_end) {
                        if (!n) return value(nullptr, inner);
                        n->members.back().key_end = key_end;
                        return value(&n->members.back().value, inner);
                    });
                if (r && n) n->end = pos_of(i_ - 1);
                return r;
            }
            default:
                // Anything else, such as a leading plus sign or a dot, is not a value.
                if (c == '-' || (c >= '0' && c <= '9')) return number(n);
                return jfail(err_at_byte("expected value"));
        }
    }

    // Checks only the word's own bytes: "nul" at the end fails as EOF, "nulx" fails at the x, and
    // "nullx" reads as null with the x left for the caller to refuse.
    JResult<void> ident(std::string_view word, Node* n) {
        for (char expected : word) {
            if (eof()) return jfail(err_eof("EOF while parsing a value"));
            if (peek() != expected) return jfail(err_at_byte("expected ident"));
            ++i_;
        }
        if (n) n->end = pos_of(i_ - 1);
        return {};
    }

    // Follows the JSON number grammar: an optional minus, then 0 or digits not starting with 0,
    // then an optional fraction and an optional exponent, each needing at least one digit.
    JResult<void> number(Node* n) {
        const std::size_t begin = i_;
        const bool negative = peek() == '-';
        if (negative) ++i_;
        if (eof()) return jfail(err_eof("EOF while parsing a value"));
        if (peek() < '0' || peek() > '9') return jfail(err_at_byte("invalid number"));
        bool overflow = false;
        std::uint64_t mag = 0;
        if (peek() == '0') {
            ++i_;
            // A leading zero may not be followed by a digit, so "01" fails here.
            if (!eof() && peek() >= '0' && peek() <= '9') return jfail(err_at_byte("invalid number"));
        } else {
            while (!eof() && peek() >= '0' && peek() <= '9') {
                auto d = static_cast<std::uint64_t>(peek() - '0');
                // mag * 10 + d stays within u64 exactly when mag <= (max - d) / 10; past that the
                // digits are still consumed but the value becomes floating point, e.g.
                // 18446744073709551616 reads as about 1.8446744073709552e19.
                if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                else mag = mag * 10 + d;
                ++i_;
            }
        }
        bool is_float = overflow;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++i_;
            if (eof()) return jfail(err_eof("EOF while parsing a value"));
            if (peek() < '0' || peek() > '9') return jfail(err_at_byte("invalid number"));
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++i_;
            if (!eof() && (peek() == '+' || peek() == '-')) ++i_;
            if (eof()) return jfail(err_eof("EOF while parsing a value"));
            if (peek() < '0' || peek() > '9') return jfail(err_at_byte("invalid number"));
            while (!eof() && peek() >= '0' && peek() <= '9') ++i_;
        }
        const Pos end = pos_of(i_ - 1);
        if (n) n->end = end;
        if (!is_float) {
            if (!negative) {
                if (n) {
                    n->type = Node::Type::UInt;
                    n->uint = mag;
                }
                return {};
            }
            // Negative zero and numbers below -2^63 become floating point.
            if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                if (n) {
                    n->type = Node::Type::Int;
                    // 2^63 cannot be negated as an int64, so -9223372036854775808 is set to the
                    // minimum directly.
                    n->sint = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(mag);
                }
                return {};
            }
        }
        // strtod needs a terminated string, so the number's bytes are copied out of the view; the
        // grammar above has already fixed what it will read.
        std::string text(s_.substr(begin, i_ - begin));
        char* endp = nullptr;
        double d = std::strtod(text.c_str(), &endp);
        // Only an infinite result fails, at the number's last byte; e.g. 1e400 is out of range,
        // while 1e-400 is accepted as whatever strtod gives.
        if (std::isinf(d)) return jfail(error_at("number out of range", end));
        if (n) {
            n->type = Node::Type::Float;
            n->real = d;
        }
        return {};
    }

    JResult<void> hex4(std::uint32_t& out) {
        // Fewer than four bytes left fails at the end of the text; otherwise "00e9" gives 0xE9,
        // and a non-hex byte fails at that byte.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            return jfail(err_eof("EOF while parsing a string"));
        }
        out = 0;
        for (int k = 0; k < 4; ++k) {
            int v = hex_value(peek());
            if (v < 0) return jfail(err_at_byte("invalid escape"));
            out = out * 16 + static_cast<std::uint32_t>(v);
            ++i_;
        }
        return {};
    }

    // The bytes from the current one to the closing quotation mark (or the end of the text).
    std::size_t raw_length() const {
        std::size_t j = i_;
        while (j < s_.size() && s_[j] != '"') j += s_[j] == '\\' ? 2 : 1;
        return std::min(j, s_.size()) - i_;
    }

    // Reads a string whose opening quotation mark is at the current byte into `out`, or only
    // checks it when `out` is null.
    JResult<void> string(std::string* out) {
        ++i_;
        // Most strings are plain bytes to their end: taken whole.
        if (const std::size_t plain = plain_run(s_, i_); plain < s_.size() && s_[plain] == '"') {
            if (out) out->assign(s_.substr(i_, plain - i_));
            i_ = plain + 1;
            return {};
        }
        // Room for the whole text at once: a string that grew would leave copies of a password
        // or a phrase behind in the memory it gave up. Its decoded form is never longer.
        if (out) out->reserve(raw_length());
        // Adds a decoded byte only when reading; checking writes nothing.
        const auto put = [out](char c) {
            if (out) *out += c;
        };
        for (;;) {
            // A run of plain characters goes in at once.
            const std::size_t plain = plain_run(s_, i_);
            if (out) out->append(s_.substr(i_, plain - i_));
            i_ = plain;
            if (eof()) return jfail(err_eof("EOF while parsing a string"));
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++i_;
                return {};
            }
            if (c == '\\') {
                ++i_;
                if (eof()) return jfail(err_eof("EOF while parsing a string"));
                char e = peek();
                ++i_;
                switch (e) {
                    case '"': put('"'); break;
                    case '\\': put('\\'); break;
                    case '/': put('/'); break;
                    case 'b': put('\b'); break;
                    case 'f': put('\f'); break;
                    case 'n': put('\n'); break;
                    case 'r': put('\r'); break;
                    case 't': put('\t'); break;
                    case 'u': {
                        std::uint32_t cp = 0;
                        if (auto r = hex4(cp); !r) return r;
                        if (cp >= 0xDC00 && cp <= 0xDFFF)
                            return jfail(error_at("lone leading surrogate in hex escape", pos_of(i_ - 1)));
                        if (cp >= 0xD800 && cp <= 0xDBFF) {
                            if (eof()) return jfail(err_eof("EOF while parsing a string"));
                            if (peek() != '\\')
                                return jfail(error_at("lone leading surrogate in hex escape", pos_of(i_ - 1)));
                            ++i_;
                            if (eof()) return jfail(err_eof("EOF while parsing a string"));
                            if (peek() != 'u') return jfail(err_at_byte("unexpected end of hex escape"));
                            ++i_;
                            std::uint32_t lo = 0;
                            if (auto r = hex4(lo); !r) return r;
                            if (lo < 0xDC00 || lo > 0xDFFF)
                                return jfail(error_at("lone leading surrogate in hex escape", pos_of(i_ - 1)));
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        }
                        if (out) put_utf8(*out, cp);
                        break;
                    }
                    default: return jfail(error_at("invalid escape", pos_of(i_ - 1)));
                }
                continue;
            }
            // Raw control bytes are refused, so a string never holds a literal newline.
            if (c < 0x20) return jfail(err_at_byte("control character (\\u0000-\\u001F) found while parsing a string"));
            if (c < 0x80) {
                put(static_cast<char>(c));
                ++i_;
                continue;
            }
            // A non-ASCII byte must begin a well-formed UTF-8 sequence, which is copied unchanged.
            std::size_t len = utf8_sequence(s_, i_);
            if (len == 0) return jfail(err_at_byte("invalid unicode code point"));
            if (out) out->append(s_.substr(i_, len));
            i_ += len;
        }
    }

    // depth is that of the container being entered; the check runs before its opening byte is
    // consumed, so the error points at that byte.
    JResult<void> enter(int depth) const {
        if (depth + 1 > kMaxDepth) return jfail(err_at_byte("recursion limit exceeded"));
        return {};
    }

    // The array whose opening bracket is at the current byte: `item(depth)` reads each item.
    template <class Item>
    JResult<void> array_items(int depth, Item item) {
        if (auto r = enter(depth); !r) return r;
        ++i_;
        // A closing bracket ends the list right after the opening or after an item; after a comma
        // it is a trailing comma, and "[,1]" fails inside the item as expected value.
        for (bool first = true;; first = false) {
            skip_ws();
            if (eof()) return jfail(err_eof("EOF while parsing a list"));
            if (peek() == ']') break;
            if (!first) {
                if (peek() != ',') return jfail(err_at_byte("expected `,` or `]`"));
                ++i_;
                skip_ws();
                if (eof()) return jfail(err_eof("EOF while parsing a value"));
                if (peek() == ']') return jfail(err_at_byte("trailing comma"));
            }
            // Items are one level deeper than their list.
            if (auto r = item(depth + 1); !r) return r;
        }
        ++i_;
        return {};
    }

    // The object whose opening brace is at the current byte: `key()` says where each name goes
    // (null: only checked), `member(depth, key_end)` reads its value.
    template <class Key, class Member>
    JResult<void> object_members(int depth, Key key, Member member) {
        if (auto r = enter(depth); !r) return r;
        ++i_;
        for (bool first = true;; first = false) {
            skip_ws();
            if (eof()) return jfail(err_eof("EOF while parsing an object"));
            if (peek() == '}') break;
            if (!first) {
                if (peek() != ',') return jfail(err_at_byte("expected `,` or `}`"));
                ++i_;
                skip_ws();
                if (eof()) return jfail(err_eof("EOF while parsing a value"));
                if (peek() == '}') return jfail(err_at_byte("trailing comma"));
            }
            // key() is called only once a quotation mark is seen, so no entry is made for a member
            // that fails before its name.
            if (peek() != '"') return jfail(err_at_byte("key must be a string"));
            if (auto r = string(key()); !r) return r;
            // The position of the name's closing quotation mark, handed to member so a tree can
            // record where the name ended.
            const Pos key_end = pos_of(i_ - 1);
            skip_ws();
            if (eof()) return jfail(err_eof("EOF while parsing an object"));
            if (peek() != ':') return jfail(err_at_byte("expected `:`"));
            ++i_;
            // Duplicate names are not refused here; key and member decide what to keep.
            if (auto r = member(depth + 1, key_end); !r) return r;
        }
        ++i_;
        return {};
    }
};

// Walks arrays and each object member's value, wiping every string value it reaches.
void wipe_value_impl(Value& v) noexcept {
    if (v.is_string()) {
        wipe_string(v.get_ref<std::string&>());
    } else if (v.is_array() || v.is_object()) {
        for (auto& item : v) wipe_value_impl(item);
    }
}

// to_chars gives the shortest text that reads back as d; ".0" is added only when that text looks
// like an integer, e.g. 3.0 gives "3" and then "3.0", while "1e+300", "inf" and "nan" stay as they
// are.
std::string float_text(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// With replace, dumping a string with invalid UTF-8 puts U+FFFD in place of the bad bytes instead
// of throwing.
constexpr auto kHandler = nlohmann::json::error_handler_t::replace;

// `to_value` for a tree about to be dropped: its strings move into the value rather than being
// copied (the tree's destructor then wipes what is left), and lists are sized once.
Value take_value(Node& n) {
    switch (n.type) {
        case Node::Type::String: return std::move(n.str);
        case Node::Type::Array: {
            Value a = Value::array();
            auto& items = a.get_ref<Value::array_t&>();
            items.reserve(n.items.size());
            for (Node& item : n.items) items.push_back(take_value(item));
            return a;
        }
        case Node::Type::Object: {
            Value o = Value::object();
            auto& members = o.get_ref<Value::object_t&>();
            // The last of a name given twice wins, as in `to_value`.
            for (Member& m : n.members) members.insert_or_assign(std::move(m.key), take_value(m.value));
            return o;
        }
        // Scalars hold no strings to move, so the copying conversion serves them.
        default: return to_value(n);
    }
}

}  // namespace

JResult<Node> parse_node(std::string_view text) { return Parser(text).document(); }

JResult<std::optional<std::vector<std::string_view>>> item_texts(std::string_view text) {
    return Parser(text).item_texts();
}

JResult<std::optional<std::vector<MemberText>>> member_texts(std::string_view text) {
    return Parser(text).member_texts();
}

JResult<std::optional<ItemTexts>> item_member_texts(std::string_view text) {
    return Parser(text).item_member_texts();
}

JResult<Value> parse(std::string_view text) {
    // The tree is dropped when this returns, so its destructor runs on strings already moved into
    // the value.
    auto n = parse_node(text);
    if (!n) return jfail(std::move(n.error()));
    return take_value(*n);
}

// Copies every string and leaves the tree intact; o[m.key] = overwrites, so the last of a repeated
// name wins.
Value to_value(const Node& n) {
    switch (n.type) {
        case Node::Type::Null: return nullptr;
        case Node::Type::Bool: return n.boolean;
        case Node::Type::UInt: return n.uint;
        case Node::Type::Int: return n.sint;
        case Node::Type::Float: return n.real;
        case Node::Type::String: return n.str;
        case Node::Type::Array: {
            Value a = Value::array();
            for (const Node& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Type::Object: {
            Value o = Value::object();
            for (const Member& m : n.members) o[m.key] = to_value(m.value);
            return o;
        }
    }
    return nullptr;
}

Node to_node(const Value& v) {
    Node n;
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: break;
        case Value::value_t::boolean:
            n.type = Node::Type::Bool;
            n.boolean = v.get<bool>();
            break;
        case Value::value_t::number_unsigned:
            n.type = Node::Type::UInt;
            n.uint = v.get<std::uint64_t>();
            break;
        case Value::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            // A nonnegative signed number becomes UInt, as the reader types every nonnegative
            // integer, so a tree built from a Value is typed as one read from text would be.
            if (i >= 0) {
                n.type = Node::Type::UInt;
                n.uint = static_cast<std::uint64_t>(i);
            } else {
                n.type = Node::Type::Int;
                n.sint = i;
            }
            break;
        }
        case Value::value_t::number_float:
            n.type = Node::Type::Float;
            n.real = v.get<double>();
            break;
        case Value::value_t::string:
            n.type = Node::Type::String;
            n.str = v.get_ref<const std::string&>();
            break;
        case Value::value_t::array:
            n.type = Node::Type::Array;
            for (const auto& item : v) n.items.push_back(to_node(item));
            break;
        case Value::value_t::object:
            n.type = Node::Type::Object;
            for (auto it = v.begin(); it != v.end(); ++it) n.members.push_back(Member{it.key(), {}, to_node(it.value())});
            break;
        case Value::value_t::binary: break;
    }
    return n;
}

void wipe_value(Value& v) noexcept { wipe_value_impl(v); }

std::string write_compact(const Value& v) { return v.dump(-1, ' ', false, kHandler); }
std::string write_compact(const Ordered& v) { return v.dump(-1, ' ', false, kHandler); }
// Builds the text inside the SecretString itself, so string contents never pass through the
// ordinary std::string that dump returns.
void write_compact_secret(const Value& v, SecretString& out) {
    switch (v.type()) {
        case Value::value_t::string: {
            out.push_back('"');
            for (char ch : v.get_ref<const std::string&>()) {
                const auto c = static_cast<unsigned char>(ch);
                switch (c) {
                    case '"': out.append("\\\""); break;
                    case '\\': out.append("\\\\"); break;
                    case '\b': out.append("\\b"); break;
                    case '\f': out.append("\\f"); break;
                    case '\n': out.append("\\n"); break;
                    case '\r': out.append("\\r"); break;
                    case '\t': out.append("\\t"); break;
                    default:
                        if (c < 0x20) {
                            static constexpr char digits[] = "0123456789abcdef";
                            out.append("\\u00");
                            out.push_back(digits[c >> 4]);
                            out.push_back(digits[c & 15]);
                        } else {
                            out.push_back(ch);
                        }
                }
            }
            out.push_back('"');
            break;
        }
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.push_back(',');
                first = false;
                write_compact_secret(item, out);
            }
            out.push_back(']');
            break;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            // Members come in the Value's own iteration order, the order dump writes them in.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                write_compact_secret(Value(it.key()), out);
                out.push_back(':');
                write_compact_secret(it.value(), out);
            }
            out.push_back('}');
            break;
        }
        default:
            // Numbers, booleans and null carry nothing secret.
            out.append(v.dump(-1, ' ', false, kHandler));
    }
}

std::string write_pretty(const Value& v) { return v.dump(2, ' ', false, kHandler); }
std::string write_pretty(const Ordered& v) { return v.dump(2, ' ', false, kHandler); }

// Describes a node the way type errors name it, e.g. integer `7` or string "a".
std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::Null: return "null";
        case Node::Type::Bool: return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
        case Node::Type::UInt: return "integer `" + std::to_string(n.uint) + "`";
        case Node::Type::Int: return "integer `" + std::to_string(n.sint) + "`";
        case Node::Type::Float: return "floating point `" + float_text(n.real) + "`";
        case Node::Type::String: return "string " + debug_quote(n.str);
        case Node::Type::Array: return "sequence";
        case Node::Type::Object: return "map";
    }
    return "null";
}

JsonError error_at(std::string message, Pos p) { return JsonError{std::move(message), p.line, p.column}; }

JsonError invalid_type(const Node& found, std::string_view expected) {
    // The position is the last byte of the value found.
    return error_at("invalid type: " + describe(found) + ", expected " + std::string(expected), found.end);
}

JsonError invalid_value(const Node& found, std::string_view expected) {
    return error_at("invalid value: " + describe(found) + ", expected " + std::string(expected), found.end);
}

JsonError invalid_length(std::size_t n, std::string_view expected, Pos p) {
    return error_at("invalid length " + std::to_string(n) + ", expected " + std::string(expected), p);
}

JsonError missing_field(std::string_view name, Pos p) {
    return error_at("missing field `" + std::string(name) + "`", p);
}

JsonError duplicate_field(std::string_view name, Pos p) {
    return error_at("duplicate field `" + std::string(name) + "`", p);
}

// Joins the accepted words: none gives "no variants", one gives `a`, two give `a` or `b`, more
// give one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> alts) {
    auto tick = [](std::string_view a) {
        std::string t = "`";
        t.append(a);
        t += '`';
        return t;
    };
    if (alts.empty()) return "no variants";
    if (alts.size() == 1) return tick(alts[0]);
    if (alts.size() == 2) return tick(alts[0]) + " or " + tick(alts[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < alts.size(); ++i) out += (i ? ", " : "") + tick(alts[i]);
    return out;
}

JsonError unknown_variant(std::string_view word, std::span<const std::string_view> alts, Pos p) {
    return error_at("unknown variant `" + std::string(word) + "`, expected " + one_of(alts), p);
}

JsonError custom(const Node& at, std::string message) { return error_at(std::move(message), at.end); }

// Returns a copy; the node keeps its own string.
JResult<std::string> read_string(const Node& n) {
    if (!n.is_string()) return jfail(invalid_type(n, "a string"));
    return n.str;
}

// A negative integer is the right type out of range, while a float or any other type is the wrong
// type; e.g. -1 gives invalid value: integer `-1`, expected u64.
JResult<std::uint64_t> read_u64(const Node& n) {
    if (n.type == Node::Type::UInt) return n.uint;
    if (n.type == Node::Type::Int) return jfail(invalid_value(n, "u64"));
    return jfail(invalid_type(n, "u64"));
}

namespace {
template <class T>
JResult<T> read_narrow(const Node& n, std::string_view name) {
    // E.g. 256 read as a u8 is an invalid value, while 255 is read.
    if (n.type == Node::Type::UInt) {
        if (n.uint > std::numeric_limits<T>::max()) return jfail(invalid_value(n, name));
        return static_cast<T>(n.uint);
    }
    if (n.type == Node::Type::Int) return jfail(invalid_value(n, name));
    return jfail(invalid_type(n, name));
}
}  // namespace

JResult<std::uint32_t> read_u32(const Node& n) { return read_narrow<std::uint32_t>(n, "u32"); }
JResult<std::uint8_t> read_u8(const Node& n) { return read_narrow<std::uint8_t>(n, "u8"); }

JResult<bool> read_bool(const Node& n) {
    if (n.type != Node::Type::Bool) return jfail(invalid_type(n, "a boolean"));
    return n.boolean;
}

// Stops at the first item that is not a string, with the error at that item.
JResult<std::vector<std::string>> read_string_list(const Node& n) {
    if (!n.is_array()) return jfail(invalid_type(n, "a sequence"));
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto s = read_string(item);
        if (!s) return jfail(std::move(s.error()));
        out.push_back(std::move(*s));
    }
    return out;
}

namespace detail {

std::string struct_text(std::string_view name) { return "struct " + std::string(name); }

std::string struct_with_text(std::string_view name, std::size_t count) {
    return "struct " + std::string(name) + " with " + std::to_string(count) + " elements";
}

// Text stops reading at the last field, so what follows is trailing; a parsed value says how many
// it holds.
JsonError too_many_elements(const Node& array, std::size_t fields) {
    // From text the error points at the first byte of the first extra item.
    if (array.from_text()) return error_at("trailing characters", array.items[fields].start);
    return invalid_length(array.items.size(), "fewer elements in array", {});
}

}  // namespace detail

}  // namespace orv::json
