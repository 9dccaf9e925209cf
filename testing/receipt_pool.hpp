// A mining pool for tests: an Ed25519 receipt key that signs one member's receipts on the spot,
// as the JSON objects a pool sends, one per accepted share.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "authority/receipts.hpp"
#include "core/chain/hex.hpp"
#include "core/json.hpp"

namespace orv::testing {

inline std::string hex_of(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

inline Bytes32 filled(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

struct ReceiptPool {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    Bytes32 member = filled(0x60);

    ReceiptPool() {
        EXPECT_GE(sodium_init(), 0);
        const Bytes32 seed = filled(0xa0);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    ~ReceiptPool() { sodium_memzero(sk.data(), sk.size()); }

    std::string pool_key() const { return hex_of(pk); }
    std::string member_key() const { return "0x" + hex_of(member); }

    // A receipt that passes when it follows the receipt whose digest is `prev` ("" for the first).
    json::Value receipt(std::uint64_t seq, std::uint64_t weight, std::uint64_t total, const std::string& prev) const {
        const Bytes32 share = filled(static_cast<std::uint8_t>(seq));
        Bytes32 prev_bytes{};
        if (!prev.empty()) prev_bytes = *authority::parse_hex32_field("prev", prev);
        const Bytes32 digest = authority::compute_receipt_digest(seq, share, member, weight, total, prev_bytes);
        std::array<std::uint8_t, 64> sig;
        crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), sk.data());
        json::Value r = {{"seq", seq},         {"share_hash", hex_of(share)}, {"key", hex_of(member)},
                         {"weight", weight},   {"total", total},              {"digest", hex_of(digest)},
                         {"pool_key", hex_of(pk)}, {"sig", hex_of(sig)},      {"job_id", "job"},
                         {"nonce", seq * 10}};
        if (!prev.empty()) r["prev"] = prev;
        return r;
    }
};

}  // namespace orv::testing
