/*
 * Tests judge and names_as_maybe_paid on run logs built by hand, with no engine running. Clean
 * builds one run that breaks no rule. Each case in the table plants one change into a fresh Clean
 * and compares the property letters judge returns, in order, with the expected ones. broadcast
 * signs a real payment so read_payment can decode its bytes, and mined builds the chain's entry
 * from those decoded bytes, so broadcasts and blocks agree on hash, nonce, recipient and value.
 * The second test checks names_as_maybe_paid on sentences alone.
 */
#include "sim/judge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/signing.hpp"

namespace orv::sim {
namespace {

using std::chrono::seconds;

// Every payment in these tests is signed with this one key, so they all come from one account and
// share its nonces.
constexpr const char* kKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// A payment of `amount` ORV at `nonce`, signed as the engine signs it.
testing::TakenBroadcast broadcast(const char* amount, std::uint64_t nonce, Clock::time_point at) {
    const auto key = key_from_hex(kKey).value();
    // Only amount and nonce vary between calls. Chain id, fees, gas limit and recipient stay
    // fixed.
    const Transaction tx = Eip1559Tx{31337, nonce, from_u64(1), from_u64(2'000'000'000), 21000,
                                     parse_address(kTo).value(), parse_amount(amount).value(), {}};
    const auto sentences = transaction_sentences(tx, key.address(), "anvil (local)");
    const SignedTx signed_tx = sign_transaction(key, tx, key.address(), "anvil (local)", sentences).value();
    testing::TakenBroadcast b;
    b.at = at;
    b.raw = hex_encode(signed_tx.raw);
    b.hash = hex_encode(signed_tx.hash);
    // Marks the bytes as sent for the first time. Cases that send the same bytes again copy the
    // broadcast and clear this flag.
    b.first = true;
    return b;
}

MinedTx mined(const testing::TakenBroadcast& b) {
    // Reads nonce and value back from the signed bytes rather than from broadcast's arguments, so
    // a block holds exactly what was broadcast.
    const SignedPayment p = read_payment(b.raw).value();
    return MinedTx{b.hash, p.nonce, p.to, p.value};
}

// A clean run: 3 ORV paid once from the page at nonce 0 from a balance of 10, mined in block 2 of
// a chain of 30 blocks, its row included; a review of 9 ORV shown not covered beside it.
struct Clean {
    // Set 100 s in the past so every planted time, up to block 29 at t0+29 s, lies before `ended`.
    Clock::time_point t0 = Clock::now() - seconds(100);
    RunLog log;
    testing::TakenBroadcast paid = broadcast("3.0001", 0, t0 + seconds(2));

    Clean() {
        log.schedule.intents = {Intent{kTo, "3.0001"}, Intent{kTo, "9.0002"}};
        Review review{t0, 0, Road::page, true, true, 0, parse_amount("3.0001").value()};
        review.balances = {parse_amount("10").value()};
        log.reviews.push_back(review);
        // The approval runs from t0+1 to t0+3 and carries paid's hash. The broadcast at t0+2 falls
        // inside it, so rule (a) sees it approved.
        log.approvals.push_back(Approval{0, Road::page, review, t0 + seconds(1), t0 + seconds(3), Told::sent, paid.hash, {}});
        // Shown not covered, and rightly: balance 10 less the engine's nonce-0 payment of 3.0001
        // leaves 6.9999, which is short of 9.0002.
        Review big{t0 + seconds(5), 1, Road::page, true, false, 1, parse_amount("9.0002").value()};
        big.balances = {parse_amount("10").value()};
        log.reviews.push_back(big);
        log.broadcasts.push_back(paid);
        log.reached[paid.hash] = paid.at;
        for (std::uint64_t n = 0; n < 30; ++n) {
            // Blocks 0 and 1 hold balance 10 and count 0. From block 2, where the payment is
            // mined, they hold 6.9999 and count 1, which is 10 − 3.0001.
            BlockView block{n, parse_amount(n < 2 ? "10" : "6.9999").value(), n < 2 ? 0u : 1u, {}};
            if (n == 2) block.txs.push_back(mined(paid));
            log.chain.push_back(block);
            // Block n is made at t0+n s, so block 2 appears at t0+2, the moment of the broadcast.
            log.block_made[n] = t0 + seconds(n);
        }
        // The row goes from open to included. Its last state becomes the final row, so (c) finds a
        // row and (e) sees a mined payment shown as included.
        log.rows.push_back(RowSeen{t0 + seconds(3), paid.hash, "open"});
        log.rows.push_back(RowSeen{t0 + seconds(4), paid.hash, "included"});
        log.final_rows[paid.hash] = log.rows.back();
        log.ended = Clock::now();
    }
};

// Each fault planted in a clean run breaks the property it names, and only in the way the judge
// says; the clean run breaks none.
TEST(MoneyRulesJudge, FindsEachPlantedFault) {
    struct Case {
        const char* name;
        std::function<void(Clean&)> plant;
        // One letter per Violation, so "ee" means two (e) violations.
        std::string broken;  // the properties broken, in order; empty for none
    };
    const std::vector<Case> cases = {
        {"nothing planted", [](Clean&) {}, ""},
        {"bytes no approval asked for",
         [](Clean& c) {
             // These nonce-1 bytes go at t0+20, when no approval is open. Giving them a final row
             // keeps (c) quiet, so only (a) breaks.
             auto extra = broadcast("9.0002", 1, c.t0 + seconds(20));
             c.log.broadcasts.push_back(extra);
             c.log.final_rows[extra.hash] = RowSeen{c.t0 + seconds(21), extra.hash, "open"};
         },
         "a"},
        {"a Send answered before its payment went, then the bytes go",
         [](Clean& c) {
             // With an empty hash and the answer "refused" at t0+3, moving the broadcast to t0+4
             // makes the bytes go after the engine said they were not sent.
             c.log.approvals[0].hash.clear();
             c.log.approvals[0].told = Told::refused;
             c.log.broadcasts[0].at = c.t0 + seconds(4);
         },
         "a"},
        {"the same bytes broadcast again after the row said taken back",
         [](Clean& c) {
             // Puts a taken_back row between open and included. Clearing `reached` means the node
             // is never shown to have the bytes, so resending them at t0+10 breaks (a).
             c.log.rows.insert(c.log.rows.begin() + 1, RowSeen{c.t0 + seconds(3), c.paid.hash, "taken_back"});
             c.log.reached.clear();
             auto again = c.paid;
             again.first = false;
             again.at = c.t0 + seconds(10);
             c.log.broadcasts.push_back(again);
         },
         "a"},
        {"the same bytes signed anew on a later Send, after the row said taken back",
         [](Clean& c) {
             c.log.rows.insert(c.log.rows.begin() + 1, RowSeen{c.t0 + seconds(3), c.paid.hash, "taken_back"});
             c.log.reached.clear();
             auto again = c.paid;
             again.first = false;
             again.at = c.t0 + seconds(10);
             c.log.broadcasts.push_back(again);
             // The new approval, from t0+9 to t0+11 with the same hash, covers the resend at
             // t0+10, so nothing breaks.
             c.log.approvals.push_back(Approval{0, Road::page, c.log.reviews[0], c.t0 + seconds(9), c.t0 + seconds(11),
                                                Told::sent, c.paid.hash, {}});
         },
         ""},
        {"a second payment of the intent mined, its review silent",
         [](Clean& c) {
             // Intent 0 is paid again at nonce 1 and mined in block 4. The review's turn is empty,
             // so it names nothing as maybe paid, and (b) breaks.
             auto twice = broadcast("3.0001", 1, c.t0 + seconds(6));
             Review again{c.t0 + seconds(5), 0, Road::site, true, true, 1, parse_amount("3.0001").value()};
             c.log.approvals.push_back(Approval{0, Road::site, again, c.t0 + seconds(5), c.t0 + seconds(7), Told::sent, twice.hash, {}});
             c.log.broadcasts.push_back(twice);
             c.log.chain[4].txs.push_back(mined(twice));
             c.log.final_rows[twice.hash] = RowSeen{c.t0 + seconds(8), twice.hash, "included"};
         },
         "b"},
        {"the same, its review naming the first as maybe paid",
         [](Clean& c) {
             auto twice = broadcast("3.0001", 1, c.t0 + seconds(6));
             Review again{c.t0 + seconds(5), 0, Road::page, true, true, 1, parse_amount("3.0001").value()};
             // This sentence names 3.0001 ORV and warns that paying again may pay twice, so (b)
             // allows the second mining.
             again.turn = {"Your payment of 3.0001 ORV to 0x7099…79C8, refused at 10:00, may have reached the network "
                           "after all: its turn has been used and the node does not show yet by which payment. Paying "
                           "again may pay twice."};
             c.log.approvals.push_back(Approval{0, Road::page, again, c.t0 + seconds(5), c.t0 + seconds(7), Told::sent, twice.hash, {}});
             c.log.broadcasts.push_back(twice);
             c.log.chain[4].txs.push_back(mined(twice));
             c.log.final_rows[twice.hash] = RowSeen{c.t0 + seconds(8), twice.hash, "included"};
         },
         ""},
        {"a payment's row gone at the end", [](Clean& c) { c.log.final_rows.clear(); }, "c"},
        {"not covered while the balance covers it",
         [](Clean& c) { c.log.reviews[1].total = parse_amount("6").value(); },
         "d"},
        {"covered, and the node refused it for funds",
         [](Clean& c) {
             // An error answer about funds on a payment that was reviewed as covered breaks (d).
             c.log.broadcasts[0].node_answer =
                 json::Value{{"error", json::Value{{"code", -32003}, {"message", "Insufficient funds for gas * price + value"}}}};
         },
         "d"},
        {"said to have gone after all while in no block",
         [](Clean& c) {
             auto lost = broadcast("9.0002", 1, c.t0 + seconds(6));
             Review r{c.t0 + seconds(5), 1, Road::page, true, true, 1, parse_amount("9.0002").value()};
             // The refusal comes at t0+7, after the broadcast at t0+6, so (a) holds. The bytes sit
             // in no block, so "Sent after all" breaks (e).
             c.log.approvals.push_back(Approval{1, Road::page, r, c.t0 + seconds(5), c.t0 + seconds(7), Told::refused, {}, {}});
             c.log.broadcasts.push_back(lost);
             c.log.outcomes.push_back(OutcomeSeen{c.t0 + seconds(9), lost.hash, "open",
                                                  "Sent after all: the node refused it, but it reached the network and is "
                                                  "waiting for a block."});
             c.log.final_rows[lost.hash] = RowSeen{c.t0 + seconds(9), lost.hash, "taken_back"};
         },
         "e"},
        {"in a block, its row still on its way",
         [](Clean& c) { c.log.final_rows[c.paid.hash].state = "open"; },
         "e"},
        {"its turn used by another, shown on its way at the end, after words that said so",
         [](Clean& c) {
             // Another nonce-0 payment takes block 2 in place of paid, so paid's nonce is used by
             // another payment.
             auto other = broadcast("9.0002", 0, c.t0 + seconds(1));
             c.log.chain[2].txs = {mined(other)};
             // The row is still open at the end, and open again after the earlier row. These are
             // the two (e) violations expected below.
             c.log.rows = {RowSeen{c.t0 + seconds(3), c.paid.hash, "open", false, true},
                           RowSeen{c.t0 + seconds(12), c.paid.hash, "open"}};
             c.log.final_rows[c.paid.hash] = c.log.rows.back();
         },
         "ee"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh run, so planted faults do not pile up.
        Clean run;
        c.plant(run);
        std::string broken;
        std::string said;
        for (const Violation& v : judge(run.log)) {
            broken += v.property;
            // On a mismatch, the assertion prints every violation's words.
            said += std::string(1, v.property) + ": " + v.what + "\n";
        }
        EXPECT_EQ(broken, c.broken) << said;
    }
}

// Words name a payment as maybe paid only where one sentence names it and warns.
TEST(MoneyRulesJudge, ReadsWhichPaymentAReviewNames) {
    // Names 3.0001 ORV with no warning.
    const std::string takes = "This payment takes the turn of your refused payment of 3.0001 ORV to 0x7099…79C8; at most "
                              "one of the two will be sent.";
    // Names 2.0002 ORV, then warns in the sentence that follows.
    const std::string warns = "Your payment of 2.0002 ORV to 0x7099…79C8, refused at 10:00, reached the network after "
                              "all: it is on its way. This is a second payment.";
    EXPECT_TRUE(names_as_maybe_paid({warns}, "2.0002"));
    EXPECT_FALSE(names_as_maybe_paid({takes}, "3.0001"));
    // The warning counts for the payment named before it, not for one named after it.
    EXPECT_FALSE(names_as_maybe_paid({warns + " " + takes}, "3.0001"));
    EXPECT_TRUE(names_as_maybe_paid({takes + " " + warns}, "2.0002"));
    // A review with no words names nothing.
    EXPECT_FALSE(names_as_maybe_paid({}, "2.0002"));
}

}  // namespace
}  // namespace orv::sim
