/*
 * Turns raw signed-transaction bytes into a decoded transaction and its signature, for two forms:
 * a legacy RLP list, or the byte 0x02 followed by an RLP list. decode_signed_tx picks the form
 * from the first byte, RlpReader parses exactly one RLP item, and read_eip1559 or read_legacy
 * pulls the list's fields in order through Fields, which keeps only the first error. The result is
 * then re-encoded and compared byte for byte with the input, so input that is not the exact
 * encoding of what was read is refused.
 */
#include "core/chain/signed_tx.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/chain/rlp.hpp"

namespace orv {

namespace {

using List = RlpItem::List;

CoreError bad(std::string why) { return CoreError::input(std::move(why)); }

// A length or number of up to eight big-endian bytes.
std::optional<std::uint64_t> be_u64(std::span<const std::uint8_t> b) {
    // Zero bytes give 0. Leading zero bytes are not refused here; decode_signed_tx refuses any
    // input whose re-encoding differs.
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
        // Nesting stops with an error past depth 8 instead of recursing further.
        if (depth > 8) return fail(bad("it nests too deeply"));
        auto head = take(1);
        if (!head) return fail(std::move(head.error()));
        const std::uint8_t b = (*head)[0];
        // A single byte below 0x80 stands for itself.
        if (b < 0x80) return RlpItem::bytes(Bytes{b});
        const bool is_list = b >= 0xc0;
        const std::uint8_t base = is_list ? 0xc0 : 0x80;
        // For prefixes up to base + 55 this is the length itself. Above that it is 55 plus the
        // count of big-endian length bytes that follow: 0xb9 gives 57, so two length bytes.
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
        // A fresh reader over only the payload keeps inner items from running past the list's
        // declared length, and leftover payload bytes must form whole items.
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
        // Compared against the bytes remaining rather than pos_ + n, so a huge length read from a
        // prefix cannot wrap around.
        if (n > in_.size() - pos_) return fail(bad("it ends early"));
        auto out = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return out;
    }
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
};

// The fields of a transaction list, read in order. The first failure sticks: the readers that
// follow it give empty values, and the caller asks for it once at the end.
class Fields {
public:
    explicit Fields(const List& items) : items_(items) {}

    Bytes bytes() {
        const RlpItem* item = next();
        if (item == nullptr) return {};
        const auto* b = std::get_if<Bytes>(&item->value);
        if (b == nullptr) {
            failed("a field is a list");
            return Bytes{};
        }
        return *b;
    }
    std::uint64_t u64() {
        auto n = be_u64(bytes());
        if (!n) {
            failed("a number does not fit 64 bits");
            return 0;
        }
        return *n;
    }
    U256 u256() {
        const Bytes b = bytes();
        U256 v;
        if (b.size() > 32) {
            failed("a number does not fit 256 bits");
            return v;
        }
        // Right-aligns the big-endian bytes in the 32-byte value, leaving the high bytes zero; an
        // empty field gives 0.
        std::copy(b.begin(), b.end(), v.bytes.end() - static_cast<std::ptrdiff_t>(b.size()));
        return v;
    }
    std::optional<Address> to() {
        const Bytes b = bytes();
        if (b.empty()) return std::nullopt;
        if (b.size() != 20) {
            failed("the recipient is not 20 bytes");
            return std::nullopt;
        }
        Address a;
        std::copy(b.begin(), b.end(), a.bytes.begin());
        return a;
    }
    void empty_list() {
        const RlpItem* item = next();
        if (item == nullptr) return;
        const auto* l = std::get_if<List>(&item->value);
        // Only an empty list passes; a byte string or a non-empty list fails.
        if (l == nullptr || !l->empty()) failed("it carries an access list");
    }
    // The first failure, or one for fields left over.
    std::optional<CoreError> error() const {
        // Leftover fields are reported only when no earlier failure exists.
        if (!error_ && next_ != items_.size()) return bad("it has more fields than a transaction");
        return error_;
    }

private:
    const RlpItem* next() {
        // After the first failure, no more items are consumed and every reader returns its empty
        // value.
        if (error_) return nullptr;
        if (next_ >= items_.size()) {
            failed("a field is missing");
            return nullptr;
        }
        return &items_[next_++];
    }
    void failed(std::string why) {
        if (!error_) error_ = bad(std::move(why));
    }

