/*
 * Checks the sentence builder against complete expected lines, so any change of wording fails a
 * test. Helpers hand-encode call data as a 4-byte selector followed by 32-byte words, and most
 * cases share one chain, gas limit and price, so with_tail can append the fee and sender lines
 * each case expects. Tables of cases per call family run through expect_cases. Separate tests
 * cover the fee line's digits, the network names under which registry data becomes a registry
 * call, the coins-first rule, and whether brief lines read whole again through restate_value.
 */
#include "core/chain/sentences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"

namespace orv {
namespace {

// The expected lines below are the wire texts themselves, written out in full: a change of one
// character in the builder must fail here.

using Lines = std::vector<std::string>;

// Each trailing comment shows the shortened form that appears in the expected lines.
const Address kFrom = parse_address("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf").value();      // 0x7E5F45…5Bdf
const Address kContract = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();  // 0xfB6916…d359
const Address kPayee = parse_address("0x9d8A62f656a8d1615C1294fd71e9CFb3E4855A4F").value();     // 0x9d8A62…5A4F
const Address kOther = parse_address("0x80C0dbf239224071c59dD8970ab9d542E3414aB2").value();     // 0x80C0db…4aB2
const Address kRegistry = parse_address("0x0000000000000000000000000000000000000b0d").value();  // 0x000000…0b0D

// orv parses a decimal coin amount into base units, while units takes a raw base-unit count;
// orv("1") and units(1) differ by 18 decimal places.
U256 orv(const char* text) { return parse_amount(text).value(); }
U256 units(std::uint64_t n) { return from_u64(n); }

// A 32-byte word with every byte set to b; its shortened form repeats the byte, as 0xabab…abab
// shows.
Bytes32 filled_word(std::uint8_t b) {
    Bytes32 w;
    w.fill(b);
    return w;
}

Bytes32 word(const U256& v) { return v.bytes; }
Bytes32 word(std::uint64_t v) { return from_u64(v).bytes; }
// Places the 20 address bytes at the end of a 32-byte word and leaves the first 12 bytes zero.
Bytes32 word(const Address& a) {
    Bytes32 w{};
    std::copy(a.bytes.begin(), a.bytes.end(), w.begin() + 12);
    return w;
}

// An empty selector gives the words alone, which PaymentCalls uses to build an argument block.
Bytes sentence_call_data(std::string_view selector, const std::vector<Bytes32>& words) {
    Bytes out = hex_decode(selector).value();
    for (const Bytes32& w : words) out.insert(out.end(), w.begin(), w.end());
    return out;
}

// 21000 gas at 2 gwei, nonce 0: "Fee up to 0.000042 ORV (21000 gas)".
Transaction tx(std::uint64_t chain, std::optional<Address> to, U256 value, Bytes data) {
    // Every transaction built here has nonce 0, a price of 2,000,000,000 and 21000 gas, which is
    // why with_tail can hardcode the fee line.
    return LegacyTx{chain, 0, units(2'000'000'000), 21000, to, value, std::move(data)};
}

// Appends the two lines every transaction from tx() ends with; only the network text and chain id
// vary.
Lines with_tail(Lines call, const std::string& network, std::uint64_t chain) {
    call.push_back("Fee up to 0.000042 ORV (21000 gas)");
    call.push_back("From 0x7E5F45…5Bdf on " + network + " (chain " + std::to_string(chain) + "), nonce 0");
    return call;
}

struct SentenceCase {
    const char* what;
    Transaction tx;
    std::string network;
    Lines call_lines;  // the fee and sender lines follow
};

void expect_cases(const std::vector<SentenceCase>& cases) {
    for (const SentenceCase& c : cases) {
        // The chain id comes from the transaction itself, so cases on 7310 and 7315 share one
        // helper.
        const Lines expected = with_tail(c.call_lines, c.network, chain_id(c.tx));
        EXPECT_EQ(transaction_sentences(c.tx, kFrom, c.network), expected) << c.what;
    }
}

const std::string kDevnet = "Orvane devnet";

// Chain 7310 to kContract, the recipient shortened as 0xfB6916…d359 in the expected lines.
Transaction to_contract(U256 value, Bytes data) { return tx(7310, kContract, value, std::move(data)); }

TEST(Sentences, FullLinesOfAPayment) {
    // No data and a nonzero value give one call line, then the fee and sender lines.
    const Transaction payment = tx(7310, kPayee, orv("1.5"), {});
    EXPECT_EQ(transaction_sentences(payment, kFrom, "Orvane devnet"),
              (Lines{"You send 1.5 ORV to 0x9d8A62…5A4F", "Fee up to 0.000042 ORV (21000 gas)",
                     "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"}));
}

TEST(Sentences, FeeAndSenderLines) {
    struct FeeCase {
        const char* what;
        Transaction tx;
        std::string network;
        std::string fee;
        std::string sender;
    };
    U256 half_max{};
    half_max.bytes[0] = 0x80;  // 2^255
    // Worked figures: 123456789 × 21000 is 2,592,592,569,000 base units, cut to 0.000002.
    // 999,999,999,999,999 × 1 reads 0.000999 instead of rounding to 0.001. 2^255 × 2 overflows 256
    // bits, while 2^255 × 0 is 0. The typed case uses the 3,000,000,000 maximum: 21000 × 3e9 is
    // 0.000063.
    const std::vector<FeeCase> cases = {
        {"one base unit per gas keeps 6 decimals, cut: 0", LegacyTx{7310, 0, units(1), 21000, kPayee, {}, {}},
         kDevnet, "Fee up to 0 ORV (21000 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"cut at 6 decimals", LegacyTx{7310, 0, units(123456789), 21000, kPayee, {}, {}}, kDevnet,
         "Fee up to 0.000002 ORV (21000 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"a fee of 0.000021000147 ORV reads as 0.000021", LegacyTx{7310, 0, units(1'000'000'007), 21000, kPayee, {}, {}},
         kDevnet, "Fee up to 0.000021 ORV (21000 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"one base unit under 0.001 ORV keeps its 6th digit", LegacyTx{7310, 0, units(999'999'999'999'999), 1, kPayee, {}, {}},
         kDevnet, "Fee up to 0.000999 ORV (1 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"exactly 0.000001 ORV", LegacyTx{7310, 0, units(1'000'000'000'000), 1, kPayee, {}, {}}, kDevnet,
         "Fee up to 0.000001 ORV (1 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"one base unit under 0.000001 ORV", LegacyTx{7310, 0, units(999'999'999'999), 1, kPayee, {}, {}}, kDevnet,
         "Fee up to 0 ORV (1 gas)", "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"overflow", LegacyTx{7310, 0, half_max, 2, kPayee, {}, {}}, kDevnet, "Fee: not computable",
         "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"no gas", LegacyTx{7310, 0, half_max, 0, kPayee, {}, {}}, kDevnet, "Fee up to 0 ORV (0 gas)",
         "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"},
        {"typed: the maximum fee, not the priority fee",
         Eip1559Tx{7315, 42, units(1'000'000'000), units(3'000'000'000), 21000, kPayee, {}, {}}, "Orvane devnet5",
         "Fee up to 0.000063 ORV (21000 gas)", "From 0x7E5F45…5Bdf on Orvane devnet5 (chain 7315), nonce 42"},
        {"the network text as given", LegacyTx{1, 18446744073709551615ULL, units(1), 1, kPayee, {}, {}}, "chain 1",
         "Fee up to 0 ORV (1 gas)", "From 0x7E5F45…5Bdf on chain 1 (chain 1), nonce 18446744073709551615"},
    };
    for (const FeeCase& c : cases) {
        const Lines lines = transaction_sentences(c.tx, kFrom, c.network);
        // Every fee case carries no data and no value, so the list has exactly one call line, the
        // fee line and the sender line.
        ASSERT_EQ(lines.size(), 3U) << c.what;
        EXPECT_EQ(lines[1], c.fee) << c.what;
        EXPECT_EQ(lines[2], c.sender) << c.what;
        // The line a History row tells by, in this version's form and the earlier one's; only it.
        const bool computable = c.fee != "Fee: not computable";
        EXPECT_EQ(is_fee_line(lines[1]), computable) << c.what;
        // The rounded form of the same fee must also read as a fee line, so rows kept by earlier
        // versions are recognised too.
        EXPECT_EQ(is_fee_line(rounded_fee_line(c.tx)), computable) << c.what;
        EXPECT_FALSE(is_fee_line(lines[0])) << c.what;
        EXPECT_FALSE(is_fee_line(lines[2])) << c.what;
    }
}

TEST(Sentences, PlainMemoDeployUnknown) {
    // The 32 bytes of data read as a memo, and data shorter than 4 bytes shows a selector of
    // zeros. A creation with no recipient gets the deploy line with its code length.
    expect_cases({
        {"payment", to_contract(orv("2"), {}), kDevnet, {"You send 2 ORV to 0xfB6916…d359"}},
        {"dust payment", to_contract(units(1), {}), kDevnet, {"You send 0.000000000000000001 ORV to 0xfB6916…d359"}},
        {"memo", to_contract(U256{}, Bytes(32, 0xa9)), kDevnet,
         {"You send 0 ORV to 0xfB6916…d359 with the 32-byte memo "
          "0xa9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9a9; a contract at that address would "
          "receive the memo as call data"}},
        {"deploy of 32 bytes", tx(7310, std::nullopt, orv("0.25"), Bytes(32, 0x60)), kDevnet,
         {"You deploy a contract (32 bytes of code) with 0.25 ORV"}},
        {"unknown selector", to_contract(orv("0.00005"), hex_decode("deadbeef00").value()), kDevnet,
         {"You call 0xfB6916…d359 with 5 bytes of data (selector 0xdeadbeef) and 0.00005 ORV: this wallet cannot read "
          "this call"}},
        {"fewer than 4 bytes", to_contract(U256{}, {1, 2, 3}), kDevnet,
         {"You call 0xfB6916…d359 with 3 bytes of data (selector 0x00000000) and 0 ORV: this wallet cannot read this "
          "call"}},
    });
}

TEST(Sentences, TokenCalls) {
    // An all-ones amount makes the approval read as unlimited; a small amount is printed and
    // marked as not unlimited.
    Bytes32 all_ones;
    all_ones.fill(0xff);
    expect_cases({
        {"transfer", to_contract(U256{}, sentence_call_data("a9059cbb", {word(kPayee), word(1000000)})), kDevnet,
         {"You send 1000000 units of the token at 0xfB6916…d359 to 0x9d8A62…5A4F"}},
        {"approve unlimited", to_contract(U256{}, sentence_call_data("095ea7b3", {word(kPayee), all_ones})), kDevnet,
         {"You allow 0x9d8A62…5A4F to spend an UNLIMITED amount of the token at 0xfB6916…d359"}},
        {"approve limited", to_contract(U256{}, sentence_call_data("095ea7b3", {word(kPayee), word(500)})), kDevnet,
         {"You allow 0x9d8A62…5A4F to spend up to 500 units of the token at 0xfB6916…d359 (not unlimited)"}},
        {"approval for all", to_contract(U256{}, sentence_call_data("a22cb465", {word(kPayee), word(1)})), kDevnet,
         {"You allow 0x9d8A62…5A4F to move EVERY item of the collection at 0xfB6916…d359"}},
        {"approval withdrawn", to_contract(U256{}, sentence_call_data("a22cb465", {word(kPayee), word(0)})), kDevnet,
         {"You withdraw 0x9d8A62…5A4F's permission over the collection at 0xfB6916…d359"}},
    });
}

TEST(Sentences, InvoicesAndRequests) {
    // The id word prints shortened as 0xabab…abab; huge, as an expiry, prints the full 256-bit
    // decimal.
    const Bytes32 id = filled_word(0xab);
    Bytes32 huge;
    huge.fill(0xff);
    const std::string gross_one =
        "Gross 1 ORV; fees: none, the contract takes nothing and Orvane Labs is paid nothing; 0x9d8A62…5A4F receives 1 "
        "ORV net; the request expires at unix second 1700000000; the network fee is the line below";
    // Encodes the request's seven words in this order: payee, token, amount, expiry, a word of
    // 0x01 bytes, payer, and 7.
    const auto request = [&](const Address& token, U256 amount, const Address& payer, const Bytes32& expiry) {
        return sentence_call_data("98faa047",
                                  {word(kPayee), word(token), word(amount), expiry, filled_word(0x01), word(payer), word(7)});
    };
    // A native request whose carried value differs from its amount gets both the coins line first
    // and the refusal line last; a zero payer adds no payer clause.
    expect_cases({
        {"pay invoice with no coins", to_contract(U256{}, sentence_call_data("8609cad1", {id})), kDevnet,
         {"You pay invoice 0xabab…abab through Orvane Pay at 0xfB6916…d359: 0 ORV",
          "Gross: the invoice's token amount as recorded on the chain for this id (this call sends 0 ORV); fees: none, "
          "the contract takes nothing and Orvane Labs is paid nothing; the payee receives the whole amount; the network "
          "fee is the line below"}},
        {"pay invoice with coins", to_contract(orv("2"), sentence_call_data("8609cad1", {id})), kDevnet,
         {"You pay invoice 0xabab…abab through Orvane Pay at 0xfB6916…d359: 2 ORV",
          "Gross 2 ORV; fees: none, the contract takes nothing and Orvane Labs is paid nothing; the payee receives 2 ORV "
          "net; the network fee is the line below"}},
        {"native request, the value matches",
         to_contract(orv("1"), request(Address{}, orv("1"), Address{}, word(1700000000))), kDevnet,
         {"You pay a request of 1 ORV to 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359", gross_one}},
        {"native request naming a payer, another value",
         to_contract(orv("0.5"), request(Address{}, orv("1"), kOther, word(1700000000))), kDevnet,
         {"You send 0.5 ORV to 0xfB6916…d359, calling it:",
          "You pay a request of 1 ORV to 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359 (the request names "
          "0x80C0db…4aB2 as the payer)",
          gross_one, "This call sends 0.5 ORV, which is not the request's amount: the contract will refuse it"}},
        {"token request, no coins, expiry beyond 64 bits",
         to_contract(U256{}, request(kOther, units(1000000), Address{}, huge)), kDevnet,
         {"You pay a request of 1000000 units of the token at 0x80C0db…4aB2 to 0x9d8A62…5A4F through Orvane Pay at "
          "0xfB6916…d359",
          "Gross 1000000 units of the token at 0x80C0db…4aB2; fees: none, the contract takes nothing and Orvane Labs is "
          "paid nothing; 0x9d8A62…5A4F receives 1000000 units of the token at 0x80C0db…4aB2 net; the request expires at "
          "unix second 115792089237316195423570985008687907853269984665640564039457584007913129639935; the network fee "
          "is the line below"}},
        {"create invoice payable by anyone",
         to_contract(U256{}, sentence_call_data("45af0992", {word(Address{}), word(orv("3")), word(1700000000), id,
                                                             word(Address{})})),
         kDevnet,
         {"You create an invoice for 3 ORV on Orvane Pay at 0xfB6916…d359, payable by anyone, expiring at unix second "
          "1700000000",
          "When it is paid: gross 3 ORV; fees: none, the contract takes nothing and Orvane Labs is paid nothing; you "
          "receive 3 ORV net"}},
        {"create invoice for a payer in a token",
         to_contract(U256{}, sentence_call_data("45af0992", {word(kOther), word(42), word(5), id, word(kPayee)})), kDevnet,
         {"You create an invoice for 42 units of the token at 0x80C0db…4aB2 on Orvane Pay at 0xfB6916…d359, payable by "
          "0x9d8A62…5A4F, expiring at unix second 5",
          "When it is paid: gross 42 units of the token at 0x80C0db…4aB2; fees: none, the contract takes nothing and "
          "Orvane Labs is paid nothing; you receive 42 units of the token at 0x80C0db…4aB2 net"}},
    });
}

TEST(Sentences, AuthorisationsAndEscrow) {
    Bytes32 all_ones;
    all_ones.fill(0xff);
    // Period 86400, start 1700000000, end 1800000000; amount, fee and cap are passed as whole
    // words so an all-ones amount can be tested.
    const auto authorise = [](const Address& token, const Bytes32& amount, const Bytes32& fee, const Bytes32& cap) {
        return sentence_call_data("0f55e6fa", {word(kPayee), word(token), amount, fee, word(86400), word(1700000000),
                                               word(1800000000), cap});
    };
    // The cap of 10 coins prints in the same form as the amount.
    const std::string authorise_native =
        "You authorise 0x9d8A62…5A4F to be paid 1 ORV every 86400 seconds from unix second 1700000000 to 1800000000 "
        "through Orvane Pay at 0xfB6916…d359, up to 10 ORV in all";
    // Gross is 1 + 0.01 = 1.01 coins per collection.
    const std::string each_native =
        "Each collection: gross 1.01 ORV; 1 ORV to 0x9d8A62…5A4F; the operator fee 0.01 ORV to whoever submits the "
        "collection (set by you, paid from your deposit); the contract takes nothing and Orvane Labs is paid nothing; "
        "the cap counts both";
    // Native escrow of 2 coins until 1700000000. Per the expected lines, a last word of 0 lets the
    // payee claim after the deadline and 1 lets the sender take it back.
    const auto escrow = [](const Address& arbiter, std::uint64_t last_word) {
        return sentence_call_data("4a5bea5b", {word(kPayee), word(arbiter), word(Address{}), word(orv("2")), word(1700000000),
                                               word(last_word)});
    };
    const std::string escrow_gross =
        "Gross 2 ORV; fees: none, the contract takes nothing, the arbiter is paid nothing by it and Orvane Labs is paid "
        "nothing; released to 0x9d8A62…5A4F in full, returned to you in full, or split by the arbiter's share; the "
        "network fee is the line below";
    // In the third case, an all-ones amount plus a fee of 1 exceeds 256 bits, so gross reads "more
    // than the chain can hold" while the amount itself still prints whole.
    expect_cases({
        {"authorise, no deposit",
         to_contract(U256{}, authorise(Address{}, word(orv("1")), word(orv("0.01")), word(orv("10")))), kDevnet,
         {authorise_native, each_native}},
        {"authorise with a deposit",
         to_contract(orv("5"), authorise(Address{}, word(orv("1")), word(orv("0.01")), word(orv("10")))), kDevnet,
         {"You send 5 ORV to 0xfB6916…d359, calling it:", authorise_native, each_native,
          "Deposited now: 5 ORV, yours to withdraw while unspent"}},
        {"authorise, gross beyond 256 bits", to_contract(U256{}, authorise(kOther, all_ones, word(1), word(9))), kDevnet,
         {"You authorise 0x9d8A62…5A4F to be paid "
          "115792089237316195423570985008687907853269984665640564039457584007913129639935 units of the token at "
          "0x80C0db…4aB2 every 86400 seconds from unix second 1700000000 to 1800000000 through Orvane Pay at "
          "0xfB6916…d359, up to 9 units of the token at 0x80C0db…4aB2 in all",
          "Each collection: gross more than the chain can hold; "
          "115792089237316195423570985008687907853269984665640564039457584007913129639935 units of the token at "
          "0x80C0db…4aB2 to 0x9d8A62…5A4F; the operator fee 1 units of the token at 0x80C0db…4aB2 to whoever submits "
          "the collection (set by you, paid from your deposit); the contract takes nothing and Orvane Labs is paid "
          "nothing; the cap counts both"}},
        {"escrow the payee claims, no arbiter", to_contract(orv("2"), escrow(Address{}, 0)), kDevnet,
         {"You lock 2 ORV in escrow for 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359 until unix second "
          "1700000000; after that the payee may claim it; no arbiter: there is no dispute, the timeout rule is the "
          "whole agreement",
          escrow_gross}},
        {"escrow with an arbiter, taken back", to_contract(orv("2"), escrow(kOther, 1)), kDevnet,
         {"You lock 2 ORV in escrow for 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359 until unix second "
          "1700000000; after that you may take it back; on a dispute before then only the arbiter 0x80C0db…4aB2 "
          "decides the split",
          escrow_gross}},
    });
}

TEST(Sentences, PaymentCalls) {
    const std::string other =
        "Fees: none, the contract takes nothing and Orvane Labs is paid nothing; the network fee is the line below";
    // One argument word of 0x01 bytes with no selector, appended after each selector below.
    const Bytes id_arg = sentence_call_data("", {filled_word(0x01)});
    const auto with_selector = [&](std::string_view selector) {
        Bytes d = hex_decode(selector).value();
        d.insert(d.end(), id_arg.begin(), id_arg.end());
        return d;
    };
    // claim is sent with no argument. Names without their own line, such as cancelInvoice and
    // dispute, get the generic fees line. payRequest data padded to 100 bytes does not read as a
    // request and falls back to the named-call form.
    expect_cases({
        {"claim", to_contract(U256{}, hex_decode("4e71d92d").value()), kDevnet,
         {"You call claim on Orvane Pay at 0xfB6916…d359 with 0 ORV",
          "You take the balance credited to you by the contract, in full; the contract takes nothing"}},
        {"refund", to_contract(U256{}, with_selector("7249fbb6")), kDevnet,
         {"You call refund on Orvane Pay at 0xfB6916…d359 with 0 ORV",
          "The escrow is returned to the payer in full; the contract takes nothing"}},
        {"collect", to_contract(U256{}, with_selector("497777d5")), kDevnet,
         {"You call collect on Orvane Pay at 0xfB6916…d359 with 0 ORV",
          "You collect a due period: the payee is paid the period's amount and you receive the operator fee the payer "
          "set, both from the payer's deposit as recorded on the chain for this id; the contract takes nothing and "
          "Orvane Labs is paid nothing"}},
        {"deposit", to_contract(orv("0.5"), with_selector("b214faa5")), kDevnet,
         {"You call deposit on Orvane Pay at 0xfB6916…d359 with 0.5 ORV",
          "Deposited: 0.5 ORV into your authorisation, yours to withdraw while unspent; the contract takes nothing"}},
        {"release", to_contract(U256{}, with_selector("67d42a8b")), kDevnet,
         {"You call release on Orvane Pay at 0xfB6916…d359 with 0 ORV",
          "You release the escrow to the payee in full; the contract takes nothing and the arbiter is paid nothing by "
          "it"}},
        {"resolve", to_contract(U256{}, with_selector("edb70d9e")), kDevnet,
         {"You call resolve on Orvane Pay at 0xfB6916…d359 with 0 ORV",
          "The arbiter splits the escrow by the share given, nothing kept by the contract or the arbiter"}},
        {"cancelInvoice", to_contract(U256{}, with_selector("c0aa7e2e")), kDevnet,
         {"You call cancelInvoice on Orvane Pay at 0xfB6916…d359 with 0 ORV", other}},
        {"payRequest too short to read", to_contract(orv("1"), [] { Bytes d = hex_decode("98faa047").value(); d.resize(100, 0); return d; }()),
         kDevnet, {"You call payRequest on Orvane Pay at 0xfB6916…d359 with 1 ORV", other}},
        {"dispute", to_contract(U256{}, with_selector("add98c70")), kDevnet,
         {"You call dispute on Orvane Pay at 0xfB6916…d359 with 0 ORV", other}},
    });
}

// The same registry data reads as a registry call only on a network whose preset has an authority
// part; elsewhere it is just call data to an address.
TEST(Sentences, RegistryCalls) {
    // Shortened in the lines as 0x2222…2222 and 0x3333…3333.
    const Bytes32 key = filled_word(0x22), signer = filled_word(0x33);
    // A preset with an authority part; per the comment above, kDevnet has none, so the same data
    // there is ordinary call data.
    const std::string d5 = "Orvane devnet5";
    const auto reg = [](U256 value, Bytes data) { return tx(7315, kRegistry, value, std::move(data)); };
    // Claim encoding returns an optional, unwrapped here because the inputs are fixed.
    const Bytes bond = encode_bond_call(key), bond_exit = encode_bond_exit_call(key, kPayee),
                set_signer = encode_set_signer_call(key, signer), reveal = encode_reveal_call(filled_word(0x44), kPayee),
                claim = encode_claim_call(key, kPayee, signer, Bytes(700, 2)).value();
    const std::string memo_of_key =
        "You send {} ORV to 0x000000…0b0D with the 32-byte memo "
        "0x2222222222222222222222222222222222222222222222222222222222222222; a contract at that address would receive "
        "the memo as call data";
    // Fills the coin hole of memo_of_key with the given text.
    const auto memo = [&](const char* coin) {
        std::string s = memo_of_key;
        return s.replace(s.find("{}"), 2, coin);
    };
    // The bond data sent with zero value on d5 decodes as a read of the key. Off the registry
    // network, 32-byte registry data reads as a memo, and longer data reads as an unknown call
    // whose selector is its first 4 bytes. The last case sends registry data to another address on
    // d5 and gets a memo line.
    expect_cases({
        {"bond", reg(orv("100"), bond), d5,
         {"You bond 100 ORV to the identity key 0x2222…2222 in the registry at 0x000000…0b0D: the bond belongs to this "
          "account, is locked by the chain's rule, and only this account can add to it or rotate its signer"}},
        {"bond, unknown chain", reg(orv("100"), bond), "chain 7315", {memo("100")}},
        {"bond, no authority part", reg(orv("100"), bond), kDevnet, {memo("100")}},
        {"bond with exit", reg(orv("0.001"), bond_exit), d5,
         {"You bond 0.001 ORV to the identity key 0x2222…2222 with the exit address 0x9d8A62…5A4F: a fresh key records "
          "this account and that exit; on a bonded key this changes the exit address at once (the lab build models no "
          "lock) and a claim to any other address burns a quarter"}},
        {"bond with exit, no authority part", reg(orv("0.001"), bond_exit), kDevnet,
         {"You call 0x000000…0b0D with 64 bytes of data (selector 0x22222222) and 0.001 ORV: this wallet cannot read "
          "this call"}},
        {"read", reg(U256{}, bond), d5,
         {"You send a read of the identity key 0x2222…2222 to the registry at 0x000000…0b0D as a transaction: it "
          "changes nothing and costs its fee"}},
        {"read, no authority part", reg(U256{}, bond), kDevnet, {memo("0")}},
        {"set signer", reg(U256{}, set_signer), d5,
         {"You set the signing key of the identity 0x2222…2222 to 0x3333…3333 in the registry at 0x000000…0b0D: from "
          "the next block, templates under this identity are signed by that key and no other; the bond does not "
          "move"}},
        {"set signer, no authority part", reg(U256{}, set_signer), kDevnet,
         {"You call 0x000000…0b0D with 64 bytes of data (selector 0x22222222) and 0 ORV: this wallet cannot read this "
          "call"}},
        {"reveal claim", reg(U256{}, reveal), "Orvane devnet4",
         {"DEV-ONLY (the lab registry's stand-in): You reveal a bond's SECRET on the chain (the first 32 bytes of the "
          "data) to claim its whole bond to 0x9d8A62…5A4F: to the registered exit address everything is paid (your own "
          "exit), to any other address one quarter is burnt to the fund; the secret becomes readable in the "
          "transaction and a sealer that sees it first could claim ahead of you"}},
        {"reveal claim, no authority part", reg(U256{}, reveal), kDevnet,
         {"You call 0x000000…0b0D with 96 bytes of data (selector 0x44444444) and 0 ORV: this wallet cannot read this "
          "call"}},
        {"claim", reg(U256{}, claim), d5,
         {"DEV-ONLY (registry version 3, not on any chain yet): You present the proof pi (700 bytes) under the identity "
          "0x2222…2222's secret to claim its whole bond to 0x9d8A62…5A4F: to the registered exit address this is your "
          "own release after the lock; to any other address it is hostile, one quarter is burnt to the fund, the key "
          "leaves the next epoch's table and its pending rewards are burnt"}},
        {"claim, no authority part", reg(U256{}, claim), kDevnet,
         {"You call 0x000000…0b0D with 796 bytes of data (selector 0x22222222) and 0 ORV: this wallet cannot read this "
          "call"}},
        {"no registry operation", reg(orv("1"), Bytes(33, 1)), d5,
         {"You call the registry at 0x000000…0b0D with 33 bytes the registry has no operation for, and 1 ORV: the "
          "chain will refuse this"}},
        {"no registry operation, no authority part", reg(orv("1"), Bytes(33, 1)), kDevnet,
         {"You call 0x000000…0b0D with 33 bytes of data (selector 0x01010101) and 1 ORV: this wallet cannot read this "
          "call"}},
        {"another recipient on a registry network", tx(7315, kContract, orv("1"), bond), d5,
         {"You send 1 ORV to 0xfB6916…d359 with the 32-byte memo "
          "0x2222222222222222222222222222222222222222222222222222222222222222; a contract at that address would "
          "receive the memo as call data"}},
    });
}

// Coins a call carries are named first: by the call's own first line where it names them, else by
// a line of their own before the call's.
TEST(Sentences, CoinsACallCarriesComeFirst) {
    // The transfer names kFrom as recipient and an amount of orv("1"), which prints as the raw
    // 1000000000000000000 units.
    const Bytes transfer_back = sentence_call_data("a9059cbb", {word(kFrom), word(orv("1"))});
    // The leading line expected whenever 500 coins are carried and the call's first line does not
    // name them.
    const std::string coins = "You send 500 ORV to 0xfB6916…d359, calling it:";
    const auto escrow = [](const Address& token, U256 amount) {
        return sentence_call_data("4a5bea5b", {word(kPayee), word(Address{}), word(token), word(amount), word(1700000000),
                                               word(0)});
    };
    const auto request = [](const Address& token, U256 amount) {
        return sentence_call_data("98faa047", {word(kPayee), word(token), word(amount), word(1700000000),
                                               filled_word(0x01), word(Address{}), word(7)});
    };
    const std::string escrow_line =
        "You lock {} in escrow for 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359 until unix second 1700000000; "
        "after that the payee may claim it; no arbiter: there is no dispute, the timeout rule is the whole agreement";
    // Fills the escrow's first line and builds its gross line from the same amount text.
    const auto escrow_lines = [&](const std::string& amount) {
        std::string first = escrow_line;
        first.replace(first.find("{}"), 2, amount);
        return Lines{first,
                     "Gross " + amount + "; fees: none, the contract takes nothing, the arbiter is paid nothing by it "
                     "and Orvane Labs is paid nothing; released to 0x9d8A62…5A4F in full, returned to you in full, or "
                     "split by the arbiter's share; the network fee is the line below"};
    };
    // Prepends the coins line to a call's expected lines.
    const auto with_coins = [&](Lines call) {
        call.insert(call.begin(), coins);
        return call;
    };
    const std::string request_gross =
        "Gross 500 ORV; fees: none, the contract takes nothing and Orvane Labs is paid nothing; 0x9d8A62…5A4F receives "
        "500 ORV net; the request expires at unix second 1700000000; the network fee is the line below";
    const std::string token_request_gross =
        "Gross 9 units of the token at 0x80C0db…4aB2; fees: none, the contract takes nothing and Orvane Labs is paid "
        "nothing; 0x9d8A62…5A4F receives 9 units of the token at 0x80C0db…4aB2 net; the request expires at unix second "
        "1700000000; the network fee is the line below";
    // Calls whose first line already names the carried value, such as a native request or escrow
    // of exactly 500, get no extra line; a different amount or a token brings the coins line back.
    expect_cases({
        {"a token transfer back to the sender, carrying coins", to_contract(orv("500"), transfer_back), kDevnet,
         with_coins({"You send 1000000000000000000 units of the token at 0xfB6916…d359 to 0x7E5F45…5Bdf"})},
        {"the same without coins", to_contract(U256{}, transfer_back), kDevnet,
         {"You send 1000000000000000000 units of the token at 0xfB6916…d359 to 0x7E5F45…5Bdf"}},
        {"an approval carrying coins",
         to_contract(orv("500"), sentence_call_data("095ea7b3", {word(kPayee), word(500)})), kDevnet,
         with_coins({"You allow 0x9d8A62…5A4F to spend up to 500 units of the token at 0xfB6916…d359 (not unlimited)"})},
        {"a collection-wide permission carrying coins",
         to_contract(orv("500"), sentence_call_data("a22cb465", {word(kPayee), word(1)})), kDevnet,
         with_coins({"You allow 0x9d8A62…5A4F to move EVERY item of the collection at 0xfB6916…d359"})},
        {"an invoice created with coins",
         to_contract(orv("500"), sentence_call_data("45af0992", {word(kOther), word(42), word(5), filled_word(0xab),
                                                                 word(Address{})})),
         kDevnet,
         with_coins({"You create an invoice for 42 units of the token at 0x80C0db…4aB2 on Orvane Pay at 0xfB6916…d359, "
                     "payable by anyone, expiring at unix second 5",
                     "When it is paid: gross 42 units of the token at 0x80C0db…4aB2; fees: none, the contract takes "
                     "nothing and Orvane Labs is paid nothing; you receive 42 units of the token at 0x80C0db…4aB2 net"})},
        {"a native request paid with its amount", to_contract(orv("500"), request(Address{}, orv("500"))), kDevnet,
         {"You pay a request of 500 ORV to 0x9d8A62…5A4F through Orvane Pay at 0xfB6916…d359", request_gross}},
        {"a token request carrying coins", to_contract(orv("500"), request(kOther, units(9))), kDevnet,
         with_coins({"You pay a request of 9 units of the token at 0x80C0db…4aB2 to 0x9d8A62…5A4F through Orvane Pay at "
                     "0xfB6916…d359",
                     token_request_gross})},
        {"a native escrow of its amount", to_contract(orv("500"), escrow(Address{}, orv("500"))), kDevnet,
         escrow_lines("500 ORV")},
        {"a native escrow of another amount", to_contract(orv("500"), escrow(Address{}, orv("2"))), kDevnet,
         with_coins(escrow_lines("2 ORV"))},
        {"a token escrow carrying coins", to_contract(orv("500"), escrow(kOther, units(9))), kDevnet,
         with_coins(escrow_lines("9 units of the token at 0x80C0db…4aB2"))},
        {"an unreadable call names its coins itself", to_contract(orv("500"), Bytes{1, 2, 3, 4, 5}), kDevnet,
         {"You call 0xfB6916…d359 with 5 bytes of data (selector 0x01020304) and 500 ORV: this wallet cannot read this "
          "call"}},
    });
    // A registry claim carrying coins, on a network with a registry.
    const Bytes claim = encode_claim_call(filled_word(0x22), kPayee, filled_word(0x33), Bytes(700, 2)).value();
    // The claim line has no coin hole, so the coins line comes first and the list holds four
    // lines: coins, claim, fee and sender.
    const Lines lines = transaction_sentences(tx(7315, kRegistry, orv("1"), claim), kFrom, "Orvane devnet5");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "You send 1 ORV to 0x000000…0b0D, calling it:");
    EXPECT_TRUE(lines[1].starts_with("DEV-ONLY (registry version 3, not on any chain yet): You present the proof pi"));
}

// What the user confirms is what is signed: every coin amount whole, never cut. The lines an
// earlier version kept, amounts cut to 4 decimals, read whole again from the value.
TEST(Sentences, CoinAmountsAreWholeAndEarlierLinesReadWholeAgain) {
    // Each amount with its exact text and the brief text earlier versions wrote.
    struct Amount {
        U256 units;
        std::string text;
        std::string cut;  // as earlier versions wrote it
    };
    const std::vector<Amount> amounts = {
        {units(1), "0.000000000000000001", "0.000000000000000001"},
        {orv("0.00005"), "0.00005", "0.00005"},
        {orv("0.00019"), "0.00019", "0.0001"},
        {orv("1.234567"), "1.234567", "1.2345"},
        {orv("1.0000009"), "1.0000009", "1"},
        {parse_decimal("1000000000000000000000000000000").value(), "1000000000000", "1000000000000"},
    };
    const Bytes invoice = sentence_call_data("8609cad1", {filled_word(0xab)});
    const Bytes deposit = sentence_call_data("b214faa5", {filled_word(0x01)});
    const Bytes bond = encode_bond_call(filled_word(0x22));
    for (const Amount& a : amounts) {
        const Transaction payment = tx(7310, kPayee, a.units, {});
        EXPECT_EQ(transaction_sentences(payment, kFrom, kDevnet)[0], "You send " + a.text + " ORV to 0x9d8A62…5A4F");
        EXPECT_EQ(brief_sentences(payment, kFrom, kDevnet)[0], "You send " + a.cut + " ORV to 0x9d8A62…5A4F");
        // An amount of the call's own in the coin, whole too.
        const Bytes escrow = sentence_call_data(
            "4a5bea5b", {word(kPayee), word(Address{}), word(Address{}), word(a.units), word(1700000000), word(0)});
        EXPECT_TRUE(transaction_sentences(to_contract(a.units, escrow), kFrom, kDevnet)[0].starts_with(
            "You lock " + a.text + " ORV in escrow for 0x9d8A62…5A4F"))
            << a.text;
        // One transaction per kind of line that names the value, including the approval, whose
        // value appears only in the coins line, and a registry bond on a network with a registry.
        const std::vector<std::pair<Transaction, std::string>> kinds = {
            {payment, kDevnet},
            {to_contract(a.units, Bytes(32, 0xa9)), kDevnet},
            {to_contract(a.units, invoice), kDevnet},
            {to_contract(a.units, deposit), kDevnet},
            {to_contract(a.units, Bytes{1, 2, 3, 4, 5}), kDevnet},
            {to_contract(a.units, sentence_call_data("095ea7b3", {word(kPayee), word(500)})), kDevnet},
            {tx(7310, std::nullopt, a.units, Bytes(32, 0x60)), kDevnet},
            {tx(7315, kRegistry, a.units, bond), "Orvane devnet5"},
        };
        for (const auto& [t, network] : kinds) {
            const Lines now = transaction_sentences(t, kFrom, network);
            // Brief lines restated from the value must equal the exact lines, and restating exact
            // lines must change nothing.
            EXPECT_EQ(restate_value(brief_sentences(t, kFrom, network), a.units), now) << a.text << " " << now[0];
            EXPECT_EQ(restate_value(now, a.units), now) << a.text << " " << now[0];
        }
    }
    // Only the value's own places are read again: the fee line, though its figure is the cut
    // value's text, stays as it was written.
    const Lines kept = {"You send 0.0001 ORV to 0x9d8A62…5A4F", "Fee up to 0.0001 ORV (21000 gas)", "From …"};
    // The cut value 0.0001 also appears in the fee line, but only the send line is rewritten,
    // because kFee is not among the value templates.
    EXPECT_EQ(restate_value(kept, orv("0.00019")),
              (Lines{"You send 0.00019 ORV to 0x9d8A62…5A4F", "Fee up to 0.0001 ORV (21000 gas)", "From …"}));
}

TEST(Sentences, NoHeaderAndNoEmptyLines) {
    // Covers a call with no data and no value, and a creation under an empty network name; neither
    // may yield an empty line.
    for (const Lines& lines : {transaction_sentences(to_contract(U256{}, {}), kFrom, kDevnet),
                               transaction_sentences(tx(7310, std::nullopt, U256{}, {}), kFrom, "")}) {
        for (const std::string& l : lines) EXPECT_FALSE(l.empty());
    }
}

}  // namespace
}  // namespace orv
