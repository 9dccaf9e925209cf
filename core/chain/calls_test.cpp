/*
 * Tests call decoding. Each hard-coded selector is checked against the Keccak-256 digest of its
 * signature. The payment-contract calls must be recognised by selector at lengths below every
 * minimum. A table of recipients and call data is checked against the expected DecodedCall,
 * covering length limits, junk before addresses, flag words and full-width time words.
 */
#include "core/chain/calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv {
namespace {

// Any valid address serves here; having a recipient keeps classify_call off the Deploy path.
const Address kTo = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();

Bytes hex(std::string_view s) { return hex_decode(s).value(); }

// Selector text followed by 32-byte words.
Bytes call_data(std::string_view selector, const std::vector<Bytes32>& words) {
    // The selector is written without "0x" and decoded on its own before the words are appended.
    Bytes out = hex(selector);
    for (const Bytes32& w : words) out.insert(out.end(), w.begin(), w.end());
    return out;
}

// from_u64 places the value in the last bytes of the big-endian word.
Bytes32 word_u64(std::uint64_t v) { return from_u64(v).bytes; }

// An address word with junk in the 12 bytes before the address, which must be ignored.
Bytes32 word_addr(std::uint8_t fill, std::uint8_t junk = 0) {
    // filled_addr(fill) is the Address this word should decode to, whatever the junk.
    Bytes32 w{};
    std::fill(w.begin(), w.begin() + 12, junk);
    std::fill(w.begin() + 12, w.end(), fill);
    return w;
}

Address filled_addr(std::uint8_t fill) {
    Address a;
    a.bytes.fill(fill);
    return a;
}

Bytes32 ones() {
    Bytes32 w;
    w.fill(0xff);
    return w;
}

TEST(Calls, SelectorsOfTheirSignatures) {
    struct Row {
        const char* signature;
        const char* selector;
    };
    const std::vector<Row> rows = {
        {"transfer(address,uint256)", "a9059cbb"},
        {"approve(address,uint256)", "095ea7b3"},
        {"setApprovalForAll(address,bool)", "a22cb465"},
        {"pay(bytes32)", "8609cad1"},
        {"payRequest((address,address,uint256,uint64,bytes32,address,uint256),bytes)", "98faa047"},
        {"createInvoice(address,uint256,uint64,bytes32,address)", "45af0992"},
        {"authorise(address,address,uint256,uint256,uint64,uint64,uint64,uint256)", "0f55e6fa"},
        {"open(address,address,address,uint256,uint64,uint8)", "4a5bea5b"},
        {"resolve(bytes32,uint256)", "edb70d9e"},
        {"cancelInvoice(bytes32)", "c0aa7e2e"},
        {"claim()", "4e71d92d"},
        {"collect(bytes32)", "497777d5"},
        {"revoke(bytes32)", "b75c7dc6"},
        {"deposit(bytes32)", "b214faa5"},
        {"withdraw(bytes32,uint256)", "040cf020"},
        {"release(bytes32)", "67d42a8b"},
        {"refund(bytes32)", "7249fbb6"},
        {"timeout(bytes32)", "795ea18e"},
        {"dispute(bytes32)", "add98c70"},
    };
    // hex_encode prefixes "0x", and the selector is the digest's first 4 bytes.
    for (const Row& r : rows) EXPECT_EQ(hex_encode(selector_of(r.signature)), std::string("0x") + r.selector) << r.signature;
}

TEST(Calls, PaymentCallsBySelectorAlone) {
    struct Row {
        const char* selector;
        const char* name;
    };
    const std::vector<Row> rows = {
        {"edb70d9e", "resolve"}, {"98faa047", "payRequest"}, {"45af0992", "createInvoice"},
        {"c0aa7e2e", "cancelInvoice"}, {"4e71d92d", "claim"}, {"497777d5", "collect"},
        {"0f55e6fa", "authorise"}, {"b75c7dc6", "revoke"}, {"b214faa5", "deposit"},
        {"040cf020", "withdraw"}, {"4a5bea5b", "open"}, {"67d42a8b", "release"},
        {"7249fbb6", "refund"}, {"795ea18e", "timeout"}, {"add98c70", "dispute"},
    };
    for (const Row& r : rows) {
        // A bare selector of 4 bytes and one with a single word of 36 bytes are both shorter than
        // the known-table minimums of payRequest, createInvoice, authorise and open. Those four
        // therefore fall through to the name table too.
        EXPECT_EQ(classify_call(kTo, hex(r.selector)), DecodedCall(call::PaymentCall{r.name})) << r.name;
        EXPECT_EQ(classify_call(kTo, call_data(r.selector, {word_u64(1)})), DecodedCall(call::PaymentCall{r.name}))
            << r.name;
    }
}

TEST(Calls, Classify) {
    Bytes32 id{};
    id.fill(0x5a);
    Bytes memo32 = call_data("a9059cbb", {});
    // Four selector bytes and 28 bytes of 0x01: exactly 32 bytes is a memo, and that is checked
    // before any selector.
    memo32.resize(32, 0x01);
    Bytes32 memo_bytes;
    std::copy(memo32.begin(), memo32.end(), memo_bytes.begin());
    Bytes32 ones_minus_one = ones();
    // This value is one bit short of all ones, so the approval is not unlimited.
    ones_minus_one[31] = 0xfe;
    Bytes32 huge = ones();  // a time word beyond 64 bits is kept whole

    // Three bytes are too short for a selector, so it stays zero. A transfer of 67 bytes misses
    // its minimum of 68, and since it is not in the name table it is Unknown with its selector.
    // Extra bytes past 68 are ignored, and any non-zero flag word means approved.
    struct Case {
        const char* what;
        std::optional<Address> to;
        Bytes data;
        DecodedCall expected;
    };
    // Pay request keeps payee, token, payer, amount and expiry from words 0, 1, 5, 2 and 3, and at
    // 100 bytes it is only a PaymentCall. Create invoice takes the token from word 0, which may be
    // the zero address, and the payer from word 4. In open, a zero word 5 means the payee claims.
    const std::vector<Case> cases = {
        {"deploy, no data", std::nullopt, {}, call::Deploy{0}},
        {"deploy, 32 bytes", std::nullopt, Bytes(32, 0x60), call::Deploy{32}},
        {"plain", kTo, {}, call::Plain{}},
        {"memo that starts like a transfer", kTo, memo32, call::Memo{memo_bytes}},
        {"three bytes", kTo, hex("a9059c"), call::Unknown{{0, 0, 0, 0}, 3}},
        {"transfer", kTo, call_data("a9059cbb", {word_addr(0x11, 0xee), word_u64(1000)}),
         call::Transfer{filled_addr(0x11), from_u64(1000)}},
        {"transfer one byte short", kTo, [] { Bytes d = call_data("a9059cbb", {word_addr(1), word_u64(1)}); d.pop_back(); return d; }(),
         call::Unknown{{0xa9, 0x05, 0x9c, 0xbb}, 67}},
        {"transfer with extra bytes", kTo, [] { Bytes d = call_data("a9059cbb", {word_addr(1), word_u64(1)}); d.push_back(7); return d; }(),
         call::Transfer{filled_addr(1), from_u64(1)}},
        {"approve unlimited", kTo, call_data("095ea7b3", {word_addr(0x22), ones()}),
         call::Approve{filled_addr(0x22), U256{ones()}, true}},
        {"approve all ones minus one", kTo, call_data("095ea7b3", {word_addr(0x22), ones_minus_one}),
         call::Approve{filled_addr(0x22), U256{ones_minus_one}, false}},
        {"approval for all, word 2", kTo, call_data("a22cb465", {word_addr(0x33), word_u64(2)}),
         call::ApprovalForAll{filled_addr(0x33), true}},
        {"approval for all, withdrawn", kTo, call_data("a22cb465", {word_addr(0x33), word_u64(0)}),
         call::ApprovalForAll{filled_addr(0x33), false}},
        {"pay invoice", kTo, call_data("8609cad1", {id}), call::PayInvoice{id}},
        {"pay request", kTo,
         call_data("98faa047", {word_addr(1), word_addr(2), word_u64(500), huge, id, word_addr(6), word_u64(9)}),
         call::PayRequest{filled_addr(1), filled_addr(2), filled_addr(6), from_u64(500), U256{huge}}},
        {"pay request too short", kTo, call_data("98faa047", {word_addr(1), word_addr(2), word_u64(5)}),
         call::PaymentCall{"payRequest"}},
        {"create invoice", kTo, call_data("45af0992", {word_addr(0), word_u64(7), word_u64(1700000000), id, word_addr(4)}),
         call::CreateInvoice{Address{}, filled_addr(4), from_u64(7), from_u64(1700000000)}},
        {"authorise", kTo,
         call_data("0f55e6fa", {word_addr(1), word_addr(2), word_u64(3), word_u64(4), word_u64(5), word_u64(6),
                                word_u64(7), word_u64(8)}),
         call::Authorise{filled_addr(1), filled_addr(2), from_u64(3), from_u64(4), from_u64(5), from_u64(6), from_u64(7), from_u64(8)}},
        {"open, payee claims", kTo,
         call_data("4a5bea5b", {word_addr(1), word_addr(2), word_addr(3), word_u64(4), word_u64(5), word_u64(0)}),
         call::OpenEscrow{filled_addr(1), filled_addr(2), filled_addr(3), from_u64(4), from_u64(5), true}},
        {"open, word 5 is 1", kTo,
         call_data("4a5bea5b", {word_addr(1), word_addr(2), word_addr(3), word_u64(4), word_u64(5), word_u64(1)}),
         call::OpenEscrow{filled_addr(1), filled_addr(2), filled_addr(3), from_u64(4), from_u64(5), false}},
        {"claim()", kTo, hex("4e71d92d"), call::PaymentCall{"claim"}},
        {"unknown selector", kTo, hex("deadbeef00"), call::Unknown{{0xde, 0xad, 0xbe, 0xef}, 5}},
    };
    // Variants compare by value through their defaulted ==, so the variant and every field must
    // match.
    for (const Case& c : cases) EXPECT_EQ(classify_call(c.to, c.data), c.expected) << c.what;
}

}  // namespace
}  // namespace orv
