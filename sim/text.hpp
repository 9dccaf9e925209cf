// The small readings and writings the simulator's parts share: hex quantities, lower-case text,
// decimal amounts.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/chain/u256.hpp"
#include "core/json.hpp"

namespace orv::sim {

inline std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline std::string quantity_of(std::uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
}

// A "0x" quantity's value; 0 for anything else.
inline std::uint64_t number_of(const json::Value& v) {
    if (!v.is_string()) return 0;
    auto n = from_quantity(v.get<std::string>());
    return n ? to_u64(*n).value_or(0) : 0;
}

// Decimal digits' value; 0 for anything else.
inline U256 decimal(const json::Value& v) {
    if (!v.is_string()) return U256{};
    return parse_decimal(v.get<std::string>()).value_or(U256{});
}

}  // namespace orv::sim
