// Typed data as the lines a user reads before signing. The engine shows these lines and the
// signer builds them again and compares them byte for byte, so every rule here is exact.
#include <string>
#include <string_view>
#include <vector>

#include "core/eip712/eip712.hpp"
#include "core/eip712/eip712_internal.hpp"
#include "core/text.hpp"
#include "core/chain/u256.hpp"

namespace orv {

namespace {

using eip712_detail::base_type;
using eip712_detail::field_refs;
using eip712_detail::FieldRef;
using eip712_detail::is_array_type;
using eip712_detail::validated_parts;
using eip712_detail::is_struct;
using eip712_detail::member;

// Struct fields are listed down to this depth; deeper ones become one line.
constexpr unsigned kMaxDepth = 8;
// Array elements listed per array.
constexpr std::size_t kMaxListed = 8;
// A handful of small types can describe an astronomically long review (every struct field is
// expanded, present or not), so the review is refused beyond what anyone could read.
constexpr std::size_t kMaxLines = 10000;
constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

// The domain's standard members, shown first in this order; any other member its type declares
// follows in the order declared.
constexpr std::string_view kDomainKeys[] = {"name", "version", "chainId", "verifyingContract", "salt"};
constexpr std::string_view kUnlimited = "UNLIMITED (the maximum)";
constexpr std::string_view kDeeper = "(deeper fields not shown)";
constexpr std::string_view kNone = "(none)";
constexpr std::string_view kHiddenWarning =
    "Warning: this request holds invisible, control or direction-changing characters, shown here as <U+...>; "
    "a site has no honest use for them";
constexpr std::string_view kEveryChain = "Chain: none named; this signature is valid on every chain";

CoreError too_long() { return CoreError::input("typed data is too large to review"); }

const json::Value& null_value() {
    static const json::Value null;
    return null;
}

// The member of exactly that name, or null.
const json::Value& member_or_null(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m ? *m : null_value();
}

// 2^256 - 1 as a "0x" quantity or as decimal text; a text that reads as neither is no match.
bool is_max_uint256(std::string_view text) {
    const U256 max = u256_max();
    std::string_view t = trim(text);
    // Both prefixes that the encoder reads as hex.
    if (t.size() >= 2 && (t.starts_with("0x") || t.starts_with("0X"))) {
        if (auto n = from_quantity(t); n && *n == max) return true;
    }
    auto n = parse_decimal(t);
    return n && *n == max;
}

// A uint field named value or amount that holds the largest number reads as unlimited, the way
// token allowances are shown elsewhere.
bool shows_unlimited(const FieldRef& f, const json::Value& m) {
    if (f.type.size() < 4 || !f.type.starts_with("uint")) return false;
    if (f.name != "value" && f.name != "amount") return false;
    return m.is_string() && is_max_uint256(m.get_ref<const std::string&>());
}

class Review {
public:
    explicit Review(std::vector<std::string>& lines) : lines_(lines) {
        for (const std::string& l : lines_) bytes_ += l.size();
    }

    Status struct_lines(const json::Value& types, std::string_view type, const json::Value& value, unsigned depth) {
        std::size_t width = std::size_t{2} * depth;
        if (width > kMaxBytes) return fail(too_long());
        std::string indent(width, ' ');
        if (depth > kMaxDepth) return add(indent, {kDeeper});
        auto fields = field_refs(types, type);
        if (!fields) return fail(std::move(fields.error()));
        for (const FieldRef& f : *fields) {
            const json::Value& m = member_or_null(value, f.name);
            Status r;
            if (is_array_type(f.type)) {
                r = array_lines(types, f, m, depth, indent);
            } else if (is_struct(types, f.type)) {
                r = add(indent, {f.name, " (", f.type, "):"});
                if (r) r = struct_lines(types, f.type, m, depth + 1);
            } else {
                std::string text = shows_unlimited(f, m) ? std::string(kUnlimited) : typed_value_text(m);
                r = add(indent, {f.name, " (", f.type, "): ", text});
            }
            if (!r) return r;
        }
        return {};
    }

