// A mining pool's signed share receipts for one member, and their check: each receipt must be
// the pool's, name the member, link to the last good receipt, commit to its own fields, and carry
// a running total equal to the member's own count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace orv::authority {

// One receipt as the pool sends it. The texts are kept as read; they are decoded when checked.
struct Receipt {
    std::uint64_t seq = 0;
    std::string share_hash;
    std::string key;
    std::uint64_t weight = 0;
    std::uint64_t total = 0;
    std::string digest;
    std::string prev;      // empty: the member's first receipt
    std::string pool_key;  // empty: the pool does not state it
    std::string sig;
    std::string job_id;    // kept, never checked
    std::uint64_t nonce = 0;  // kept, never checked
};

struct ReceiptVerdict {
    std::uint64_t seq = 0;
    bool ok = false;
    std::string reason;  // empty when ok
    std::uint64_t weight = 0;
    std::uint64_t total = 0;
    std::string share_hash;
};

struct ReceiptsReport {
    std::string pool_key;    // as given, leading "0x" removed
    std::string member_key;  // the same
    std::uint64_t receipts = 0;
    std::uint64_t verified = 0;
    std::uint64_t bad = 0;
    std::uint64_t weight_counted = 0;
    std::uint64_t pool_total = 0;
    std::string last_digest;  // 64 hex digits, no "0x"
    std::vector<ReceiptVerdict> verdicts;
};

// One receipt per line, bare or as the "params" of a notification; blank lines are skipped. The
// first bad line fails the whole text as "line {}: {}".
Result<std::vector<Receipt>> parse_receipts(std::string_view text);

// BLAKE3 of "OrvanePool/receipt/v0" · seq · share hash · key · weight · total · previous digest,
// the integers big-endian.
Bytes32 compute_receipt_digest(std::uint64_t seq, std::span<const std::uint8_t, 32> share_hash,
                               std::span<const std::uint8_t, 32> key, std::uint64_t weight, std::uint64_t total,
                               std::span<const std::uint8_t, 32> prev);

// Hex text of exactly 32 bytes; errors name the field.
Result<Bytes32> parse_hex32_field(std::string_view name, std::string_view text);

// Checks the receipts in order. Only a bad pool or member key fails; a bad receipt becomes a
// verdict with its reason.
Result<ReceiptsReport> verify_receipts(std::span<const Receipt> receipts, std::string_view pool_key,
                                       std::string_view member_key);

json::Ordered receipt_verdict_json(const ReceiptVerdict& v);
json::Ordered receipts_report_json(const ReceiptsReport& r);

}  // namespace orv::authority
