/*
 * Reads the node's draw rules from its reply, hashes an identity's lots, finds the first round the
 * lowest lot passes, works out a bond's units and shown odds, and derives the keys and claim
 * message. Each lot is BLAKE3 over a fixed tag, the seed, the key, the lot index and the height.
 * compute_eligible_round builds the same bytes as compute_lot but hashes the shared prefix once.
 * Lots and thresholds compare as 32-byte arrays from the first byte on, so a lot's first two bytes
 * decide most comparisons.
 */
#include "authority/sortition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/crypto/blake3.hpp"
#include "core/chain/claim_messages.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/chain/hex.hpp"

namespace orv::authority {

namespace {

constexpr std::string_view lot_tag = "OrvaneHash/R0A/lot";
// The 18-byte tag, the 32-byte seed and key, and two 8-byte little-endian counters.
constexpr std::size_t lot_input_len = 98;
constexpr std::uint64_t max_units = 65536;
// Marks the saturated round; a max_round equal to it is what sortition_params_from_reply refuses.
constexpr std::uint64_t no_round = std::numeric_limits<std::uint64_t>::max();

constexpr std::string_view kNoRoundAfterMaxRound =
    "the node's sortition parameters are unusable: MaxRound 18446744073709551615 leaves no round after the last";

// The round after max_round, held at 2^64 - 1: wrapping to 0 would read as "eligible at once".
// The node reader refuses that max_round, so only a caller's own parameters can reach it.
std::uint64_t round_after(std::uint64_t max_round) { return max_round == no_round ? no_round : max_round + 1; }

// A member of the reply's "params" that is a whole number from 0 to 2^64 - 1, or the default.
std::uint64_t param_or(const json::Value& reply, const char* name, std::uint64_t fallback) {
    // A reply that is not an object, or whose "params" is missing or not an object, leaves every
    // field at its default.
    if (!reply.is_object()) return fallback;
    auto params = reply.find("params");
    if (params == reply.end() || !params->is_object()) return fallback;
    auto v = params->find(name);
    if (v == params->end()) return fallback;
    // Unsigned numbers pass whole, and signed ones pass only when not negative, as in a reply
    // built in code; anything else, such as 2.5, "3" or -1, keeps the default.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return fallback;
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

Result<SortitionParams> sortition_params_from_reply(const json::Value& reply) {
    const SortitionParams d;
    const SortitionParams p{param_or(reply, "Expected", d.expected), param_or(reply, "MaxRound", d.max_round),
                            param_or(reply, "UnbondedRound", d.unbonded_round), param_or(reply, "Delta", d.delta)};
    // Refused here so that parameters from the node never make the draw hold the round after
    // max_round at 2^64 - 1.
    if (p.max_round == no_round) return fail(CoreError::rpc(std::string(kNoRoundAfterMaxRound)));
    return p;
}

std::uint64_t epoch_blocks_from_reply(const json::Value& reply) {
    return param_or(reply, "EpochBlocks", default_epoch_blocks);
}

Bytes32 compute_lot(Key32 seed, Key32 key, std::uint64_t index, std::uint64_t height) {
    std::array<std::uint8_t, lot_input_len> in;
    auto at = std::copy(lot_tag.begin(), lot_tag.end(), in.begin());
    at = std::copy(seed.begin(), seed.end(), at);
    at = std::copy(key.begin(), key.end(), at);
    put_le64(&*at, index);
    put_le64(&*at + 8, height);
    return blake3(in);
}

std::uint64_t first_passing_round(const SortitionParams& params, const Bytes32& lowest_lot) {
    for (std::uint64_t r = 0;; ++r) {
        // Rounds stop at 64 at the latest, which also keeps the shifts below from reaching 64,
        // where shifting a 64-bit value is undefined.
        if (r == 64) return 64;
        // expected · 2^r above 0xFFFF: the threshold covers every lot.
        if (params.expected > (std::uint64_t{0xFFFF} >> r)) return r;
        const auto t = static_cast<std::uint16_t>(params.expected << r);
        // The threshold is t in the first two bytes followed by zeros, so a lot passes when its
        // first two bytes are below t; a lot whose first two bytes equal t fails.
        Bytes32 threshold{};
        threshold[0] = static_cast<std::uint8_t>(t >> 8);
        threshold[1] = static_cast<std::uint8_t>(t);
        if (lowest_lot < threshold) return r;
        // Checked after the round is tried, so max_round itself is still tested; with expected 1,
        // max_round 5 and a lot of all 0xff bytes, rounds 0 to 5 fail and 6 comes back.
        if (r == params.max_round) return round_after(params.max_round);
    }
}

std::uint64_t compute_eligible_round(const SortitionParams& params, Key32 seed, Key32 key, std::uint64_t units,
                                     std::uint64_t height) {
    if (units == 0) return round_after(params.max_round);
    // The tag, seed and key are the same for every lot: hash them once and go on from a copy of
    // that state, which leaves one compression per lot instead of two.
    Blake3Hasher prefix;
    prefix.update(as_bytes(lot_tag));
    prefix.update(seed);
    prefix.update(key);
    // The first 8 bytes take the index on each pass; the last 8 take the height, written once
    // because it is the same for every lot.
    std::array<std::uint8_t, 16> tail;
    put_le64(tail.data() + 8, height);
    Bytes32 lowest;
    for (std::uint64_t i = 0; i < units; ++i) {
        put_le64(tail.data(), i);
        Blake3Hasher h = prefix;
        h.update(tail);
        const Bytes32 lot = h.finish();
        if (i == 0 || lot < lowest) lowest = lot;
    }
    return first_passing_round(params, lowest);
}

std::uint64_t compute_units(const U256& bond, const U256& total) {
    // Each unit is a 65536th of the total; a total below 65536 gives a divisor of 0 and no units,
    // and div_rem is then never called.
    const U256 divisor = shift_right(total, 16);
    if (is_zero(bond) || is_zero(divisor)) return 0;
    const U256 quotient = div_rem(bond, divisor)->quotient;
    const auto small = to_u64(quotient);
    // A quotient beyond 64 bits fails to_u64 and is capped like one above 65536; a bond of 3
    // against a total of 131072 gives 3 / 2 = 1 unit.
    return small && *small <= max_units ? *small : max_units;
}

DrawFigures compute_draw(const U256& bond, const U256& total, std::uint64_t expected, std::uint64_t epoch_blocks) {
    DrawFigures f;
    f.units = compute_units(bond, total);
    f.share = is_zero(total) ? 0.0 : to_f64(bond) / to_f64(total);
    // Each lot passes round 0 with chance expected / 65536, so at least one of the units passes
    // with 1 - (1 - expected/65536)^units; one unit at expected 1 gives 1/65536, which over 5760
    // blocks is 0.087890625 heights.
    const double base = 1.0 - static_cast<double>(expected) / 65536.0;
    f.round0_chance = 1.0 - std::pow(base, static_cast<double>(f.units));
    f.round0_heights_per_epoch = static_cast<double>(epoch_blocks) * f.round0_chance;
    return f;
}

Result<SecretBytes> parse_secret_hex(std::string_view text) {
    auto bytes = hex_decode_secret(text);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() != 32)
        return fail(CoreError::input("a 32-byte secret has 32 bytes, not " + std::to_string(bytes->size())));
    return std::move(*bytes);
}

Bytes32 derive_signing_key(Key32 seed) { return ed25519_public_from_seed(seed); }

Bytes32 derive_identity_key(Key32 sk) {
    Blake3Hasher h;
    h.update(encode_bond_pk_message(sk));
    const Bytes32 pk = h.finish();
    wipe(&h, sizeof h);  // its last block holds secret bytes
    return pk;
}

std::array<std::uint8_t, 8> claim_chain_part(std::uint64_t chain_id) {
    std::array<std::uint8_t, 8> c;
    // Shifts run 56, 48, down to 0, so the most significant byte comes first: 31337 becomes six
    // zero bytes, then 7a 69.
    for (std::size_t i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(chain_id >> (56 - 8 * i));
    return c;
}

ClaimC encode_claim_c(const ChainPreset& preset) {
    return {claim_chain_part(preset.chain_id), "the chain id as u64 big-endian (the envelope's C)"};
}

Bytes32 compute_claim_message(std::span<const std::uint8_t> c, Key32 pk, std::uint64_t nonce_b,
                              const Address& claimant) {
    return blake3(encode_hostile_message(c, pk, nonce_b, claimant));
}

}  // namespace orv::authority
