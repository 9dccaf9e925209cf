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
    std::string fee;         // wei in decimal; empty for a sealed block
    bool ok = false;
    std::uint64_t time = 0;  // the block's timestamp, Unix seconds

    bool operator==(const Entry&) const = default;
};

}  // namespace orv::engine
