// Plain byte strings shared by the value layer.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace orv {

using Bytes = std::vector<std::uint8_t>;
// Hashes, signature halves and other fixed 32-byte values, big-endian.
using Bytes32 = std::array<std::uint8_t, 32>;

}  // namespace orv
