// The JSON layer: a strict reader with exact messages and positions, one record-reading helper
// that every record reader uses, and the two writing layouts (compact and pretty).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The two value types are instantiated once, in core/json_instances.cpp, rather than in every file
// that uses them: that halves the compile time of most of the project's files.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

#include "core/error.hpp"
#include "core/secret.hpp"

namespace orv::json {

// Dynamic values: object members kept in ascending byte order of their names.
using Value = nlohmann::json;
// Records written in their declared member order.
using Ordered = nlohmann::ordered_json;

template <class T>
using JResult = std::expected<T, JsonError>;
inline std::unexpected<JsonError> jfail(JsonError e) { return std::unexpected<JsonError>(std::move(e)); }

// Where a value or a key ends in the text. Line 0 means the value did not come from text.
struct Pos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct Member;

// One parsed value with its positions. Objects keep their members in text order, duplicates
// included, so that record readers can refuse a field given twice. Strings are wiped when a
// node is dropped, since request lines carry passwords.
struct Node {
    enum class Type { Null, Bool, UInt, Int, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t uint = 0;  // UInt: whole numbers from 0 to 2^64 - 1
    std::int64_t sint = 0;   // Int: negative whole numbers down to -2^63
    double real = 0;         // Float: everything else
    std::string str;
    std::vector<Node> items;
    std::vector<Member> members;
    Pos start;  // first byte of the value
    Pos end;    // last byte of the value

    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    ~Node();

