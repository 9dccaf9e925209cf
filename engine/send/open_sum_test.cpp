#include "engine/send/open_sum.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/transaction.hpp"
#include "engine/state.hpp"
#include "testing/support.hpp"

namespace orv::engine {
// Named, so that its names hide those of the tests built in one unit with it.
namespace open_sum_rows {

const Address kFrom = parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();
const Address kOther = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
constexpr std::uint64_t kChain = 31337;
constexpr const char* kGenesis = "0xg";

U256 orv(const char* text) { return parse_amount(text).value(); }
U256 gwei(std::uint64_t n) { return from_u64(n * 1'000'000'000ULL); }

// A record of `from` at `nonce`, its bytes (a fee per gas of `fee_gwei` over 21000 gas) kept
// unless `fee_gwei` is 0.
Sent record(std::uint64_t nonce, const char* value, std::uint64_t fee_gwei, PaymentState state,
            const Address& from = kFrom, std::uint64_t chain = kChain) {
    Sent s;
    static unsigned made = 0;
    const std::string n = std::to_string(++made);
    s.hash = "0x" + std::string(64 - n.size(), '0') + n;
    s.from = from;
    s.to = kOther;
    s.nonce = nonce;
    s.value = orv(value);
    s.chain_id = chain;
    s.genesis = kGenesis;
    s.state = state;
    if (fee_gwei != 0)
        s.raw = hex_encode(encode_signed_tx(
            Eip1559Tx{chain, nonce, gwei(1), gwei(fee_gwei), 21000, kOther, s.value, {}}, Signature{}));
    return s;
}

// What the account has on its way beside a payment under review, by nonce rather than by state:
// nonces below the count read with the balance are in it already; at or above it every payment of
// the wallet's counts whatever its state, unless another is known to have taken its nonce; each
// nonce counts once, at the largest amount and the highest fee of its payments (one in a block:
// that one alone); the nonce under review weighs the review alone; a record without its bytes
// counts its amount. Without a count, every payment on its way counts whatever its nonce, and one in
// a block only above the block the balance was read at.
TEST(OpenSum, EachNonceAtOrAboveTheCountCountsOnceAtItsHeaviest) {
    struct Row {
        const char* what;
        std::vector<Sent> history;
        std::vector<Sent> taken_back;
        std::vector<NonceHold> holds;
        Spend review;
        U256 open;
        std::optional<std::uint64_t> count = 5;
    };
    const U256 fee_1 = gwei(21000);   // 1 gwei a gas over 21000 gas
    const U256 fee_9 = gwei(189000);  // 9 gwei a gas
    const auto plus = [](const U256& a, const U256& b) { return checked_add(a, b).value(); };
    const auto in_block = [](Sent s, std::uint64_t block) {
        s.block = block;
        return s;
    };
    const auto at_rest = [](Sent s) {
        s.block = 9;
        s.passed_unix = 1'700'000'000;
        s.dropped_unix = 1'700'000'100;
        return s;
    };
    const Row rows[] = {
        {"nothing on its way", {}, {}, {}, {6, orv("1"), fee_1}, U256{}},
        {"an open payment at the count", {record(5, "1", 1, PaymentState::open)}, {}, {}, {6, orv("1"), fee_1},
         plus(orv("1"), fee_1)},
        {"one being sent", {record(5, "1", 1, PaymentState::sending)}, {}, {}, {6, orv("1"), fee_1},
         plus(orv("1"), fee_1)},
        {"below the count: in the balance already", {record(4, "1", 1, PaymentState::open)}, {}, {},
         {6, orv("1"), fee_1}, U256{}},
        {"in a block after the balance's: neither in the balance nor open", {record(5, "1", 1, PaymentState::included)},
         {}, {}, {6, orv("1"), fee_1}, plus(orv("1"), fee_1)},
        {"its turn passed, not for good", {record(5, "1", 1, PaymentState::passed)}, {}, {}, {6, orv("1"), fee_1},
         plus(orv("1"), fee_1)},
        {"dropped for good: another took its turn", {record(5, "1", 1, PaymentState::dropped)}, {}, {},
         {6, orv("1"), fee_1}, U256{}},
        {"without its bytes: its amount alone", {record(5, "1", 0, PaymentState::open)}, {}, {},
         {6, orv("1"), fee_1}, orv("1")},
        {"another sender's", {record(5, "1", 1, PaymentState::open, kOther)}, {}, {}, {6, orv("1"), fee_1}, U256{}},
        {"another chain's", {record(5, "1", 1, PaymentState::open, kFrom, 1)}, {}, {}, {6, orv("1"), fee_1}, U256{}},
        {"two of one nonce: the largest amount and the highest fee",
         {record(5, "1", 9, PaymentState::open), record(5, "2", 1, PaymentState::open)}, {}, {},
         {6, orv("1"), fee_1}, plus(orv("2"), fee_9)},
        {"two of one nonce, one in a block: that one alone",
         {record(5, "3", 9, PaymentState::passed), record(5, "1", 1, PaymentState::included)}, {}, {},
         {6, orv("1"), fee_1}, plus(orv("1"), fee_1)},
        {"taken back, at another nonce", {}, {record(7, "3", 1, PaymentState::taken_back)}, {}, {6, orv("1"), fee_1},
         plus(orv("3"), fee_1)},
        {"taken back, its turn passed for good", {}, {at_rest(record(7, "3", 1, PaymentState::taken_back))}, {},
         {6, orv("1"), fee_1}, U256{}},
        {"taken back, its turn used by a payment of the wallet's in a block", {record(7, "1", 1, PaymentState::included)},
         {record(7, "3", 9, PaymentState::taken_back)}, {}, {6, orv("1"), fee_1}, plus(orv("1"), fee_1)},
        {"taken back, larger, in the turn under review: the review alone", {},
         {record(6, "30", 1, PaymentState::taken_back)}, {}, {6, orv("1"), fee_9}, U256{}},
        {"open, in the turn under review: the review alone", {record(6, "3", 9, PaymentState::open)}, {}, {},
         {6, orv("1"), fee_1}, U256{}},
        {"a website payment approved and not yet recorded", {}, {},
         {NonceHold{1, to_checksum(kFrom), kChain, kGenesis, 7, orv("2"), fee_1}}, {8, orv("1"), fee_1},
         plus(orv("2"), fee_1)},
        {"no count: below where the count would be, on its way", {record(4, "1", 1, PaymentState::open)}, {}, {},
         {6, orv("1"), fee_1}, plus(orv("1"), fee_1), std::nullopt},
        {"no count: in a block the balance holds", {in_block(record(4, "1", 1, PaymentState::included), 20)}, {}, {},
         {6, orv("1"), fee_1}, U256{}, std::nullopt},
        {"no count: in a block above the balance's", {in_block(record(4, "1", 1, PaymentState::included), 21)}, {}, {},
         {6, orv("1"), fee_1}, plus(orv("1"), fee_1), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.balance_known = true;
        state.balance = orv("10");
        state.balance_count = row.count;
        state.head_block = 20;  // the block the balance was read at
        for (const Sent& s : row.history) state.history.push_back(s);
        for (const Sent& s : row.taken_back) state.taken_back[s.hash] = s;
        state.nonce_holds = row.holds;
        EXPECT_EQ(to_decimal(open_sum(state, kFrom, kChain, kGenesis, row.review)), to_decimal(row.open));
        EXPECT_EQ(coverage(state, kFrom, kChain, kGenesis, row.review).count_unread, !row.count);
    }
}

// Covered: the balance less the open sum at least the highest total; the most that can be sent
// is what is left less the fee, cut to nine decimals; a balance not read covers anything.
TEST(OpenSum, CoveredAndTheMostThatCanBeSent) {
    struct Row {
        const char* what;
        bool known;
        const char* review;
        bool enough, covered;
        std::optional<std::string> most;
        const char* words;
    };
    const Row rows[] = {
        {"covered", true, "3", true, true, "3.999958", ""},
        {"enough, not covered", true, "5", true, false, "3.999958",
         "The balance, less your payments on their way (6.000021 ORV), does not cover the total. You can send at most "
         "3.999958 ORV now."},
        {"not read yet", false, "50", true, true, std::nullopt, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.balance_known = row.known;
        state.balance = orv("10");
        state.balance_count = 0;
        state.history.push_back(record(0, "6", 1, PaymentState::open));
        const Coverage c = coverage(state, kFrom, kChain, kGenesis, Spend{1, orv(row.review), gwei(21000)});
        EXPECT_EQ(c.enough, row.enough);
        EXPECT_EQ(c.covered, row.covered);
        EXPECT_EQ(most_text(c), row.most);
        if (!c.covered) {
            EXPECT_EQ(uncovered_words(c), row.words);
        }
    }
    // Less left than the fee: nothing can be sent.
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.balance_known = true;
    state.balance = gwei(20000);
    const Coverage c = coverage(state, kFrom, kChain, kGenesis, Spend{0, orv("1"), gwei(21000)});
    EXPECT_FALSE(c.covered);
    EXPECT_EQ(uncovered_words(c), "The balance does not cover the total. Nothing can be sent now: the balance does "
                                  "not cover the fee.");
}

}  // namespace open_sum_rows
}  // namespace orv::engine
