/*
 * Builds and reads the identity registry's call data, which is made of 32-byte words, and reads
 * the registry's bond replies. The encode functions append words in a fixed order: the identity
 * key or bond secret first, then an address right-aligned in a word, then a second key, share or
 * zero word, and for a claim the proof bytes after all of them. decode_registry_call reverses this
 * using the data length and whether the value is nonzero. It hands the 64-byte, 96-byte and claim
 * cases to helpers that check the address padding before reading. A claim's proof goes through
 * check_claim_proof_start when it is built, but decoding checks only its first byte and overall
 * length.
 */
#include "core/chain/registry.hpp"

#include <algorithm>
#include <string>

#include "core/chain/hex.hpp"

namespace orv {

namespace {

constexpr std::size_t kWord = 32;
constexpr std::uint8_t kProofSystem = 2;
// The longest proof a claim's data is read as.
constexpr std::size_t kMaxDecodedProof = 294'912;
// This text is appended to the size error only when the bound is kClaimProofBound, so checks
// against any other bound give the bare message.
constexpr std::string_view kGroth16Hint =
    " (a claim carries the Groth16 wrap, about 700 bytes, never the composite receipt)";

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// An address right-aligned in a word whose first 12 bytes are zero.
void append_address_word(Bytes& out, const Address& a) {
    out.insert(out.end(), 12, 0);
    append(out, a.bytes);
}

// The caller must keep offset + 32 within data, because copy_n does no bounds check;
// decode_registry_call fixes the length before any helper reads.
Bytes32 word_at(std::span<const std::uint8_t> data, std::size_t offset) {
    Bytes32 w;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), kWord, w.begin());
    return w;
}

// Reads the last 20 bytes of the word at word_offset and skips its 12 padding bytes without
// checking them; callers that care test the padding first.
Address address_at(std::span<const std::uint8_t> data, std::size_t word_offset) {
    Address a;
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(word_offset + 12), 20, a.bytes.begin());
    return a;
}

// The range is half-open, [from, to), and an empty range gives true.
bool zero_bytes(std::span<const std::uint8_t> data, std::size_t from, std::size_t to) {
    return std::all_of(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t b) { return b == 0; });
}

// Bytes 32 to 43 pad the address of the second word.
bool address_padding_zero(std::span<const std::uint8_t> data) { return zero_bytes(data, 32, 44); }

// Without coins the second word is kept whole as the signer, padding included, so 64 bytes without
// coins never decode as Unknown. With coins the second word must be a zero-padded address to be
// read as a bond with an exit.
RegistryCall decode_two_words(std::span<const std::uint8_t> data, bool carries_coins) {
    if (!carries_coins) return registry::SetSigner{word_at(data, 0), word_at(data, 32)};
    if (address_padding_zero(data)) return registry::Bond{word_at(data, 0), address_at(data, 32)};
    return registry::Unknown{data.size()};
}

// A reveal needs no coins, a zero-padded address and an all-zero third word (bytes 64 to 95); any
// other 96 bytes decode as Unknown. The first word, the secret, is dropped.
RegistryCall decode_reveal(std::span<const std::uint8_t> data, bool carries_coins) {
    if (!carries_coins && address_padding_zero(data) && zero_bytes(data, 64, 96))
        return registry::RevealClaim{address_at(data, 32)};
    return registry::Unknown{data.size()};
}

// This is reached only with more than 96 bytes, so data[96], the proof's first byte, exists. Coins
// are not looked at. The proof length is the size less the three leading words, so 97 bytes give
// 1.
RegistryCall decode_claim(std::span<const std::uint8_t> data) {
    if (data[96] == kProofSystem && address_padding_zero(data))
        return registry::Claim{word_at(data, 0), address_at(data, 32), word_at(data, 64), data.size() - 96};
    return registry::Unknown{data.size()};
}

}  // namespace

// The bond call is the key word alone; the other key-first builders start from it and append.
Bytes encode_bond_call(const Bytes32& identity_key) { return Bytes(identity_key.begin(), identity_key.end()); }

Bytes encode_bond_exit_call(const Bytes32& identity_key, const Address& exit) {
    Bytes out = encode_bond_call(identity_key);
    append_address_word(out, exit);
    return out;
}

