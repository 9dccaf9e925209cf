// One row of the history that the chain scan finds for the wallet's address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::engine {

// The kinds of rows, as the scan file writes them.
namespace entry_kind {
inline constexpr std::string_view sent = "sent";
inline constexpr std::string_view received = "received";
inline constexpr std::string_view self = "self";  // from the address to itself
inline constexpr std::string_view sealed = "sealed";  // a block the address produced
}  // namespace entry_kind

// The texts are kept as the node wrote them (addresses lower-cased by the scan), so a row reads
// back exactly as it was written; nothing here checks them.
struct Entry {
    std::string hash;        // transaction hash, or "sealed-" and the block number
    std::string kind;        // one of entry_kind
    std::uint64_t block = 0;
    std::string block_hash;  // empty when the block had none
    std::string from;        // empty for a sealed block
    std::string to;          // empty for a contract creation
    std::string value;       // wei in decimal; empty for a sealed block
    std::string fee;         // wei in decimal; empty for a sealed block, and when the outcome is unknown
    bool ok = false;         // succeeded; false too when the outcome is unknown
    std::uint64_t time = 0;  // the block's timestamp, Unix seconds

    bool operator==(const Entry&) const = default;
};

// A transaction's row whose receipt the node never gave: neither its outcome nor its fee is known,
// and it is never taken for a success. Written as `ok` false with no fee, which a row with a
// receipt never has (its fee is "0" at least).
inline bool outcome_unknown(const Entry& e) { return !e.ok && e.fee.empty() && e.kind != entry_kind::sealed; }

}  // namespace orv::engine
