// Keccak-256 as Ethereum uses it (the original Keccak padding, not FIPS 202 SHA3-256).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.hpp"

namespace orv {

// Incremental hashing: update with the data in any number of pieces, then finish.
class Keccak256 {
public:
    static constexpr std::size_t kRate = 136;

    void update(std::span<const std::uint8_t> data);
    // The digest of everything given so far; the hasher starts afresh afterwards.
    Bytes32 finish();

private:
    std::array<std::uint64_t, 25> state_{};
    std::array<std::uint8_t, kRate> block_{};  // the partial block not yet absorbed
    std::size_t filled_ = 0;
};

Bytes32 keccak256(std::span<const std::uint8_t> data);

}  // namespace orv
