/*
 * Turns 32-byte secret scalars into unlocked keys, signs hashes with them and recovers signer
 * addresses, all through libsecp256k1 with the shared context from secp_context(). Key creation
 * checks the scalar, derives the uncompressed public point and its address once, and stores all
 * three in the WalletKey. Recovery checks r, s and the recovery id itself, recovers the point,
 * then verifies against it, so a returned address always comes from a point the signature verifies
 * under.
 */
#include "core/chain/keys.hpp"

#include <secp256k1_recovery.h>

#include <algorithm>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/crypto/secp.hpp"

namespace orv {

namespace {

// The library's own error text, which every key and signature failure shows.
constexpr std::string_view kSecpError = "signature error";

// The order n of the secp256k1 group, big-endian.
constexpr Bytes32 kOrder = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
    0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b, 0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41,
};

// 1 <= v < n
bool in_scalar_range(const Bytes32& v) {
    // Both arrays are big-endian, so std::array's lexicographic < orders them as numbers: the
    // value with the smaller first differing byte is the smaller scalar. Zero is ruled out
    // separately because it also sorts below the order.
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && v < kOrder;
}

// Appends the shared library text to a caller's prefix, so "bad signature: " becomes "bad
// signature: signature error"; each prefix passed in ends in a colon and a space for that reason.
CoreError key_error(std::string_view what) { return CoreError::key(std::string(what) + std::string(kSecpError)); }

PublicKey serialize(const secp256k1_pubkey& point) {
    PublicKey out;
    std::size_t len = out.bytes.size();
    // len starts at 65, the size of PublicKey::bytes, which holds the uncompressed form: 0x04 and
    // two 32-byte coordinates.
    secp256k1_ec_pubkey_serialize(secp_context(), out.bytes.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
    return out;
}

}  // namespace

Result<Signature> WalletKey::sign_hash(const Bytes32& hash) const { return orv::sign_hash(*this, hash); }

Result<WalletKey> key_from_hex(std::string_view text) {
    // The text is decoded first, so malformed hex reports the decoder's own error before any
    // length or range check; only a 32-byte result goes on to key_from_bytes.
    auto secret = hex_decode_secret(text);
    if (!secret) return fail(std::move(secret.error()));
    if (secret->size() != 32)
        return fail(CoreError::key("a private key has 32 bytes, not " + std::to_string(secret->size())));
    return key_from_bytes(std::span<const std::uint8_t, 32>(secret->data(), 32));
}

Result<WalletKey> key_from_bytes(std::span<const std::uint8_t, 32> secret) {
    const secp256k1_context* ctx = secp_context();
    // seckey_verify rejects zero and any scalar at or above the group order, so such a key fails
    // here before any point is derived.
    if (!secp256k1_ec_seckey_verify(ctx, secret.data())) return fail(key_error("not a valid key: "));
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_create(ctx, &point, secret.data())) return fail(key_error("not a valid key: "));
    const PublicKey pub = serialize(point);
    return WalletKey(SecretBytes(secret.begin(), secret.end()), pub, address_of_public_key(pub));
}

Address address_of_public_key(const PublicKey& key) {
    // subspan(1) drops the leading 0x04 form byte, so only the 64 bytes of x and y are hashed.
    const Bytes32 digest = keccak256(std::span<const std::uint8_t>(key.bytes).subspan(1));
    Address a;
    std::copy(digest.end() - 20, digest.end(), a.bytes.begin());
    return a;
}

Result<Signature> sign_hash(const WalletKey& key, const Bytes32& hash) {
    const secp256k1_context* ctx = secp_context();
    secp256k1_ecdsa_recoverable_signature sig;
    // The default nonce function is RFC 6979 with HMAC-SHA256. The library returns s at most
    // n/2 and flips bit 0 of the recovery id when it negates s.
    if (!secp256k1_ecdsa_sign_recoverable(ctx, &sig, hash.data(), key.secret().data(), nullptr, nullptr))
        return fail(key_error("signing failed: "));
    std::uint8_t compact[64];
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, compact, &recid, &sig);
    Signature out;
    std::copy(compact, compact + 32, out.r.begin());
    std::copy(compact + 32, compact + 64, out.s.begin());
    out.recovery_id = static_cast<std::uint8_t>(recid);
    return out;
}

Result<Address> recover_address(const Signature& sig, const Bytes32& hash) {
    // The scalar checks run before the recovery id check, so a signature with a zero r and an id
    // of 4 reports the range error.
    if (!in_scalar_range(sig.r) || !in_scalar_range(sig.s)) return fail(key_error("bad signature: "));
    if (sig.recovery_id > 3) return fail(CoreError::key("bad recovery id"));
    const secp256k1_context* ctx = secp_context();
    std::uint8_t compact[64];
    std::copy(sig.r.begin(), sig.r.end(), compact);
    std::copy(sig.s.begin(), sig.s.end(), compact + 32);
    secp256k1_ecdsa_recoverable_signature recoverable;
    secp256k1_pubkey point;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &recoverable, compact, sig.recovery_id) ||
        !secp256k1_ecdsa_recover(ctx, &point, &recoverable, hash.data()))
        return fail(key_error("recovery failed: "));
    // Recovery accepts a high s; verification refuses it, so such a signature never recovers.
    secp256k1_ecdsa_signature plain;
    // Converting drops the recovery id so that the plain verify call checks the same r and s
    // against the recovered point.
    secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &recoverable);
    if (!secp256k1_ecdsa_verify(ctx, &plain, hash.data(), &point)) return fail(key_error("recovery failed: "));
    return address_of_public_key(serialize(point));
}

}  // namespace orv
