// Setters for the reports built as dynamic JSON values (keys come out in ascending order).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/json.hpp"

namespace orv {

void set_string_field(json::Value& report, std::string_view key, std::string_view text);
void set_u64_field(json::Value& report, std::string_view key, std::uint64_t number);
// null when there is no number.
void set_opt_u64_field(json::Value& report, std::string_view key, std::optional<std::uint64_t> number);
// The member "state" naming the report's variant.
void set_state_tag(json::Value& report, std::string_view state);
// The EIP-55 string.
json::Value address_json_value(const Address& a);

}  // namespace orv
