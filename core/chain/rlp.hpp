// RLP, the encoding from which transactions are built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/bytes.hpp"

namespace orv {

// A byte string or a list of items, nested to any depth.
struct RlpItem {
    using List = std::vector<RlpItem>;
    std::variant<Bytes, List> value;

    static RlpItem bytes(Bytes b) { return RlpItem{std::move(b)}; }
    static RlpItem list(List items) { return RlpItem{std::move(items)}; }
};

// Appends the item's encoding to out.
void rlp_encode(const RlpItem& item, Bytes& out);
// Appends the length header of a payload: offset 0x80 for a byte string, 0xC0 for a list.
void rlp_header(std::size_t length, std::uint8_t offset, Bytes& out);

}  // namespace orv
