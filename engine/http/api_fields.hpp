// Reading the fields of an API request: body members, the window host's header and token, and
// quantities that may or may not read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/chain/u256.hpp"
#include "engine/http/http.hpp"

namespace orv::engine {

struct EngineState;

// The member's text when the body is an object whose member of that name is a JSON string
// (possibly empty); otherwise the Input error "missing {key}".
Result<std::string> required_text_field(const json::Value& body, std::string_view key);
// The same for passwords, phrases and keys, kept in wiped storage.
Result<SecretString> required_secret_field(const json::Value& body, std::string_view key);
// The member's text when it is a JSON string, otherwise the empty text.
std::string optional_string_field(const json::Value& body, std::string_view key);
// True only when the member is JSON true.
bool flag_field(const json::Value& body, std::string_view key);
// The member, or none when the body is not an object or lacks it.
const json::Value* find_field(const json::Value& body, std::string_view key);

// The value of the first header named "x-orvane-host".
std::optional<std::string> find_host_header(const HttpRequest& request);
// True when the header carries the engine's host token; compared in constant time.
bool check_host_token(const EngineState& state, const std::optional<std::string>& header);
// Equal length and bytes, in a time that depends only on the lengths.
bool same_secret_text(std::string_view a, std::string_view b);

// The number a hex quantity text holds, or none when it does not read.
std::optional<U256> parse_quantity_opt(std::string_view text);

}  // namespace orv::engine
