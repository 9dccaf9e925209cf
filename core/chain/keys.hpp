// Unlocked secp256k1 keys, deterministic low-s signatures and address recovery.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace orv {

struct Signature {
    Bytes32 r{};
    Bytes32 s{};
    std::uint8_t recovery_id = 0;

    bool operator==(const Signature&) const = default;
};

// A public point in the uncompressed SEC 1 form: 0x04, x, y (each 32 bytes, big-endian).
struct PublicKey {
    std::array<std::uint8_t, 65> bytes{};

    bool operator==(const PublicKey&) const = default;
};

// Whoever signs transactions for an address.
class TxSigner {
public:
    virtual ~TxSigner() = default;
    virtual Address address() const = 0;
    virtual Result<Signature> sign_hash(const Bytes32& hash) const = 0;
};

// An unlocked key. The secret scalar lives in wiped storage and is overwritten when the key is
// dropped; the key moves but is never copied.
class WalletKey : public TxSigner {
public:
    WalletKey(WalletKey&&) noexcept = default;
    WalletKey& operator=(WalletKey&&) noexcept = default;
    WalletKey(const WalletKey&) = delete;
    WalletKey& operator=(const WalletKey&) = delete;

    // The 32-byte big-endian scalar.
    std::span<const std::uint8_t, 32> secret() const { return std::span<const std::uint8_t, 32>(secret_.data(), 32); }
    const PublicKey& public_key() const { return public_; }
    Address address() const override { return address_; }
    Result<Signature> sign_hash(const Bytes32& hash) const override;

private:
    friend Result<WalletKey> key_from_bytes(std::span<const std::uint8_t, 32> secret);
    WalletKey(SecretBytes secret, const PublicKey& pub, const Address& address)
        : secret_(std::move(secret)), public_(pub), address_(address) {}

    SecretBytes secret_;
    PublicKey public_;
    Address address_;
};

// 64 hex digits, "0x" and white space around allowed.
Result<WalletKey> key_from_hex(std::string_view text);
// A scalar from 1 to n - 1.
Result<WalletKey> key_from_bytes(std::span<const std::uint8_t, 32> secret);
// The last 20 bytes of the Keccak-256 digest of x and y.
Address address_of_public_key(const PublicKey& key);
// RFC 6979 nonce; s at most n/2; recovery id 0 to 3.
Result<Signature> sign_hash(const WalletKey& key, const Bytes32& hash);
// Refuses high-s signatures, which are well formed but never made here.
Result<Address> recover_address(const Signature& sig, const Bytes32& hash);

}  // namespace orv
