/*
 * Reads members of a JSON request body, the window host's header, and hex quantities. Every
 * accessor goes through find_field, and a missing or wrongly typed member becomes an Input error,
 * an empty text, false or none, so nothing here throws on bad input. The host token is compared in
 * a time that depends on the lengths alone.
 */
#include "engine/http/api_fields.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/state.hpp"

namespace orv::engine {

const json::Value* find_field(const json::Value& body, std::string_view key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
}

Result<std::string> required_text_field(const json::Value& body, std::string_view key) {
    const json::Value* v = find_field(body, key);
    // A member that is a number, null or object reads as missing too, with the same error text.
    if (v == nullptr || !v->is_string()) return fail(CoreError::input("missing " + std::string(key)));
    return v->get<std::string>();
}

Result<SecretString> required_secret_field(const json::Value& body, std::string_view key) {
    const json::Value* v = find_field(body, key);
    if (v == nullptr || !v->is_string()) return fail(CoreError::input("missing " + std::string(key)));
    return SecretString(v->get_ref<const std::string&>());
}

std::string optional_string_field(const json::Value& body, std::string_view key) {
    const json::Value* v = find_field(body, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool flag_field(const json::Value& body, std::string_view key) {
    const json::Value* v = find_field(body, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> find_host_header(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "x-orvane-host") return value;
    return std::nullopt;
}

bool same_secret_text(std::string_view a, std::string_view b) {
    // Every position up to the longer length is visited; a missing byte counts as 0.
    const std::size_t n = std::max(a.size(), b.size());
    // Unequal lengths already make the answer false, yet the loop still runs to the longer length.
    // For example, "ab" against "abc" sets diff to 1 first, then compares three positions, the
    // last as 0 against 'c'.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<std::uint8_t>(i < a.size() ? a[i] : 0);
        const auto y = static_cast<std::uint8_t>(i < b.size() ? b[i] : 0);
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

bool check_host_token(const EngineState& state, const std::optional<std::string>& header) {
    if (!header) return false;
    // With no token set, every header is refused, an empty one included.
    if (state.host_token.empty()) return false;
    return same_secret_text(*header, state.host_token);
}

std::optional<U256> parse_quantity_opt(std::string_view text) {
    auto v = from_quantity(text);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace orv::engine
