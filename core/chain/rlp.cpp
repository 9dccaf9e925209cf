/*
 * Encodes RLP items by writing a length header before each payload. A list encodes its elements
 * into a separate buffer first, so its header can carry the payload's size.
 */
#include "core/chain/rlp.hpp"

namespace orv {

void rlp_header(std::size_t length, std::uint8_t offset, Bytes& out) {
    // Short form: with offset 0x80 and length 55 the header is the single byte 0xb7.
    if (length < 56) {
        out.push_back(static_cast<std::uint8_t>(offset + length));
        return;
    }
    std::uint8_t be[8];
    std::size_t k = 0;
    // Collects the length's bytes least significant first, then writes them reversed. For 1024, be
    // holds 0x00 then 0x04 and k is 2, so the prefix is 0x80 + 55 + 2 = 0xb9 and the output is b9
    // 04 00.
    for (std::size_t rest = length; rest != 0; rest >>= 8) be[k++] = static_cast<std::uint8_t>(rest);
    out.push_back(static_cast<std::uint8_t>(offset + 55 + k));
    while (k > 0) out.push_back(be[--k]);
}

void rlp_encode(const RlpItem& item, Bytes& out) {
    if (const auto* b = std::get_if<Bytes>(&item.value)) {
        // A single byte below 0x80 is its own encoding, with no header.
        if (b->size() == 1 && (*b)[0] < 0x80) {
            out.push_back((*b)[0]);
            return;
        }
        rlp_header(b->size(), 0x80, out);
        out.insert(out.end(), b->begin(), b->end());
        return;
    }
    Bytes payload;
    for (const RlpItem& element : std::get<RlpItem::List>(item.value)) rlp_encode(element, payload);
    rlp_header(payload.size(), 0xC0, out);
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace orv
