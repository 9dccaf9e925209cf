// Typed data encoding: the encoded type, struct hashes, member words, the domain separator and
// the digest that gets signed.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chain/address.hpp"
#include "core/eip712/eip712.hpp"
#include "core/eip712/eip712_internal.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/text.hpp"
#include "core/chain/u256.hpp"

namespace orv {

namespace {

using eip712_detail::base_type;
using eip712_detail::element_type;
using eip712_detail::FieldRef;
using eip712_detail::is_array_type;
using eip712_detail::member;
using eip712_detail::TypeTable;
using eip712_detail::validated_parts;

// The largest number of bytes that fit one word.
constexpr std::size_t kWord = 32;

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

// The refusals of this file, in one place.
CoreError missing_field(std::string_view f) { return CoreError::input(cat({"missing field ", f})); }
CoreError not_an_array(std::string_view t) { return CoreError::input(cat({t, ": not an array"})); }
CoreError not_a_bool() { return CoreError::input("bool is not true or false"); }
CoreError string_not_text() { return CoreError::input("string field is not text"); }
CoreError address_not_text() { return CoreError::input("address is not text"); }
CoreError bad_type(std::string_view t) { return CoreError::input(cat({"bad type ", t})); }
CoreError bytes_given(std::string_view t, std::size_t n) {
    return CoreError::input(cat({t, ": ", std::to_string(n), " bytes given"}));
}
CoreError too_wide(std::string_view t) { return CoreError::input(cat({t, ": at most 32 bytes fit a word"})); }
CoreError not_an_integer(std::string_view t) { return CoreError::input(cat({t, ": not an integer"})); }
CoreError negative_unsigned(std::string_view t) {
    return CoreError::input(cat({t, ": an unsigned integer cannot be negative"}));
}
CoreError bytes_not_hex(std::string_view t) { return CoreError::input(cat({t, ": not \"0x\" and hex digits"})); }
CoreError does_not_fit(std::string_view t, std::string_view value, unsigned bits) {
    return CoreError::input(cat({t, ": ", value, " does not fit ", std::to_string(bits), " bits"}));
}
CoreError too_large() { return CoreError::input("typed data is too large to encode"); }
CoreError unsupported(std::string_view t) { return CoreError::input(cat({"unsupported type ", t})); }
CoreError unknown_type(std::string_view t) { return CoreError::input(cat({"unknown type ", t})); }

Bytes32 hash_of(std::string_view s) {
    return keccak256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Two's complement of a magnitude. Zero stays zero, so "-0" is encoded as 0.
Bytes32 negated(Bytes32 magnitude) {
    unsigned carry = 1;
    for (std::size_t i = kWord; i-- > 0;) {
        unsigned sum = static_cast<std::uint8_t>(~magnitude[i]) + carry;
        magnitude[i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    return magnitude;
}

// The bytes of a "bytes" or "bytesN" value: "0x" and hex digits, nothing else, so that what is
// shown is what is signed.
Result<Bytes> bytes_value(std::string_view type, const json::Value& v) {
    if (!v.is_string()) return fail(bytes_not_hex(type));
    const std::string_view text = trim(v.get_ref<const std::string&>());
    if (!text.starts_with("0x") && !text.starts_with("0X")) return fail(bytes_not_hex(type));
    return hex_decode(text);
}

// The N of "bytes" followed by a size: an optional "+", then decimal digits within 64 bits.
std::optional<std::uint64_t> bytes_size(std::string_view type) {
    std::string_view digits = type.substr(5);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

Result<Bytes32> encode_fixed_bytes(std::string_view type, const json::Value& v) {
    auto n = bytes_size(type);
    if (!n) return fail(bad_type(type));
    auto bytes = bytes_value(type, v);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() != *n) return fail(bytes_given(type, bytes->size()));
    if (*n > kWord) return fail(too_wide(type));
    Bytes32 word{};
    std::copy(bytes->begin(), bytes->end(), word.begin());
    return word;
}

// The N of "uintN" or "intN": 8 to 256 in steps of 8, written without leading zeros.
std::optional<unsigned> integer_width(std::string_view type) {
    const std::string_view digits = type.substr(type.starts_with("uint") ? 4 : 3);
    if (digits.empty() || digits.size() > 3 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    unsigned n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    if (n == 0 || n > 256 || n % 8 != 0) return std::nullopt;
    return n;
}

// Whether a magnitude is below 2^bits (bits a multiple of 8, at most 256).
bool below_power(const U256& magnitude, unsigned bits) {
    const std::size_t zero_bytes = kWord - bits / 8;
    return std::all_of(magnitude.bytes.begin(), magnitude.bytes.begin() + static_cast<std::ptrdiff_t>(zero_bytes),
                       [](std::uint8_t b) { return b == 0; });
}

// Whether a magnitude is below 2^(bits - 1), or equal to it when `equal_too`.
bool below_half_power(const U256& magnitude, unsigned bits, bool equal_too) {
    if (!below_power(magnitude, bits)) return false;
    const std::size_t top = kWord - bits / 8;
    if ((magnitude.bytes[top] & 0x80) == 0) return true;
    if (!equal_too || magnitude.bytes[top] != 0x80) return false;
    return std::all_of(magnitude.bytes.begin() + static_cast<std::ptrdiff_t>(top) + 1, magnitude.bytes.end(),
                       [](std::uint8_t b) { return b == 0; });
}

// A whole number as the site wrote it: its magnitude and whether it is below zero.
struct Integer {
    U256 magnitude;
    bool negative = false;
};

// Whole JSON numbers in the 64-bit ranges, or decimal or "0x" text, with "-" before a decimal.
Result<Integer> integer_value(std::string_view type, const json::Value& v) {
    if (v.is_number_unsigned()) return Integer{from_u64(v.get<std::uint64_t>()), false};
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return Integer{from_u64(static_cast<std::uint64_t>(i)), false};
        return Integer{from_u64(static_cast<std::uint64_t>(-(i + 1)) + 1), true};
    }
    // The reader keeps the number -0 as a floating-point negative zero; it is the whole number 0.
    if (v.is_number_float() && v.get<double>() == 0.0 && std::signbit(v.get<double>())) return Integer{};
    if (!v.is_string()) return fail(not_an_integer(type));
    std::string_view text = trim(v.get_ref<const std::string&>());
    if (text.starts_with('-')) {
        auto magnitude = parse_decimal(text.substr(1));
        if (!magnitude) return fail(std::move(magnitude.error()));
        return Integer{*magnitude, !is_zero(*magnitude)};
    }
    auto n = text.starts_with("0x") || text.starts_with("0X") ? from_quantity(text) : parse_decimal(text);
    if (!n) return fail(std::move(n.error()));
    return Integer{*n, false};
}

// A value of "uintN" or "intN" that fits its N bits; negative values in two's complement, for the
// int types only. A number beyond the width would be signed as its full word under a line that
// shows it whole, and the contract would read another number.
Result<Bytes32> encode_integer(std::string_view type, const json::Value& v) {
    const bool is_unsigned = type.starts_with("uint");
    const std::optional<unsigned> bits = integer_width(type);
    if (!bits) return fail(unsupported(type));
    auto n = integer_value(type, v);
    if (!n) return fail(std::move(n.error()));
    // A negative uint would be signed as a huge number (-1 as 2^256 - 1) under a line that
    // reads "-1".
    if (is_unsigned && n->negative) return fail(negative_unsigned(type));
    const bool fits = is_unsigned ? below_power(n->magnitude, *bits) : below_half_power(n->magnitude, *bits, n->negative);
    if (!fits) return fail(does_not_fit(type, (n->negative ? "-" : "") + to_decimal(n->magnitude), *bits));
    return n->negative ? negated(n->magnitude.bytes) : n->magnitude.bytes;
}

Result<Bytes32> encode_atomic(std::string_view type, const json::Value& v) {
    if (type == "bool") {
        if (!v.is_boolean()) return fail(not_a_bool());
        Bytes32 word{};
        word[kWord - 1] = v.get<bool>() ? 1 : 0;
        return word;
    }
    if (type == "bytes") {
        auto bytes = bytes_value(type, v);
        if (!bytes) return fail(std::move(bytes.error()));
        return keccak256(*bytes);
    }
    if (type == "string") {
        if (!v.is_string()) return fail(string_not_text());
        return hash_of(v.get_ref<const std::string&>());
    }
    if (type == "address") {
        if (!v.is_string()) return fail(address_not_text());
        auto a = parse_address(v.get_ref<const std::string&>());
        if (!a) return fail(std::move(a.error()));
        Bytes32 word{};
        std::copy(a->bytes.begin(), a->bytes.end(), word.begin() + (kWord - a->bytes.size()));
        return word;
    }
    if (type.starts_with("bytes")) return encode_fixed_bytes(type, v);
    if (type.starts_with("uint") || type.starts_with("int")) return encode_integer(type, v);
    return fail(unsupported(type));
}

// The values one encoding run may encode. Validated typed data encodes each of its values once,
// so this is far above any real request (and above what fits the engine's 1 MiB bodies); it
// bounds the work whatever the typed data holds.
constexpr std::size_t kMaxEncoded = std::size_t{1} << 18;

// One encoding run over one "types" value. Type hashes are computed once per run: a large array
// of structs would otherwise rebuild the same encoded type for every element.
class Encoder {
public:
    explicit Encoder(const json::Value& types) : table_(types) {}

    Result<std::string> encode_type(std::string_view primary) {
        auto order = dependencies(primary);
        if (!order) return fail(std::move(order.error()));
        std::sort(order->begin() + 1, order->end(),
                  [&](int a, int b) { return table_.entry(a).name < table_.entry(b).name; });
        std::string text;
        for (int n : *order) {
            const TypeTable::Entry& e = table_.entry(n);
            text += e.name;
            text += '(';
            bool first = true;
            for (const FieldRef& f : *e.fields) {
                if (!first) text += ',';
                first = false;
                text += f.type;
                text += ' ';
                text += f.name;
            }
            text += ')';
        }
        return text;
    }

    Result<Bytes32> hash_struct(std::string_view type, const json::Value& value) {
        auto type_hash = type_hash_of(type);
        if (!type_hash) return fail(std::move(type_hash.error()));
        const TypeTable::Entry& e = table_.entry(table_.find(type));
        Keccak256 h;
        h.update(*type_hash);
        for (const FieldRef& f : *e.fields) {
            const json::Value* m = member(value, f.name);
            if (!m) return fail(missing_field(f.name));
            auto word = encode_value(f.type, *m);
            if (!word) return word;
            h.update(*word);
        }
        return h.finish();
    }

    Result<Bytes32> encode_value(std::string_view type, const json::Value& value) {
        if (++encoded_ > kMaxEncoded) return fail(too_large());
        if (is_array_type(type)) {
            if (!value.is_array()) return fail(not_an_array(type));
            std::string element = element_type(type);
            Keccak256 h;
            for (const json::Value& item : value) {
                auto word = encode_value(element, item);
                if (!word) return word;
                h.update(*word);
            }
            return h.finish();
        }
        if (table_.find(type) >= 0) return hash_struct(type, value);
        return encode_atomic(type, value);
    }

private:
    // The type's number first, then the struct types reachable from it, each once.
    Result<std::vector<int>> dependencies(std::string_view name) {
        int start = table_.find(name);
        if (start < 0) return fail(unknown_type(name));
        std::vector<int> order;
        std::vector<char> seen;
        if (auto r = eip712_detail::collect_numbers(table_, start, order, seen); !r) return fail(std::move(r.error()));
        return order;
    }

    Result<Bytes32> type_hash_of(std::string_view type) {
        int n = table_.find(type);
        if (n >= 0) {
            if (auto it = type_hashes_.find(n); it != type_hashes_.end()) return it->second;
        }
        auto text = encode_type(type);
        if (!text) return fail(std::move(text.error()));
        Bytes32 h = hash_of(*text);
        type_hashes_.emplace(n, h);
        return h;
    }

    TypeTable table_;
    std::unordered_map<int, Bytes32> type_hashes_;
    std::size_t encoded_ = 0;
};

// The domain's type: "EIP712Domain" from "types", or one built from the members the domain has.
constexpr std::string_view kDomainType = "EIP712Domain";
struct DomainMember {
    std::string_view name;
    std::string_view type;
};
constexpr DomainMember kDomainMembers[] = {
    {"name", "string"}, {"version", "string"}, {"chainId", "uint256"},
    {"verifyingContract", "address"}, {"salt", "bytes32"},
};

Result<Bytes32> separator_of(const json::Value& typed) {
    const json::Value* domain = member(typed, "domain");
    if (!domain) return fail(CoreError::input("no domain"));
    const json::Value* types = member(typed, "types");
    if (types && !types->is_object()) return fail(CoreError::input("types must be an object"));
    if (types && types->contains(kDomainType)) return Encoder(*types).hash_struct(kDomainType, *domain);
    json::Value with_domain = types ? *types : json::Value::object();
    json::Value fields = json::Value::array();
    for (const DomainMember& m : kDomainMembers) {
        if (member(*domain, m.name)) fields.push_back({{"name", m.name}, {"type", m.type}});
    }
    with_domain[std::string(kDomainType)] = std::move(fields);
    return Encoder(with_domain).hash_struct(kDomainType, *domain);
}

}  // namespace

Result<Bytes32> typed_data_digest(const json::Value& typed) {
    auto parts = validated_parts(typed);
    if (!parts) return fail(std::move(parts.error()));
    auto separator = separator_of(typed);
    if (!separator) return separator;
    auto struct_hash = Encoder(parts->types).hash_struct(parts->primary, parts->message);
    if (!struct_hash) return struct_hash;
    return eip712_digest(*separator, *struct_hash);
}

Result<Bytes32> domain_separator(const json::Value& typed) {
    if (auto r = parse_typed_data(typed); !r) return fail(std::move(r.error()));
    return separator_of(typed);
}

Result<Bytes32> hash_struct(const json::Value& types, std::string_view type, const json::Value& value) {
    return Encoder(types).hash_struct(type, value);
}

Result<std::string> encode_type(const json::Value& types, std::string_view primary) {
    return Encoder(types).encode_type(primary);
}

Result<Bytes32> encode_typed_value(const json::Value& types, std::string_view type, const json::Value& value) {
    return Encoder(types).encode_value(type, value);
}

Bytes32 eip712_digest(const Bytes32& domain_separator, const Bytes32& struct_hash) {
    std::array<std::uint8_t, 2 + 2 * kWord> input{0x19, 0x01};
    std::copy(domain_separator.begin(), domain_separator.end(), input.begin() + 2);
    std::copy(struct_hash.begin(), struct_hash.end(), input.begin() + 2 + kWord);
    return keccak256(input);
}

}  // namespace orv
