/*
 * Small setters that each write one member of a JSON object by assignment, so setting a key again
 * replaces its earlier value.
 */
#include "core/chain/report.hpp"

#include <string>

namespace orv {

void set_string_field(json::Value& report, std::string_view key, std::string_view text) {
    report[std::string(key)] = std::string(text);
}

void set_u64_field(json::Value& report, std::string_view key, std::uint64_t number) {
    report[std::string(key)] = number;
}

// An empty optional writes an explicit null, so the key is present either way.
void set_opt_u64_field(json::Value& report, std::string_view key, std::optional<std::uint64_t> number) {
    if (number)
        report[std::string(key)] = *number;
    else
        report[std::string(key)] = nullptr;
}

void set_state_tag(json::Value& report, std::string_view state) { set_string_field(report, "state", state); }

// The address becomes its checksummed text from to_checksum.
json::Value address_json_value(const Address& a) { return to_checksum(a); }

}  // namespace orv