    Status add(std::string_view indent, std::initializer_list<std::string_view> parts) {
        std::size_t size = indent.size();
        for (auto p : parts) size += p.size();
        if (lines_.size() >= kMaxLines || size > kMaxBytes - bytes_) return fail(too_long());
        std::string raw;
        raw.reserve(size);
        raw += indent;
        for (auto p : parts) raw += p;
        // Every character of a line is shown: one that would show nothing or reorder the others
        // (in a value, a field or a type name alike) becomes a visible escape.
        std::string line = visible_text(raw, false, escaped_);
        if (line.size() > kMaxBytes - bytes_) return fail(too_long());
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        return {};
    }

    bool escaped() const { return escaped_; }

private:
    Status array_lines(const json::Value& types, const FieldRef& f, const json::Value& m, unsigned depth,
                       const std::string& indent) {
        std::size_t count = m.is_array() ? m.size() : 0;
        if (auto r = add(indent, {f.name, " (", f.type, "): ", std::to_string(count), " items"}); !r) return r;
        std::string_view base = base_type(f.type);
        bool structs = is_struct(types, base);
        for (std::size_t i = 0; i < count && i < kMaxListed; ++i) {
            const json::Value& element = m[i];
            std::string number = std::to_string(i);
            Status r;
            if (structs) {
                r = add(indent, {"  [", number, "]:"});
                if (r) r = struct_lines(types, base, element, depth + 2);
            } else {
                r = add(indent, {"  [", number, "] ", typed_value_text(element)});
            }
            if (!r) return r;
        }
        if (count > kMaxListed) return add(indent, {"  and ", std::to_string(count - kMaxListed), " more"});
        return {};
    }

    std::vector<std::string>& lines_;
    std::size_t bytes_ = 0;
    bool escaped_ = false;
};

bool standard_domain_key(std::string_view key) {
    for (std::string_view k : kDomainKeys)
        if (k == key) return true;
    return false;
}

// Every member of the domain that is signed: the standard ones it has, then the others that
// "EIP712Domain" declares.
std::string domain_line(const json::Value& types, const json::Value& domain) {
    std::string parts;
    const auto add = [&](std::string_view key) {
        const json::Value* m = member(domain, key);
        if (!m) return;
        if (!parts.empty()) parts += ", ";
        parts += key;
        parts += ' ';
        parts += typed_value_text(*m);
    };
    for (std::string_view key : kDomainKeys) add(key);
    if (auto declared = field_refs(types, "EIP712Domain")) {
        for (const FieldRef& f : *declared)
            if (!standard_domain_key(f.name)) add(f.name);
    }
    return "Domain: " + (parts.empty() ? std::string("none") : parts);
}

}  // namespace

Result<std::vector<std::string>> typed_data_review(const json::Value& typed) {
    auto parts = validated_parts(typed);
    if (!parts) return fail(std::move(parts.error()));
    const std::string& name = parts->primary;

    std::vector<std::string> lines;
    Review review(lines);
    const json::Value& domain = member_or_null(typed, "domain");
    if (auto r = review.add("", {domain_line(parts->types, domain)}); !r) return fail(std::move(r.error()));
    // Validation refuses domain members that the domain type leaves out, so a chainId in the
    // domain is a signed one, and without it the signature binds no chain.
    if (!member(domain, "chainId")) {
        if (auto r = review.add("", {kEveryChain}); !r) return fail(std::move(r.error()));
    }
    if (auto r = review.add("", {"Type: ", name}); !r) return fail(std::move(r.error()));
    if (auto r = review.struct_lines(parts->types, name, parts->message, 1); !r) return fail(std::move(r.error()));
    if (review.escaped()) {
        if (lines.size() >= kMaxLines) return fail(too_long());
        lines.insert(lines.begin() + 1, std::string(kHiddenWarning));
    }
    return lines;
}

Status typed_value_lines(const json::Value& types, std::string_view type, const json::Value& value,
                         unsigned depth, std::vector<std::string>& lines) {
    return Review(lines).struct_lines(types, type, value, depth);
}

std::string typed_value_text(const json::Value& value) {
    if (value.is_null()) return std::string(kNone);
    if (!value.is_string()) return json::write_compact(value);
    // Whole, however long: every signed character is shown (the review's bound refuses what no
    // one could read); the page wraps it.
    return value.get_ref<const std::string&>();
}

}  // namespace orv