    bool from_text() const { return start.line != 0; }
    bool is_string() const { return type == Type::String; }
    bool is_object() const { return type == Type::Object; }
    bool is_array() const { return type == Type::Array; }
    bool is_null() const { return type == Type::Null; }
    // The last member of that name, or null.
    const Node* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Pos key_end;  // the key's closing quotation mark
    Node value;
};

// Reads exactly one JSON value; JSON white space may surround it. Arrays and objects nest at
// most 127 levels.
JResult<Node> parse_node(std::string_view text);
// Reads one JSON value as a dynamic value; a name given twice keeps its last value.
JResult<Value> parse(std::string_view text);
Value to_value(const Node& n);
Node to_node(const Value& v);  // positions stay empty: errors carry no position

// For a caller that hands values on without reading them: the whole text is checked by the rules
// of `parse`, and when it is an array, the texts of its items come back as they stand in it (white
// space around each left out); any other value gives none.
JResult<std::optional<std::vector<std::string_view>>> item_texts(std::string_view text);
// The same for an object: its members in text order, names read, values as they stand.
struct MemberText {
    std::string key;
    std::string_view value;
};
JResult<std::optional<std::vector<MemberText>>> member_texts(std::string_view text);
// Both at once for an array: each item's text and, for an item that is an object, its members as
// `member_texts` gives them (none for any other item), the text read once. The members of every
// item are kept in one list, which each item's `members` views: the whole is kept together.
struct ItemText {
    std::string_view text;
    std::optional<std::span<const MemberText>> members;
};
struct ItemTexts {
    std::vector<ItemText> items;
    std::vector<MemberText> members;
};
JResult<std::optional<ItemTexts>> item_member_texts(std::string_view text);

// Overwrites every string inside a dynamic value with zeros.
void wipe_value(Value& v) noexcept;

// Compact: no white space; object keys in ascending order.
std::string write_compact(const Value& v);
std::string write_compact(const Ordered& v);
// Pretty: two spaces per level, ": " after a key, "[]" and "{}" when empty, no final line feed.
std::string write_pretty(const Value& v);
// The compact layout written into wiped storage, for answers that carry secrets: no copy of the
// text is left behind when the buffer grows.
void write_compact_secret(const Value& v, SecretString& out);
std::string write_pretty(const Ordered& v);

// ---- messages ----

// What was found, in the reader's words: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& n);
JsonError error_at(std::string message, Pos p);
JsonError invalid_type(const Node& found, std::string_view expected);
JsonError invalid_value(const Node& found, std::string_view expected);
JsonError invalid_length(std::size_t n, std::string_view expected, Pos p);
JsonError missing_field(std::string_view name, Pos p);
JsonError duplicate_field(std::string_view name, Pos p);
JsonError unknown_variant(std::string_view word, std::span<const std::string_view> alternatives, Pos p);
// A message of the value's own making (an address or hex error), placed at the value's end.
JsonError custom(const Node& at, std::string message);
// `a`, `a` or `b`, one of `a`, `b`, `c`
std::string one_of(std::span<const std::string_view> alternatives);

// ---- value readers (expecting texts: "a string", "u64", "u32", "u8", "a boolean", "a sequence") ----

JResult<std::string> read_string(const Node& n);
JResult<std::uint64_t> read_u64(const Node& n);
JResult<std::uint32_t> read_u32(const Node& n);
JResult<std::uint8_t> read_u8(const Node& n);
JResult<bool> read_bool(const Node& n);
JResult<std::vector<std::string>> read_string_list(const Node& n);
// null gives none; anything else goes through the given reader.
template <class T, class F>
JResult<std::optional<T>> read_optional(const Node& n, F&& reader) {
    if (n.is_null()) return std::optional<T>{};
    auto r = reader(n);
    if (!r) return jfail(std::move(r.error()));
    return std::optional<T>{std::move(*r)};
}

// ---- the record-reading helper ----

// Required: must be present. Optional: an object may leave it out (an array must hold it, null
// for none). Default: may be left out of an object and off the end of an array.
enum class Presence { Required, Optional, Default };

template <class R>
struct Field {
    std::string_view name;
    Presence presence;
    std::function<JResult<void>(const Node&, R&)> read;
};

// Reads a record in object or array form into `out`, whose fields hold their defaults. Object
// form: members in any order, unknown members skipped, a field given twice refused, the first
// missing required field (in declaration order) named. Array form: the values in declaration
// order. `name` is the record's name as messages give it ("Signature" for "struct Signature").
template <class R>
JResult<void> read_record(const Node& n, std::string_view name, std::span<const Field<R>> fields, R& out);

// Reads a sequence of records, each as `read_record` reads one, into a container `C` of them.
template <class C>
JResult<C> read_record_list(const Node& n, std::string_view name, std::span<const Field<typename C::value_type>> fields);

// Reads one record from text: a JSON reader error or a record error, with its position.
template <class R, class F>
JResult<R> read_text(std::string_view text, F&& reader) {
    auto node = parse_node(text);
    if (!node) return jfail(std::move(node.error()));
    return reader(*node);
}

// ---- implementation of the template ----

namespace detail {
std::string struct_text(std::string_view name);
std::string struct_with_text(std::string_view name, std::size_t count);
JsonError too_many_elements(const Node& array, std::size_t fields);
}  // namespace detail

template <class R>
JResult<void> read_record(const Node& n, std::string_view name, std::span<const Field<R>> fields, R& out) {
    if (n.is_object()) {
        std::vector<bool> seen(fields.size(), false);
        for (const Member& m : n.members) {
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != m.key) ++i;
            if (i == fields.size()) continue;  // not one of ours: skipped with its value
            if (seen[i]) return jfail(duplicate_field(m.key, m.key_end));
            seen[i] = true;
            if (auto r = fields[i].read(m.value, out); !r) return r;
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (!seen[i] && fields[i].presence == Presence::Required)
                return jfail(missing_field(fields[i].name, n.end));
        }
        return {};
    }
    if (n.is_array()) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < n.items.size()) {
                if (auto r = fields[i].read(n.items[i], out); !r) return r;
            } else if (fields[i].presence != Presence::Default) {
                return jfail(invalid_length(n.items.size(), detail::struct_with_text(name, fields.size()), n.end));
            }
        }
        if (n.items.size() > fields.size()) return jfail(detail::too_many_elements(n, fields.size()));
        return {};
    }
    return jfail(invalid_type(n, detail::struct_text(name)));
}

template <class C>
JResult<C> read_record_list(const Node& n, std::string_view name, std::span<const Field<typename C::value_type>> fields) {
    if (!n.is_array()) return jfail(invalid_type(n, "a sequence"));
    C out;
    for (const Node& item : n.items) {
        typename C::value_type record;
        if (auto r = read_record(item, name, fields, record); !r) return jfail(std::move(r.error()));
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace orv::json