Bytes encode_set_signer_call(const Bytes32& identity_key, const Bytes32& signing_key) {
    Bytes out = encode_bond_call(identity_key);
    append(out, signing_key);
    return out;
}

Bytes encode_reveal_call(std::span<const std::uint8_t, 32> bond_secret, const Address& claimant) {
    Bytes out;
    // Three words (secret, address word, zero word) make exactly the 96-byte shape decode_reveal
    // accepts.
    out.reserve(3 * kWord);
    append(out, bond_secret);
    append_address_word(out, claimant);
    out.insert(out.end(), kWord, 0);
    return out;
}

Result<Bytes> encode_claim_call(const Bytes32& identity_key, const Address& claimant, const Bytes32& share,
                                std::span<const std::uint8_t> proof) {
    // The proof is checked before any byte is appended, so a refused proof yields only an error
    // and no data.
    if (auto ok = check_claim_proof(proof, kClaimProofBound); !ok) return fail(std::move(ok.error()));
    Bytes out = encode_bond_call(identity_key);
    append_address_word(out, claimant);
    append(out, share);
    append(out, proof);
    return out;
}

Status check_claim_proof(std::span<const std::uint8_t> proof, std::uint64_t bound) {
    return check_claim_proof_start(proof, proof.size(), bound);
}

Status check_claim_proof_start(std::span<const std::uint8_t> start, std::uint64_t size, std::uint64_t bound) {
    // The first byte must be the proof-system tag, and an empty proof fails here before the length
    // is compared.
    if (start.empty() || size == 0 || start[0] != kProofSystem)
        return fail(CoreError::input("the proof is not proof system 2's wire form (u8(2) || receipt)"));
    // A size equal to the bound passes; only a larger one fails.
    if (size > bound) {
        const std::string_view suffix = bound == kClaimProofBound ? kGroth16Hint : "";
        return fail(CoreError::input("the proof is " + std::to_string(size) + " bytes, over the bound of " +
                                     std::to_string(bound) + std::string(suffix)));
    }
    return {};
}

RegistryCall decode_registry_call(std::span<const std::uint8_t> data, const U256& value) {
    // Any nonzero value counts as carrying coins.
    const bool carries_coins = !is_zero(value);
    const std::size_t n = data.size();
    if (n == kWord) {
        if (carries_coins) return registry::Bond{word_at(data, 0), std::nullopt};
        return registry::ReadKey{word_at(data, 0)};
    }
    if (n == 2 * kWord) return decode_two_words(data, carries_coins);
    if (n == 3 * kWord) return decode_reveal(data, carries_coins);
    // The largest claim is 96 + 294912 = 295008 bytes; 295009 falls through to Unknown.
    if (n > 3 * kWord && n <= 3 * kWord + kMaxDecodedProof) return decode_claim(data);
    return registry::Unknown{n};
}

Result<BondRecord> decode_bond_record(std::span<const std::uint8_t> reply) {
    // The amount and account words are required. The signer and exit words are read only when the
    // reply is long enough, and bytes past the fourth word are ignored.
    if (reply.size() < 2 * kWord)
        return fail(CoreError::rpc("the registry returned " + std::to_string(reply.size()) + " bytes, not a bond"));
    BondRecord bond;
    bond.amount = U256{word_at(reply, 0)};
    // The account's padding bytes are not checked, unlike the exit's.
    bond.account = address_at(reply, kWord);
    if (reply.size() >= 3 * kWord) bond.signer = word_at(reply, 2 * kWord);
    // An exit word with nonzero padding leaves exit unset rather than failing the whole record.
    if (reply.size() >= 4 * kWord && zero_bytes(reply, 3 * kWord, 3 * kWord + 12))
        bond.exit = address_at(reply, 3 * kWord);
    return bond;
}

Result<Bytes32> parse_identity_key(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    // Errors from hex_decode pass through unchanged; well-formed hex of another length fails here
    // and reports its byte count.
    if (bytes->size() != 32)
        return fail(CoreError::input("an identity key has 32 bytes, not " + std::to_string(bytes->size())));
    Bytes32 key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace orv
