#include "core/chain/calls.hpp"

#include <algorithm>

#include "core/crypto/keccak.hpp"

namespace orv {

namespace {

// The selectors are written out so that nothing is hashed per call; a test checks each one
// against the Keccak-256 digest of its signature.
enum class Known { Transfer, Approve, ApprovalForAll, PayInvoice, PayRequest, CreateInvoice, Authorise, OpenEscrow };

struct KnownCall {
    Known kind;
    Selector selector;
    std::size_t min_len;
};

// Tried in this order; a call shorter than its minimum goes on to the next test.
constexpr std::array<KnownCall, 8> kKnownCalls = {{
    {Known::Transfer, {0xa9, 0x05, 0x9c, 0xbb}, 68},        // transfer(address,uint256)
    {Known::Approve, {0x09, 0x5e, 0xa7, 0xb3}, 68},         // approve(address,uint256)
    {Known::ApprovalForAll, {0xa2, 0x2c, 0xb4, 0x65}, 68},  // setApprovalForAll(address,bool)
    {Known::PayInvoice, {0x86, 0x09, 0xca, 0xd1}, 36},      // pay(bytes32)
    {Known::PayRequest, {0x98, 0xfa, 0xa0, 0x47}, 196},     // payRequest((address,address,uint256,uint64,bytes32,address,uint256),bytes)
    {Known::CreateInvoice, {0x45, 0xaf, 0x09, 0x92}, 164},  // createInvoice(address,uint256,uint64,bytes32,address)
    {Known::Authorise, {0x0f, 0x55, 0xe6, 0xfa}, 260},      // authorise(address,address,uint256,uint256,uint64,uint64,uint64,uint256)
    {Known::OpenEscrow, {0x4a, 0x5b, 0xea, 0x5b}, 196},     // open(address,address,address,uint256,uint64,uint8)
}};

struct PaymentEntry {
    std::string_view name;
    Selector selector;
};

// The payment contracts' other calls, recognised by selector alone whatever the data length.
constexpr std::array<PaymentEntry, 15> kPaymentCalls = {{
    {"resolve", {0xed, 0xb7, 0x0d, 0x9e}},        // resolve(bytes32,uint256)
    {"payRequest", {0x98, 0xfa, 0xa0, 0x47}},     // payRequest((address,address,uint256,uint64,bytes32,address,uint256),bytes)
    {"createInvoice", {0x45, 0xaf, 0x09, 0x92}},  // createInvoice(address,uint256,uint64,bytes32,address)
    {"cancelInvoice", {0xc0, 0xaa, 0x7e, 0x2e}},  // cancelInvoice(bytes32)
    {"claim", {0x4e, 0x71, 0xd9, 0x2d}},          // claim()
    {"collect", {0x49, 0x77, 0x77, 0xd5}},        // collect(bytes32)
    {"authorise", {0x0f, 0x55, 0xe6, 0xfa}},      // authorise(address,address,uint256,uint256,uint64,uint64,uint64,uint256)
    {"revoke", {0xb7, 0x5c, 0x7d, 0xc6}},         // revoke(bytes32)
    {"deposit", {0xb2, 0x14, 0xfa, 0xa5}},        // deposit(bytes32)
    {"withdraw", {0x04, 0x0c, 0xf0, 0x20}},       // withdraw(bytes32,uint256)
    {"open", {0x4a, 0x5b, 0xea, 0x5b}},           // open(address,address,address,uint256,uint64,uint8)
    {"release", {0x67, 0xd4, 0x2a, 0x8b}},        // release(bytes32)
    {"refund", {0x72, 0x49, 0xfb, 0xb6}},         // refund(bytes32)
    {"timeout", {0x79, 0x5e, 0xa1, 0x8e}},        // timeout(bytes32)
    {"dispute", {0xad, 0xd9, 0x8c, 0x70}},        // dispute(bytes32)
}};

// Argument words of call data whose length has been checked.
class Args {
public:
    explicit Args(std::span<const std::uint8_t> data) : data_(data) {}

    Bytes32 word(std::size_t k) const {
        Bytes32 out;
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(4 + 32 * k), 32, out.begin());
        return out;
    }
    U256 number(std::size_t k) const { return U256{word(k)}; }
    // The last 20 bytes of the word; the 12 before them are not checked.
    Address address(std::size_t k) const {
        const Bytes32 w = word(k);
        Address a;
        std::copy(w.begin() + 12, w.end(), a.bytes.begin());
        return a;
    }

private:
    std::span<const std::uint8_t> data_;
};

bool all_ones(const U256& v) {
    return std::all_of(v.bytes.begin(), v.bytes.end(), [](std::uint8_t b) { return b == 0xff; });
}

DecodedCall decode_known(Known kind, const Args& a) {
    switch (kind) {
        case Known::Transfer:
            return call::Transfer{a.address(0), a.number(1)};
        case Known::Approve:
            return call::Approve{a.address(0), a.number(1), all_ones(a.number(1))};
        case Known::ApprovalForAll:
            return call::ApprovalForAll{a.address(0), !is_zero(a.number(1))};
        case Known::PayInvoice:
            return call::PayInvoice{a.word(0)};
        case Known::PayRequest:
            return call::PayRequest{a.address(0), a.address(1), a.address(5), a.number(2), a.number(3)};
        case Known::CreateInvoice:
            return call::CreateInvoice{a.address(0), a.address(4), a.number(1), a.number(2)};
        case Known::Authorise:
            return call::Authorise{a.address(0), a.address(1), a.number(2), a.number(3),
                                   a.number(4),  a.number(5),  a.number(6), a.number(7)};
        case Known::OpenEscrow:
            return call::OpenEscrow{a.address(0), a.address(1), a.address(2),
                                    a.number(3),  a.number(4),  is_zero(a.number(5))};
    }
    return call::Unknown{};  // not reached: every kind is handled above
}

}  // namespace

Selector selector_of(std::string_view signature) {
    const Bytes32 digest = keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
    return {digest[0], digest[1], digest[2], digest[3]};
}

DecodedCall classify_call(const std::optional<Address>& recipient, std::span<const std::uint8_t> data) {
    if (!recipient) return call::Deploy{data.size()};
    if (data.empty()) return call::Plain{};
    if (data.size() == 32) {
        call::Memo memo;
        std::copy(data.begin(), data.end(), memo.memo.begin());
        return memo;
    }
    if (data.size() < 4) return call::Unknown{{}, data.size()};
    const Selector selector = {data[0], data[1], data[2], data[3]};
    for (const KnownCall& k : kKnownCalls)
        if (k.selector == selector && data.size() >= k.min_len) return decode_known(k.kind, Args(data));
    for (const PaymentEntry& p : kPaymentCalls)
        if (p.selector == selector) return call::PaymentCall{std::string(p.name)};
    return call::Unknown{selector, data.size()};
}

}  // namespace orv
