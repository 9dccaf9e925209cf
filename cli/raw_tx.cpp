#include "cli/raw_tx.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/rlp.hpp"

namespace orv::cli {

namespace {

using List = RlpItem::List;

CoreError bad(std::string why) { return CoreError::input(std::move(why)); }

// A length or number of up to eight big-endian bytes.
std::optional<std::uint64_t> be_u64(std::span<const std::uint8_t> b) {
    if (b.size() > 8) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint8_t x : b) n = (n << 8) | x;
    return n;
}

class RlpReader {
public:
    explicit RlpReader(std::span<const std::uint8_t> in) : in_(in) {}
    bool at_end() const { return pos_ == in_.size(); }

    Result<RlpItem> item(int depth = 0) {
        if (depth > 8) return fail(bad("it nests too deeply"));
        auto head = take(1);
        if (!head) return fail(std::move(head.error()));
        const std::uint8_t b = (*head)[0];
        if (b < 0x80) return RlpItem::bytes(Bytes{b});
        const bool is_list = b >= 0xc0;
        const std::uint8_t base = is_list ? 0xc0 : 0x80;
        std::uint64_t length = b - base;
        if (length > 55) {
            auto size = take(length - 55);
            if (!size) return fail(std::move(size.error()));
            auto n = be_u64(*size);
            if (!n) return fail(bad("a length does not fit"));
            length = *n;
        }
        auto payload = take(length);
        if (!payload) return fail(std::move(payload.error()));
        if (!is_list) return RlpItem::bytes(Bytes(payload->begin(), payload->end()));
        RlpReader inner(*payload);
        List items;
        while (!inner.at_end()) {
            auto it = inner.item(depth + 1);
            if (!it) return fail(std::move(it.error()));
            items.push_back(std::move(*it));
        }
        return RlpItem::list(std::move(items));
    }

private:
    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > in_.size() - pos_) return fail(bad("it ends early"));
        auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// The fields of a transaction list, read in order.
class Fields {
public:
    explicit Fields(const List& items) : items_(items) {}

    Result<Bytes> bytes() {
        if (next_ >= items_.size()) return fail(bad("a field is missing"));
        const auto* b = std::get_if<Bytes>(&items_[next_++].value);
        if (b == nullptr) return fail(bad("a field is a list"));
        return *b;
    }
    Result<std::uint64_t> u64() {
        auto b = bytes();
        if (!b) return fail(std::move(b.error()));
        auto n = be_u64(*b);
        if (!n) return fail(bad("a number does not fit 64 bits"));
        return *n;
    }
    Result<U256> u256() {
        auto b = bytes();
        if (!b) return fail(std::move(b.error()));
        if (b->size() > 32) return fail(bad("a number does not fit 256 bits"));
        U256 v;
        std::copy(b->begin(), b->end(), v.bytes.end() - static_cast<std::ptrdiff_t>(b->size()));
        return v;
    }
    // A signature half: a number of up to 32 bytes.
    Result<Bytes32> word() {
        auto v = u256();
        if (!v) return fail(std::move(v.error()));
        return v->bytes;
    }
    Result<std::optional<Address>> to() {
        auto b = bytes();
        if (!b) return fail(std::move(b.error()));
        if (b->empty()) return std::optional<Address>{};
        if (b->size() != 20) return fail(bad("the recipient is not 20 bytes"));
        Address a;
        std::copy(b->begin(), b->end(), a.bytes.begin());
        return std::optional<Address>{a};
    }
    Result<void> empty_list() {
        if (next_ >= items_.size()) return fail(bad("a field is missing"));
        const auto* l = std::get_if<List>(&items_[next_++].value);
        if (l == nullptr || !l->empty()) return fail(bad("it carries an access list"));
        return {};
    }
    bool done() const { return next_ == items_.size(); }

private:
    const List& items_;
    std::size_t next_ = 0;
};

// Reads the fields in the order given, stopping at the first failure.
#define ORV_READ(target, expr)                                  \
    do {                                                        \
        auto r_ = (expr);                                       \
        if (!r_) return fail(std::move(r_.error()));            \
        target = std::move(*r_);                                \
    } while (false)

Result<DecodedTx> read_eip1559(const List& items) {
    Fields f(items);
    Eip1559Tx tx;
    DecodedTx out;
    std::uint64_t parity = 0;
    ORV_READ(tx.chain_id, f.u64());
    ORV_READ(tx.nonce, f.u64());
    ORV_READ(tx.max_priority_fee_per_gas, f.u256());
    ORV_READ(tx.max_fee_per_gas, f.u256());
    ORV_READ(tx.gas_limit, f.u64());
    ORV_READ(tx.to, f.to());
    ORV_READ(tx.value, f.u256());
    ORV_READ(tx.data, f.bytes());
    if (auto r = f.empty_list(); !r) return fail(std::move(r.error()));
    ORV_READ(parity, f.u64());
    ORV_READ(out.signature.r, f.word());
    ORV_READ(out.signature.s, f.word());
    if (!f.done()) return fail(bad("it has more fields than a transaction"));
    if (parity > 1) return fail(bad("its y parity is not 0 or 1"));
    out.signature.recovery_id = static_cast<std::uint8_t>(parity);
    out.tx = std::move(tx);
    return out;
}

Result<DecodedTx> read_legacy(const List& items) {
    Fields f(items);
    LegacyTx tx;
    DecodedTx out;
    std::uint64_t v = 0;
    ORV_READ(tx.nonce, f.u64());
    ORV_READ(tx.gas_price, f.u256());
    ORV_READ(tx.gas_limit, f.u64());
    ORV_READ(tx.to, f.to());
    ORV_READ(tx.value, f.u256());
    ORV_READ(tx.data, f.bytes());
    ORV_READ(v, f.u64());
    ORV_READ(out.signature.r, f.word());
    ORV_READ(out.signature.s, f.word());
    if (!f.done()) return fail(bad("it has more fields than a transaction"));
    if (v < 35) return fail(bad("it carries no chain id"));
    tx.chain_id = (v - 35) / 2;
    out.signature.recovery_id = static_cast<std::uint8_t>((v - 35) % 2);
    out.tx = std::move(tx);
    return out;
}

#undef ORV_READ

}  // namespace

Result<DecodedTx> decode_signed_tx(std::span<const std::uint8_t> raw) {
    if (raw.empty()) return fail(bad("it is empty"));
    const bool typed = raw[0] == 0x02;
    if (!typed && raw[0] < 0xc0) return fail(bad("its type is not legacy or EIP-1559"));
    RlpReader reader(typed ? raw.subspan(1) : raw);
    auto item = reader.item();
    if (!item) return fail(std::move(item.error()));
    if (!reader.at_end()) return fail(bad("bytes follow the transaction"));
    const auto* items = std::get_if<List>(&item->value);
    if (items == nullptr) return fail(bad("it is not a list"));
    auto decoded = typed ? read_eip1559(*items) : read_legacy(*items);
    if (!decoded) return decoded;
    // Only the one encoding of this transaction and signature counts, so that nothing the checks
    // did not see can ride along.
    const Bytes again = encode_signed_tx(decoded->tx, decoded->signature);
    if (!std::equal(again.begin(), again.end(), raw.begin(), raw.end()))
        return fail(bad("it is not in its canonical form"));
    return decoded;
}

}  // namespace orv::cli
