// EIP-712 typed data: the checks every entry point runs first, the digest that gets signed, and
// the review lines that users read before signing. Everything here is a pure function of a dynamic
// JSON value; the engine and the signer link the same code, so both build identical lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orv {

// A typed-data request: an object with "types", "primaryType", "domain" and "message".
using TypedData = json::Value;

// One member of a struct type, as declared in "types".
struct TypedField {
    std::string name;
    std::string type;
};

// ---- model and validation ----

// Checks shape, limits and the absence of reference cycles reachable from the primary type.
Status parse_typed_data(const json::Value& typed);
// The fields of a type in declaration order.
Result<std::vector<TypedField>> type_fields(const json::Value& types, std::string_view name);
// Appends the name and every struct type reachable from it to `deps`, each once, depth first.
Status collect_type_deps(const json::Value& types, std::string_view name, std::vector<std::string>& deps);
// Whether `from` is `target` or reaches it through its fields' base types. `visited` starts empty;
// the search enters at most 65 types.
bool type_refers_to(const json::Value& types, std::string_view from, std::string_view target,
                    std::vector<std::string>& visited);

// ---- encoding and digest ----

// keccak256(0x19 0x01 || domain separator || hashStruct(message)), after parse_typed_data.
Result<Bytes32> typed_data_digest(const json::Value& typed);
// hashStruct of "domain" as "EIP712Domain": the type in "types" when defined there, else one built
// from the domain's own members among name, version, chainId, verifyingContract and salt.
Result<Bytes32> domain_separator(const json::Value& typed);
// The steps, which do not validate first.
Result<Bytes32> hash_struct(const json::Value& types, std::string_view type, const json::Value& value);
Result<std::string> encode_type(const json::Value& types, std::string_view primary);
Result<Bytes32> encode_typed_value(const json::Value& types, std::string_view type, const json::Value& value);
Bytes32 eip712_digest(const Bytes32& domain_separator, const Bytes32& struct_hash);

// ---- review lines ----

// The lines a user reads: the domain line, the type line, then the message's fields. A review
// longer than 10000 lines or 8 MiB is refused ("typed data is too large to review").
Result<std::vector<std::string>> typed_data_review(const json::Value& typed);
// Appends the lines of one struct value at `depth` (the message is at depth 1); the lines
// already in `lines` count towards the same bound.
Status typed_value_lines(const json::Value& types, std::string_view type, const json::Value& value,
                         unsigned depth, std::vector<std::string>& lines);
// One value as a reader sees it: "(none)", a text (whole), or compact JSON. The review's lines
// then show hidden characters as "<U+...>", with a warning line after the domain line.
std::string typed_value_text(const json::Value& value);

}  // namespace orv