    const List& items_;
    std::size_t next_ = 0;
    std::optional<CoreError> error_;
};

Result<DecodedTx> read_eip1559(const List& items) {
    Fields f(items);
    Eip1559Tx tx;
    tx.chain_id = f.u64();
    tx.nonce = f.u64();
    tx.max_priority_fee_per_gas = f.u256();
    tx.max_fee_per_gas = f.u256();
    tx.gas_limit = f.u64();
    tx.to = f.to();
    tx.value = f.u256();
    tx.data = f.bytes();
    f.empty_list();
    const std::uint64_t parity = f.u64();
    // A braced initialiser evaluates its elements left to right, so r is read before s.
    Signature sig{f.u256().bytes, f.u256().bytes, 0};
    // Field errors are checked first; a failed read leaves the parity at 0, so it would not show
    // up as a bad parity anyway.
    if (auto e = f.error()) return fail(std::move(*e));
    if (parity > 1) return fail(bad("its y parity is not 0 or 1"));
    sig.recovery_id = static_cast<std::uint8_t>(parity);
    return DecodedTx{std::move(tx), sig};
}

Result<DecodedTx> read_legacy(const List& items) {
    Fields f(items);
    LegacyTx tx;
    tx.nonce = f.u64();
    tx.gas_price = f.u256();
    tx.gas_limit = f.u64();
    tx.to = f.to();
    tx.value = f.u256();
    tx.data = f.bytes();
    const std::uint64_t v = f.u64();
    Signature sig{f.u256().bytes, f.u256().bytes, 0};
    if (auto e = f.error()) return fail(std::move(*e));
    // EIP-155: v = 35 + 2 * chain id + recovery id.
    if (v < 35) return fail(bad("it carries no chain id"));
    // For example, v = 37 gives chain id 1 and recovery id 0, and v = 38 gives chain id 1 and
    // recovery id 1. The v values 27 and 28 are refused by the check above.
    tx.chain_id = (v - 35) / 2;
    sig.recovery_id = static_cast<std::uint8_t>((v - 35) % 2);
    return DecodedTx{std::move(tx), sig};
}

}  // namespace

Result<DecodedTx> decode_signed_tx(std::span<const std::uint8_t> raw) {
    if (raw.empty()) return fail(bad("it is empty"));
    // Any other first byte below 0xc0 is refused, because a legacy transaction begins with an RLP
    // list prefix, 0xc0 or above.
    const bool typed = raw[0] == 0x02;
    if (!typed && raw[0] < 0xc0) return fail(bad("its type is not legacy or EIP-1559"));
    RlpReader reader(typed ? raw.subspan(1) : raw);
    auto item = reader.item();
    if (!item) return fail(std::move(item.error()));
    if (!reader.at_end()) return fail(bad("bytes follow the transaction"));
    const auto* items = std::get_if<List>(&item->value);
    if (items == nullptr) return fail(bad("it is not a list"));
    auto decoded = typed ? read_eip1559(*items) : read_legacy(*items);
    // A failed field read returns its error unchanged.
    if (!decoded) return decoded;
    // Only the one encoding of this transaction and signature counts, so that nothing the checks
    // did not see can ride along.
    const Bytes again = encode_signed_tx(decoded->tx, decoded->signature);
    // The four-iterator form of std::equal also requires equal lengths.
    if (!std::equal(again.begin(), again.end(), raw.begin(), raw.end()))
        return fail(bad("it is not in its canonical form"));
    return decoded;
}

}  // namespace orv
