#include "engine/chain/payment_follow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/send/turns.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/load_balancer.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

const Address kFrom = parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();

Sent open_payment(std::uint64_t nonce, std::string raw = "0x02f8") {
    Sent s;
    s.hash = "0x" + std::string(64, 'a');
    s.from = kFrom;
    s.nonce = nonce;
    s.raw = std::move(raw);
    return s;
}

// The reads of the tables come a block every 12 s: the time of a read at `head`.
constexpr std::uint64_t kStart = 1'700'000'000;
constexpr std::uint64_t at_head(std::uint64_t head) { return kStart + 12 * head; }

// Its turn seen passed at `at`, and (`checked`: none when 0) a read late enough for a drop that
// still showed neither at that head.
PaymentFollow passed(std::uint64_t at, std::uint64_t checked = 0) {
    PaymentFollow marks;
    marks.passed_at = at;
    marks.passed_unix = at_head(at);
    marks.passed_checked_unix = checked == 0 ? 0 : at_head(checked);
    return marks;
}

PaymentFollow refused(std::uint64_t at) {
    PaymentFollow marks;
    marks.refused_at = at;
    return marks;
}

// Sent again after reads at new blocks that did not show it, the last at `head`.
PaymentFollow unshown(unsigned blocks, std::uint64_t head, bool resent = true) {
    PaymentFollow marks;
    marks.unshown_at = head - blocks;
    marks.unshown_blocks = blocks;
    marks.unshown_head = head;
    marks.resent = resent;
    return marks;
}

PaymentFollow unshown_at(std::uint64_t head) {
    PaymentFollow marks;
    marks.unshown_at = head;
    return marks;
}

PaymentRead read_at(std::uint64_t head, std::optional<std::uint64_t> pending, std::optional<json::Value> receipt = {},
                    std::optional<json::Value> transaction = {}, std::string block_hash = {}) {
    return PaymentRead{std::move(receipt), std::move(transaction), pending, head, std::move(block_hash), std::nullopt,
                       at_head(head)};
}

Sent followed(PaymentState state, std::uint64_t block = 0, std::string block_hash = {}, std::string raw = "0x02f8") {
    Sent s = open_payment(5, std::move(raw));
    s.state = state;
    s.block = block;
    s.block_hash = std::move(block_hash);
    return s;
}

// What one read makes of a followed payment of nonce 5, given its record and what the follow saw
// before, move by move. Its turn passes (open, then `passed`) only when two reads a block apart
// agree that its nonce passed without it, and it is dropped for good only at a read late enough
// after an earlier one as late (see the next table) once the block where that was first seen is at
// or below a usable finalized block or, without one, as deep as its settlement band asks (at least
// 64): until then a receipt makes it included, and a count back below its nonce makes it open and
// sent again. An open one the node does not show is sent again
// while its turn is free, until the node shows that it does not take it: refused for itself and
// still not shown a block later, not shown over three new blocks each read after a sending again,
// or, for one without its bytes, not shown at two reads a block apart; then its nonce is lent to
// the next payment and it is not sent again. One taken back is never sent again: it comes back
// when the node shows it, and is forgotten once its turn passed for good. An included one whose
// block is gone is open again, and a read behind the record's block takes nothing back; nor says
// a read from a backend below the head read when the payment was broadcast anything of it.
TEST(PaymentFollow, OneReadJudgesAFollowedPayment) {
    const json::Value ok{{"status", "0x1"}, {"blockNumber", "0x9"}, {"blockHash", "0xb9"}};
    const json::Value failed{{"status", "0x0"}, {"blockNumber", "0x9"}, {"blockHash", "0xb9"}};
    const json::Value tx{{"hash", "0x" + std::string(64, 'a')}};
    const Sent open = followed(PaymentState::open);
    const Sent bare = followed(PaymentState::open, 0, {}, "");
    const Sent included = followed(PaymentState::included, 9, "0xb9");
    Sent passed_at_10 = followed(PaymentState::passed, 10);
    passed_at_10.passed_unix = at_head(10);
    Sent checked_at_30 = passed_at_10;  // a read at block 30, late enough, showed neither
    checked_at_30.passed_checked_unix = at_head(30);
    const Sent back = followed(PaymentState::taken_back);
    Sent broadcast_at_10 = open;  // the head read when it was broadcast
    broadcast_at_10.broadcast_head = 10;
    Sent back_at_10 = back;
    back_at_10.broadcast_head = 10;
    Sent lent = open;
    lent.lent = true;
    using S = PaymentState;
    struct Case {
        std::string name;
        Sent record;
        PaymentFollow before;
        PaymentRead read;
        PaymentState state;
        std::uint64_t block;
        bool send_again;
        bool final;
        std::optional<std::uint64_t> passed_at;
        bool lent;
        FinalRule rule = {};
    };
    // A usable finalized block decides alone; without one the payment's band may ask more than 64.
    const FinalRule finalized_8{8, final_depth}, finalized_9{9, final_depth}, finalized_10{10, final_depth};
    const FinalRule band_480{std::nullopt, 480};
    const std::vector<Case> cases = {
        {"in a block", open, {}, read_at(10, 6, ok), S::included, 9, false, false, {}, false},
        {"failed in a block", open, {}, read_at(10, 6, failed), S::reverted, 9, false, false, {}, false},
        {"in a block 63 deep", included, {}, read_at(72, 6, ok), S::included, 9, false, false, {}, false},
        {"in a block 64 deep: final", included, {}, read_at(73, 6, ok), S::included, 9, false, true, {}, false},
        {"64 deep, above the finalized block", included, {}, read_at(73, 6, ok), S::included, 9, false, false, {}, false,
         finalized_8},
        {"at the finalized block: final", included, {}, read_at(12, 6, ok), S::included, 9, false, true, {}, false,
         finalized_9},
        {"a band of 480 blocks, 64 deep", included, {}, read_at(73, 6, ok), S::included, 9, false, false, {}, false, band_480},
        {"a band of 480 blocks, 479 deep", included, {}, read_at(488, 6, ok), S::included, 9, false, false, {}, false,
         band_480},
        {"a band of 480 blocks, 480 deep: final", included, {}, read_at(489, 6, ok), S::included, 9, false, true, {}, false,
         band_480},
        {"waiting in the pool", open, passed(8), read_at(10, 5, {}, tx), S::open, 0, false, false, {}, false},
        {"not shown, its nonce free: sent again", open, {}, read_at(10, 5), S::open, 0, true, false, {}, false},
        {"not shown, nonce passed once", open, {}, read_at(10, 6), S::open, 0, false, false, 10, false},
        {"passed again at the same block", open, passed(10), read_at(10, 6), S::open, 0, false, false, 10, false},
        {"passed again a block later: its turn passed, not final", open, passed(10), read_at(11, 6), S::passed, 10, false,
         false, 10, false},
        {"an older head from another backend", open, passed(10), read_at(9, 6), S::open, 0, false, false, 10, false},
        {"the count went back: free again", open, passed(10), read_at(11, 5), S::open, 0, true, false, {}, false},
        {"refused, the same block", open, refused(10), read_at(10, 5), S::open, 0, true, false, {}, false},
        {"refused, a block later still not shown: its nonce lent", open, refused(10), read_at(11, 5), S::open, 0, false,
         false, {}, true},
        {"refused, then shown", open, refused(10), read_at(11, 5, {}, tx), S::open, 0, false, false, {}, false},
        {"not shown two new blocks after sending again", open, unshown(1, 10), read_at(11, 5), S::open, 0, true, false, {},
         false},
        {"not shown three new blocks after sending again: its nonce lent", open, unshown(2, 11), read_at(12, 5), S::open, 0,
         false, false, {}, true},
        {"the third read at the same block", open, unshown(2, 12), read_at(12, 5), S::open, 0, true, false, {}, false},
        {"the third new block without a sending again between", open, unshown(2, 11, false), read_at(12, 5), S::open, 0,
         true, false, {}, false},
        {"lent, still not shown: not sent again", lent, {}, read_at(12, 5), S::open, 0, false, false, {}, true},
        {"lent, then shown: it holds its nonce again", lent, {}, read_at(12, 5, {}, tx), S::open, 0, false, false, {},
         false},
        {"lent, its nonce then passed: still lent, so its words keep naming what took it", lent, {}, read_at(12, 6),
         S::open, 0, false, false, 12, true},
        {"without its bytes, not shown once", bare, {}, read_at(10, 5), S::open, 0, false, false, {}, false},
        {"without its bytes, not shown a block later: its nonce lent", bare, unshown_at(10), read_at(11, 5), S::open, 0,
         false, false, {}, true},
        {"without its bytes, not shown again at the same block", bare, unshown_at(10), read_at(10, 5), S::open, 0, false,
         false, {}, false},
        {"without its bytes, in the pool", bare, unshown_at(10), read_at(11, 5, {}, tx), S::open, 0, false, false, {}, false},
        {"passed, then mined", passed_at_10, {}, read_at(12, 6, ok), S::included, 9, false, false, {}, false},
        {"passed, the count went back: sent again", passed_at_10, {}, read_at(12, 5), S::open, 0, true, false, {}, false},
        {"passed, its nonce passed 63 deep", passed_at_10, {}, read_at(73, 6), S::passed, 10, false, false, 10, false},
        {"passed, its nonce passed 64 deep, the first late read: still passed", passed_at_10, {}, read_at(74, 6),
         S::passed, 10, false, false, 10, false},
        {"passed, its nonce passed 64 deep after a late read: dropped for good", checked_at_30, {}, read_at(74, 6),
         S::dropped, 10, false, true, 10, false},
        {"passed above the finalized block", checked_at_30, {}, read_at(74, 6), S::passed, 10, false, false, 10, false,
         finalized_9},
        {"passed at the finalized block: dropped for good", checked_at_30, {}, read_at(31, 6), S::dropped, 10, false, true,
         10, false, finalized_10},
        {"passed, a band of 480 blocks, 64 deep", passed_at_10, {}, read_at(74, 6), S::passed, 10, false, false, 10, false,
         band_480},
        {"included, a replica behind its block", included, {}, read_at(8, 5), S::included, 9, false, false, {}, false},
        {"included, its block still there, the receipt not indexed", included, {}, read_at(12, 6, {}, {}, "0xb9"),
         S::included, 9, false, false, {}, false},
        {"included, another block at its height: sent again", included, {}, read_at(12, 5, {}, {}, "0xc9"), S::open, 0,
         true, false, {}, false},
        {"included, its block gone, back in the pool", included, {}, read_at(12, 5, {}, tx, ""), S::open, 0, false, false,
         {}, false},
        {"included, its block gone, its nonce passed", included, {}, read_at(12, 6, {}, {}, "0xc9"), S::open, 0, false,
         false, 12, false},
        {"a backend below its broadcast's head, its nonce passed: says nothing", broadcast_at_10, {}, read_at(9, 6),
         S::open, 0, false, false, {}, false},
        {"a backend below its broadcast's head, not shown: not sent again", broadcast_at_10, {}, read_at(9, 5), S::open,
         0, false, false, {}, false},
        {"a backend at its broadcast's head, its nonce passed", broadcast_at_10, {}, read_at(10, 6), S::open, 0, false,
         false, 10, false},
        {"a backend below its broadcast's head still shows its receipt", broadcast_at_10, {}, read_at(9, 6, ok),
         S::included, 9, false, false, {}, false},
        {"taken back, a backend below its broadcast's head, its nonce passed", back_at_10, passed(8), read_at(9, 6),
         S::taken_back, 0, false, false, 8, false},
        {"taken back, not shown: never sent again", back, {}, read_at(10, 5), S::taken_back, 0, false, false, {}, false},
        {"taken back, in the pool: it comes back", back, {}, read_at(10, 5, {}, tx), S::open, 0, false, false, {}, false},
        {"taken back, in a block: it comes back", back, {}, read_at(10, 6, ok), S::included, 9, false, false, {}, false},
        {"taken back, its nonce passed a block later", back, passed(10), read_at(11, 6), S::taken_back, 10, false, false,
         10, false},
        {"taken back, its nonce passed for good: at rest, still taken back", back, passed(10, 30), read_at(74, 6),
         S::taken_back, 10, false, true, 10, false},
    };
    for (const Case& c : cases) {
        const FollowStep step = judge_payment(c.record, c.before, c.read, c.rule);
        EXPECT_EQ(step.state, c.state) << c.name;
        EXPECT_EQ(step.block, c.block) << c.name;
        EXPECT_EQ(step.send_again, c.send_again) << c.name;
        EXPECT_EQ(step.final, c.final) << c.name;
        EXPECT_EQ(step.marks.passed_at, c.passed_at) << c.name;
        EXPECT_EQ(step.lent, c.lent) << c.name;
        // Said to be sent again only when it is.
        EXPECT_EQ(step.marks.unseen, c.send_again) << c.name;
        if (c.read.receipt) {
            EXPECT_EQ(step.block_hash, "0xb9") << c.name;
        }
    }
    // A record that names no sender is gone once the node does not show it, as such records
    // always were.
    Sent nameless = open_payment(5);
    nameless.from = Address{};
    const FollowStep gone = judge_payment(nameless, {}, read_at(10, std::nullopt));
    EXPECT_EQ(gone.state, PaymentState::dropped);
    EXPECT_TRUE(gone.final);
}

// A payment whose turn passed at block 10 is dropped for good only from reads that could have
// seen it: one made 120 s or more after the read that first saw its turn pass, at block 22 or
// above (or 10 minutes after it on a slower chain), once an earlier read within the same bounds
// showed neither it nor its receipt. The times rest in its record, so a restart neither starts the
// wait again nor cuts it short; a record that kept no time starts it at the read; a clock set back
// counts no time. (The finalized or depth rule holds on top, as the table above shows.)
TEST(PaymentFollow, APassedPaymentIsDroppedOnlyFromReadsThatCouldHaveSeenIt) {
    const std::uint64_t passed_unix = at_head(10);
    Sent passed_at_10 = followed(PaymentState::passed, 10);
    passed_at_10.passed_unix = passed_unix;
    Sent checked = passed_at_10;  // a read at block 22, 120 s on, showed neither
    checked.passed_checked_unix = passed_unix + 120;
    Sent timeless = followed(PaymentState::passed, 10);
    const auto read = [](std::uint64_t head, std::uint64_t unix) {
        PaymentRead r = read_at(head, 6);
        r.unix = unix;
        return r;
    };
    struct Case {
        std::string name;
        Sent record;
        PaymentFollow before;
        PaymentRead read;
        PaymentState state;
        std::uint64_t passed_unix;
        std::uint64_t checked_unix;
    };
    using S = PaymentState;
    const std::uint64_t t = passed_unix;
    const std::vector<Case> cases = {
        {"12 blocks on, 119 s after", passed_at_10, {}, read(22, t + 119), S::passed, t, 0},
        {"120 s after, 11 blocks on", passed_at_10, {}, read(21, t + 120), S::passed, t, 0},
        {"120 s after and 12 blocks on: noted", passed_at_10, {}, read(22, t + 120), S::passed, t, t + 120},
        {"3 blocks in 599 s", passed_at_10, {}, read(13, t + 599), S::passed, t, 0},
        {"3 blocks in 10 minutes: noted", passed_at_10, {}, read(13, t + 600), S::passed, t, t + 600},
        {"a second late read: dropped for good", checked, {}, read(23, t + 130), S::dropped, t, t + 120},
        {"the noted read's second again", checked, {}, read(23, t + 120), S::passed, t, t + 120},
        {"a second late read, marks of this run", passed_at_10, passed(10, 22), read(23, t + 170), S::dropped, t,
         at_head(22)},
        {"after a restart, 60 s after it passed", passed_at_10, {}, read(30, t + 60), S::passed, t, 0},
        {"after a restart, a late read after the noted one", checked, {}, read(40, t + 400), S::dropped, t, t + 120},
        {"a record that kept no time, long after", timeless, {}, read(74, t + 3000), S::passed, t + 3000, 0},
        {"the clock set back", passed_at_10, {}, read(40, t - 100), S::passed, t, 0},
    };
    for (const Case& c : cases) {
        // Every read's own head finalized: only the reads' bounds hold the drop back.
        const FollowStep step = judge_payment(c.record, c.before, c.read, FinalRule{c.read.head, final_depth});
        EXPECT_EQ(step.state, c.state) << c.name;
        EXPECT_EQ(step.final, c.state == S::dropped) << c.name;
        EXPECT_EQ(step.block, 10u) << c.name;
        EXPECT_EQ(step.passed_unix, c.passed_unix) << c.name;
        EXPECT_EQ(step.passed_checked_unix, c.checked_unix) << c.name;
        EXPECT_EQ(step.dropped_unix, c.state == S::dropped ? c.read.unix : 0) << c.name;
    }
}

// A payment at rest (dropped for good, or taken back with its turn passed for good) moves only when
// the node shows it: in a block it is included (its row says sent), failed in one reverted, in the
// pool open again; else it stays as it was, nothing in its record changed, and it is never sent
// again. One taken back whose turn passes for good comes to rest at that read.
TEST(PaymentFollow, APaymentAtRestMovesOnlyWhenTheNodeShowsIt) {
    const json::Value ok{{"status", "0x1"}, {"blockNumber", "0x9"}, {"blockHash", "0xb9"}};
    const json::Value failed{{"status", "0x0"}, {"blockNumber", "0x9"}, {"blockHash", "0xb9"}};
    const json::Value tx{{"hash", "0x" + std::string(64, 'a')}};
    const std::uint64_t rested = at_head(4);
    Sent dropped = followed(PaymentState::dropped, 3, {}, "");
    dropped.passed_unix = at_head(3);
    dropped.passed_checked_unix = at_head(3) + 150;
    dropped.dropped_unix = rested;
    Sent back = followed(PaymentState::taken_back, 3);
    back.dropped_unix = rested;
    using S = PaymentState;
    struct Case {
        std::string name;
        Sent record;
        PaymentFollow before;
        PaymentRead read;
        PaymentState state;
        std::uint64_t block;
        std::uint64_t dropped_unix;
    };
    const std::vector<Case> cases = {
        {"dropped, not shown", dropped, {}, read_at(40, 6), S::dropped, 3, rested},
        {"dropped, not shown, its sender's count back below it", dropped, {}, read_at(40, 5), S::dropped, 3, rested},
        {"dropped, in a block", dropped, {}, read_at(40, 6, ok), S::included, 9, 0},
        {"dropped, failed in a block", dropped, {}, read_at(40, 6, failed), S::reverted, 9, 0},
        {"dropped, in the pool", dropped, {}, read_at(40, 5, {}, tx), S::open, 0, 0},
        {"taken back at rest, not shown", back, {}, read_at(40, 5), S::taken_back, 3, rested},
        {"taken back at rest, in a block", back, {}, read_at(40, 6, ok), S::included, 9, 0},
        {"taken back, its turn passed for good", followed(PaymentState::taken_back), passed(10, 30), read_at(74, 6),
         S::taken_back, 10, at_head(74)},
    };
    for (const Case& c : cases) {
        const FollowStep step = judge_payment(c.record, c.before, c.read);
        EXPECT_EQ(step.state, c.state) << c.name;
        EXPECT_EQ(step.block, c.block) << c.name;
        EXPECT_EQ(step.dropped_unix, c.dropped_unix) << c.name;
        EXPECT_FALSE(step.send_again) << c.name;
        if (c.state == c.record.state && c.record.dropped_unix != 0) {
            EXPECT_EQ(step.passed_unix, c.record.passed_unix) << c.name;
            EXPECT_EQ(step.passed_checked_unix, c.record.passed_checked_unix) << c.name;
        }
    }
}

// A sending again refused for the transaction itself (the table the first broadcast reads) marks
// the block; the node's words for a transaction it has, "nonce too low" (judged by the next read),
// a gateway's words and words not known do not. Every sending again is noted, and the node's own
// words kept, to say why it does not take the payment.
TEST(PaymentFollow, ARefusalOfTheSendingAgainIsNotedForItself) {
    auto refusal = [](const char* words) { return json::Value{{"code", -32000}, {"message", words}}; };
    const struct {
        const char* name;
        json::Value error;
        bool refused;
        bool noted;
    } cases[] = {
        {"taken", json::Value(), false, false},
        {"already known", refusal("already known"), true, false},
        {"already imported", refusal("transaction already imported"), true, false},
        {"nonce too low", refusal("nonce too low: next nonce 6, tx nonce 5"), true, false},
        {"insufficient funds", refusal("insufficient funds for gas * price + value"), true, true},
        {"unknown transaction type", refusal("unknown transaction type"), true, false},
        {"a gateway's timeout", refusal("upstream request timeout"), true, false},
        {"a gateway's words around a refusal", refusal("upstream: insufficient funds for gas * price + value"), true,
         false},
        {"fee cap below the base fee", refusal("max fee per gas less than block base fee"), true, true},
    };
    for (const auto& c : cases) {
        PaymentFollow marks;
        note_sent_again(marks, c.error, c.refused, 12);
        EXPECT_EQ(marks.refused_at.has_value(), c.noted) << c.name;
        EXPECT_TRUE(marks.resent) << c.name;
        EXPECT_EQ(marks.node_words, c.refused ? c.error["message"].get<std::string>() : "") << c.name;
    }
}

// A follow read planned while a refused payment was taken back, whose answer (the node showing
// nothing yet) comes only after a turn read brought the payment back in its block: it is not folded
// onto the record it was not planned on. The record stays in its block, its row says sent, and the
// follow tried no move the table lacks.
TEST(PaymentFollow, AReadIsFoldedOnlyOntoTheRecordItWasPlannedOn) {
    using namespace std::chrono_literals;
    testing::FakeNode node;
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, answer = false;
    node.answer_result("eth_blockNumber", "0x10");
    node.answer_result("eth_getTransactionByHash", nullptr);
    node.answer_result("eth_getTransactionCount", "0x5");
    node.handle("eth_getTransactionReceipt", [&](const testing::FakeRequest& r) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait_for(lock, 60s, [&] { return answer; });
        return testing::FakeReply::with_result(r, nullptr);
    });
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.watch = WatchFile{true, kFrom, 0};
    state.endpoint_url = node.url();
    state.node_ok = true;
    Sent back = followed(PaymentState::taken_back);
    back.sent_unix = unix_now();
    back.refused_unix = unix_now();
    state.taken_back[back.hash] = back;
    SharedState shared(std::move(state));

    ::testing::internal::CaptureStderr();
    std::thread follow([&] { orv::engine::follow_payments(shared); });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return asked; }));
    }
    // Meanwhile a review's turn read finds it in a block: it comes back.
    if (auto held = shared.lock()) {
        TurnRead turns;
        turns.mined = 6;
        turns.planned[back.hash] = back.revision;
        turns.answered[back.hash] = read_at(16, 6, json::Value{{"status", "0x1"}, {"blockNumber", "0xf"},
                                                               {"blockHash", "0xbf"}}, json::Value{{"hash", back.hash}});
        (void)fold_turns(**held, turns);
    }
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    follow.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("engine: "), std::string::npos) << said;
    auto held = shared.lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE((*held)->taken_back.empty());
    const std::size_t i = (*held)->history.find(back.hash);
    ASSERT_NE(i, History::npos);
    EXPECT_EQ((*held)->history[i].state, PaymentState::included);
    EXPECT_EQ((*held)->history[i].block, 15u);
    EXPECT_EQ((*held)->history[i].revision, back.revision + 1);
}

// The receipt, the transaction, the sender's count and the head go in one batch, so that one
// backend answers them all.
TEST(PaymentFollow, APaymentIsReadInOneBatch) {
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x10");
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.answer_result("eth_getTransactionByHash", json::Value{{"hash", "0x" + std::string(64, '0')}});
    node.answer_result("eth_getTransactionCount", "0x5");
    rpc::RpcClient client(node.url());
    const PaymentAsk asks[] = {{Bytes32{}, kFrom, std::nullopt}, {Bytes32{}, std::nullopt, std::nullopt}};
    auto reads = read_payments(client, asks);
    ASSERT_TRUE(reads) << format_error(reads.error());
    ASSERT_EQ(reads->size(), 2u);
    EXPECT_EQ((*reads)[0].head, 16u);
    EXPECT_EQ((*reads)[0].pending, 5u);
    EXPECT_FALSE((*reads)[0].receipt);
    EXPECT_TRUE((*reads)[0].transaction);
    EXPECT_FALSE((*reads)[1].pending);
    std::size_t batches = 0;
    for (const auto& r : node.requests()) batches = std::max(batches, r.batch);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(node.requests().size(), 6u);

    // The finalized block rides in the same batch; a node without the tag still gives the read.
    node.answer_result("eth_getBlockByNumber", json::Value{{"number", "0xc"}});
    auto with_finalized = read_payments(client, asks, true);
    ASSERT_TRUE(with_finalized) << format_error(with_finalized.error());
    EXPECT_EQ((*with_finalized)[0].finalized, 12u);
    EXPECT_EQ(node.requests().back().batch, batches + 1);
    node.answer("eth_getBlockByNumber", R"({"error":{"code":-32000,"message":"unknown block"}})");
    auto without_tag = read_payments(client, asks, true);
    ASSERT_TRUE(without_tag) << format_error(without_tag.error());
    EXPECT_FALSE((*without_tag)[0].finalized);

    // One call the node fails fails the read: nothing is judged on half an answer.
    node.answer("eth_getTransactionCount", R"({"error":{"message":"busy"}})");
    auto failed = read_payments(client, asks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error(failed.error()), "node: eth_getTransactionCount: busy");
}

// The params of a call as the fake node received it.
json::Value params_of(const testing::FakeRequest& r) { return json::parse(r.body).value()["params"]; }

// A node's answer that is for another payment or another block than the one asked is no answer:
// the pass reads again later, and the record stays as it was. Each row answers one call of the
// follow's batch for something else, every other as an honest node would (the payment neither in
// a block nor in the pool, its turn free, each block the one asked).
TEST(PaymentFollow, AnAnswerForAnotherPaymentOrBlockIsNoAnswer) {
    const std::string other = "0x" + std::string(64, 'e');
    const auto block_hash = [](std::uint64_t n) { return "0x" + std::string(63, 'b') + std::to_string(n % 10); };
    struct Row {
        std::string name;
        PaymentState state;   // the record's, before the pass
        std::string method;   // the call answered for something else
        std::function<json::Value(const json::Value& params)> hostile;
    };
    const std::vector<Row> rows = {
        {"a receipt of another payment", PaymentState::open, "eth_getTransactionReceipt",
         [&](const json::Value&) {
             return json::Value{{"transactionHash", other}, {"blockNumber", "0xf"}, {"blockHash", "0xbf"}, {"status", "0x1"}};
         }},
        {"a transaction of another payment, for one taken back", PaymentState::taken_back, "eth_getTransactionByHash",
         [&](const json::Value&) { return json::Value{{"hash", other}}; }},
        {"another block than the one its record holds", PaymentState::included, "eth_getBlockByNumber",
         [&](const json::Value&) { return json::Value{{"number", "0x6"}, {"hash", block_hash(6)}}; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::FakeNode node;
        node.answer_result("eth_blockNumber", "0x10");
        node.answer_result("eth_getTransactionReceipt", nullptr);
        node.answer_result("eth_getTransactionByHash", nullptr);
        node.answer_result("eth_getTransactionCount", "0x5");
        node.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& r) {
            const auto n = from_quantity(params_of(r)[0].get<std::string>());
            const std::uint64_t number = n ? to_u64(*n).value_or(0) : 0;
            return testing::FakeReply::with_result(r, json::Value{{"number", to_quantity(from_u64(number).bytes)},
                                                                  {"hash", block_hash(number)}});
        });
        node.handle(row.method, [&](const testing::FakeRequest& r) {
            return testing::FakeReply::with_result(r, row.hostile(params_of(r)));
        });
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.watch = WatchFile{true, kFrom, 0};
        state.endpoint_url = node.url();
        state.node_ok = true;
        Sent sent = followed(row.state, row.state == PaymentState::included ? 5 : 0,
                             row.state == PaymentState::included ? block_hash(5) : std::string());
        sent.sent_unix = unix_now();
        if (row.state == PaymentState::taken_back) {
            sent.refused_unix = unix_now();
            state.taken_back[sent.hash] = sent;
        } else {
            state.history.push_back(sent);
        }
        follow_payments(state);
        const std::vector<testing::FakeRequest> asked = node.requests();
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](const testing::FakeRequest& r) { return r.method == row.method; }));
        const std::size_t i = state.history.find(sent.hash);
        const auto back = state.taken_back.find(sent.hash);
        ASSERT_NE(i == History::npos, back == state.taken_back.end());
        const Sent& now = i != History::npos ? state.history[i] : back->second;
        EXPECT_EQ(payment_state_name(now.state), payment_state_name(sent.state));
        EXPECT_EQ(now.block, sent.block);
        EXPECT_EQ(now.revision, sent.revision);
        EXPECT_EQ(back != state.taken_back.end(), row.state == PaymentState::taken_back);
    }
}

// With 70 payments followed, a pass reads 64, the longest unread first: each is read at least
// every second pass.
TEST(PaymentFollow, EveryFollowedPaymentIsRead) {
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x10");
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.handle("eth_getTransactionByHash", [](const testing::FakeRequest& r) {
        return testing::FakeReply::with_result(r, json::Value{{"hash", params_of(r)[0]}});
    });
    node.answer_result("eth_getTransactionCount", "0x0");
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.watch = WatchFile{true, kFrom, 0};  // the wallet in use sent the payments
    state.endpoint_url = node.url();
    state.node_ok = true;
    for (int i = 0; i < 70; ++i) {
        Sent s = open_payment(static_cast<std::uint64_t>(i));
        char digits[65];
        std::snprintf(digits, sizeof digits, "%064x", i + 1);
        s.hash = "0x" + std::string(digits);
        state.history.push_back(s);
    }
    std::map<std::string, std::vector<int>> passes;  // the passes that read each hash
    std::size_t seen = 0;
    for (int pass = 1; pass <= 5; ++pass) {
        follow_payments(state);
        const auto requests = node.requests();
        std::size_t read = 0;
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].method != "eth_getTransactionReceipt") continue;
            auto body = json::parse(requests[i].body);
            ASSERT_TRUE(body);
            passes[(*body)["params"][0].get<std::string>()].push_back(pass);
            ++read;
        }
        seen = requests.size();
        EXPECT_EQ(read, 64u) << pass;
    }
    ASSERT_EQ(passes.size(), 70u);
    for (const auto& [hash, read_in] : passes) {
        int last = 0;
        for (int pass : read_in) {
            EXPECT_LE(pass - last, 2) << hash;
            last = pass;
        }
        EXPECT_GE(last, 4) << hash;
    }
}

// Payments at rest are looked up in the follow's batch every 10 minutes, for 7 days after they came
// to rest: a dropped one from its drop (one dropped 8 days ago never), one taken back past its turn
// from then; one taken back whose turn is not yet gone at every pass, for 7 days after it was sent.
// Then one taken back is forgotten, and history.json no longer holds it. The follow's clock is
// moved on; the node knows none of them.
TEST(PaymentFollow, PaymentsAtRestAreLookedUpEveryTenMinutesForSevenDays) {
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x40");
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.answer_result("eth_getTransactionByHash", nullptr);
    node.answer_result("eth_getTransactionCount", "0x9");
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.watch = WatchFile{true, kFrom, 0};  // the wallet in use sent the payments
    state.endpoint_url = node.url();
    state.node_ok = true;
    const std::uint64_t t = unix_now();
    std::uint64_t now = t;
    state.follow_clock = [&now] { return now; };
    const auto named = [t](char mark, PaymentState st, std::uint64_t rested) {
        Sent s = open_payment(3);
        s.hash = "0x" + std::string(64, mark);
        s.state = st;
        s.block = st == PaymentState::open ? 0 : 20;
        s.sent_unix = t - 60;
        s.dropped_unix = rested;
        if (st == PaymentState::dropped) s.raw.clear();
        return s;
    };
    const std::uint64_t kDay = 86400;
    state.history.push_back(named('d', PaymentState::dropped, t));
    state.history.push_back(named('e', PaymentState::dropped, t - 8 * kDay));
    for (const Sent& back : {named('b', PaymentState::taken_back, t), named('c', PaymentState::taken_back, 0)})
        state.taken_back[back.hash] = back;
    const struct {
        std::uint64_t at;  // seconds after the payments came to rest
        std::string read;  // the marks of the hashes read
    } passes[] = {{0, "bcd"}, {5, "c"}, {599 - 60, "c"}, {600, "bcd"}, {605, "c"},
                  {7 * kDay - 61, "bcd"}, {7 * kDay - 60, ""}, {7 * kDay, ""}};
    std::size_t seen = 0;
    for (const auto& pass : passes) {
        now = t + pass.at;
        follow_payments(state);
        std::string read;
        const auto requests = node.requests();
        for (std::size_t i = seen; i < requests.size(); ++i) {
            if (requests[i].method != "eth_getTransactionReceipt") continue;
            read += json::parse(requests[i].body).value()["params"][0].get<std::string>()[2];
        }
        seen = requests.size();
        std::sort(read.begin(), read.end());
        EXPECT_EQ(read, pass.read) << pass.at;
    }
    EXPECT_TRUE(state.taken_back.empty());
    std::vector<Sent> back;
    EXPECT_EQ(read_history(dir.path(), nullptr, &back).size(), 2u);
    EXPECT_TRUE(back.empty());
    // The dropped ones stay dropped, rows of the history.
    ASSERT_EQ(state.history.size(), 2u);
    EXPECT_EQ(state.history[0].state, PaymentState::dropped);
    EXPECT_EQ(state.history[1].state, PaymentState::dropped);
}

// Behind a load balancer whose read replica lags its node in state, in its index of transactions
// (by up to 8 blocks), or both, with an empty pool, on a chain finalizing 64 blocks behind its head
// or as close as 0 to 2, a payment the node mined is never said dropped, nor its turn taken,
// however the requests fall: each read of it is one batch, so its receipt, its transaction, its
// sender's count and the head all come from one backend, and a replica that counts the sender past
// the payment's nonce before it indexes the payment makes it passed at most (its words say its turn
// passed and the wallet keeps looking), never dropped before reads that could have seen it agree,
// however soon the chain finalizes the block its turn passed at. Once a read finds its receipt,
// the record says included.
class FollowBehindABalancer : public testing::DevNodeSuite {};

TEST_F(FollowBehindABalancer, AMinedPaymentIsNeverDroppedByALaggingReplica) {
    using testing::Backend;
    using testing::LoadBalancer;
    const LoadBalancer::Route nonce_to_node = [](const testing::Routed& r) {
        // Asked apart, the receipt and the transaction would come from the replica and the nonce,
        // already past the payment, from the node.
        const bool nonce = std::find(r.methods.begin(), r.methods.end(), "eth_getTransactionCount") != r.methods.end();
        return nonce ? Backend::node : Backend::replica;
    };
    const LoadBalancer::Route all_to_replica = [](const testing::Routed&) { return Backend::replica; };
    const LoadBalancer::Route three_in_five = [](const testing::Routed& r) {
        return r.number % 5 < 3 ? Backend::replica : Backend::node;
    };
    struct Case {
        std::string name;
        testing::ReplicaView view;
        LoadBalancer::Route route;
        bool turn_passed_seen;  // the replica alone answers: the payment's turn passes before it is found
        // How far under the head each backend's finalized block stands; none: the node's own (64).
        std::optional<std::uint64_t> finalized = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"3 blocks behind in state, every other request", {3, 0, 0}, LoadBalancer::every_other(), false},
        {"3 blocks behind in state, every read of a nonce", {3, 0, 0}, LoadBalancer::holding("eth_getTransactionCount"),
         false},
        {"3 blocks behind in state, the nonce asked of the node", {3, 0, 0}, nonce_to_node, false},
        {"its index 3 blocks behind its state, every other request", {0, 0, 3}, LoadBalancer::every_other(), false},
        {"its index 3 blocks behind its state, every request", {0, 0, 3}, all_to_replica, true},
        {"2 blocks behind in state and its index 8 more, 3 requests in 5", {2, 0, 8}, three_in_five, false},
        // A chain whose blocks are final within seconds: the turn seen passed is soon at or below
        // the finalized block, and only the reads' own bounds keep the payment from a final drop.
        {"finalized at the head, no lag", {0, 0, 0}, all_to_replica, false, 0},
        {"finalized at the head, its index 8 blocks behind, every request", {0, 0, 8}, all_to_replica, true, 0},
        {"finalized 1 behind, its index 6 blocks behind, every request", {0, 0, 6}, all_to_replica, true, 1},
        {"finalized 2 behind, its index 3 blocks behind, every request", {0, 0, 3}, all_to_replica, true, 2},
        {"finalized 2 behind, its index 8 blocks behind, every request", {0, 0, 8}, all_to_replica, true, 2},
        {"finalized 1 behind, its index 8 blocks behind, every other request", {0, 0, 8}, LoadBalancer::every_other(),
         false, 1},
        {"finalized at the head, 2 behind in state and its index 8 more, 3 requests in 5", {2, 0, 8}, three_in_five,
         false, 0},
    };
    const Address dev = parse_address(testing::dev_address).value();
    const Address to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
    rpc::RpcClient node_client(node_->url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoadBalancer balancer(node_->port());
        balancer.show(c.view);
        balancer.finalize_behind(c.finalized);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.watch = WatchFile{true, dev, 0};  // the wallet in use sent the payments
        state.settings.rpc = balancer.url();
        state.settings.rpc_named = true;
        state.endpoint_url = balancer.url();
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;

        // A payment of the wallet's own, on the node and in a block.
        const std::uint64_t nonce = rpc::get_transaction_count(node_client, dev).value();
        const auto fees = rpc::quote_fees(node_client).value();
        const Eip1559Tx tx{testing::dev_chain_id, nonce, fees.max_priority_fee, fees.max_fee, 21000, to, from_u64(1000), {}};
        const auto sig = *sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx)));
        const Bytes raw = encode_signed_tx(tx, sig);
        const std::string hash = hex_encode(keccak256(raw));
        node_->call("eth_sendRawTransaction", json::Value::array({hex_encode(raw)}));
        ASSERT_FALSE(node_->receipt_once_mined(hash).is_null());
        Sent record{hash, to, from_u64(1000), unix_now(), {"Send"}, testing::dev_chain_id, state.genesis, dev, nonce,
                    PaymentState::open, 0, hex_encode(raw), {}, 0};
        balancer.route(c.route);
        state.history.push_back(record);
        // A block every 30 s on the follow's clock: the reads' time bounds are met from the fifth.
        std::uint64_t clock_ahead = 0;
        state.follow_clock = [&clock_ahead] { return unix_now() + clock_ahead; };

        // Heads a block apart, until a read finds its receipt.
        bool turn_passed = false;
        for (int round = 0; round < 24 && state.history.back().state != PaymentState::included; ++round) {
            clock_ahead += 30;
            follow_payments(state);
            auto tracked = track_transaction(state, hash);
            ASSERT_TRUE(tracked) << format_error(tracked.error());
            EXPECT_NE((*tracked)["state"]["state"], "dropped") << round;
            EXPECT_FALSE(tracked->contains("turn_taken")) << round;
            EXPECT_NE(state.history.back().state, PaymentState::dropped) << round;
            turn_passed = turn_passed || tracked->contains("turn_passed");
            node_->call("anvil_mine", json::Value::array({"0x1"}));
        }
        EXPECT_EQ(state.history.back().state, PaymentState::included);
        EXPECT_EQ(turn_passed, c.turn_passed_seen);
        // Its bytes are kept until its block is final on the node (64 blocks on, here).
        if (!c.finalized) {
            EXPECT_FALSE(state.history.back().raw.empty());
        }
        // No read of the payment was pieced together from two backends. (The history scan of the
        // wallet reads receipts of its own, without the transactions.)
        for (const testing::Routed& r : balancer.routed()) {
            const auto asks = [&](const char* method) { return std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end(); };
            const bool reads_it = asks("eth_getTransactionReceipt") && asks("eth_getTransactionByHash");
            if (!reads_it) continue;
            EXPECT_TRUE(r.batch);
            EXPECT_NE(std::find(r.methods.begin(), r.methods.end(), "eth_blockNumber"), r.methods.end());
        }
    }
}

// A payment in a block that a reorganisation replaced, seen three blocks later: the refresh
// records the reorganisation (the newest kept head is checked at its height however far the head
// moved), the record goes back to open and is sent again from its bytes, and it is mined again.
class FollowThroughAReorganisation : public testing::DevNodeSuite {};

TEST_F(FollowThroughAReorganisation, AnIncludedPaymentWhoseBlockIsReplacedIsMinedAgain) {
    const Address dev = parse_address(testing::dev_address).value();
    const Address to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
    rpc::RpcClient client(node_->url());
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.watch = WatchFile{true, dev, 0};  // the wallet in use sent the payments
    state.settings.rpc = node_->url();
    state.settings.rpc_named = true;
    state.endpoint_url = node_->url();
    state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
    refresh_chain(state);
    ASSERT_TRUE(state.node_ok) << state.node_error;

    const std::uint64_t nonce = rpc::get_transaction_count(client, dev).value();
    const auto fees = rpc::quote_fees(client).value();
    const Eip1559Tx tx{testing::dev_chain_id, nonce, fees.max_priority_fee, fees.max_fee, 21000, to,
                       from_u64(1000), {}};
    const auto sig = *sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx)));
    const Bytes raw = encode_signed_tx(tx, sig);
    const std::string hash = hex_encode(keccak256(raw));
    node_->call("eth_sendRawTransaction", json::Value::array({hex_encode(raw)}));
    ASSERT_FALSE(node_->receipt_once_mined(hash).is_null());
    state.history.push_back(Sent{hash, to, from_u64(1000), unix_now(), {"Send"}, testing::dev_chain_id, state.genesis,
                                dev, nonce, PaymentState::open, 0, hex_encode(raw), {}});
    refresh_chain(state);
    ASSERT_EQ(state.history.back().state, PaymentState::included);
    const std::uint64_t first_block = state.history.back().block;
    const std::string first_hash = state.history.back().block_hash;
    ASSERT_FALSE(first_hash.empty());

    // Its block and the one above replaced by empty ones, then three more: the head moved by three.
    node_->call("anvil_mine", json::Value::array({"0x1"}));
    refresh_chain(state);
    ASSERT_TRUE(state.reorgs.empty());
    node_->call("anvil_reorg", json::Value::array({2, json::Value::array()}));
    node_->call("anvil_mine", json::Value::array({"0x3"}));
    refresh_chain(state);
    send_queued_again(state);
    ASSERT_EQ(state.reorgs.size(), 1u);
    EXPECT_GE(state.reorgs.back().depth, 3u);
    // Taken back from its replaced block; never said sent again unless it was.
    EXPECT_NE(state.history.back().block_hash, first_hash);
    EXPECT_TRUE(testing::eventually([&] {
        follow_payments(state);
        send_queued_again(state);
        return state.history.back().state == PaymentState::included && !state.history.back().block_hash.empty() &&
               state.history.back().block_hash != first_hash;
    }));
    EXPECT_FALSE(state.history.back().raw.empty());  // kept until its block is final
    const json::Value receipt = node_->receipt_once_mined(hash);
    ASSERT_FALSE(receipt.is_null());
    EXPECT_NE(receipt["blockHash"], first_hash);
    EXPECT_GE(state.history.back().block, first_block);
}

// A payment's record is read, its bytes kept, until it is final on the node: at or below a
// finalized block that moved on (the development node answers one 64 blocks behind its head), else
// as deep as its settlement band asks, at least 64 blocks. Behind a node without the tag (a proxy
// that answers it with an error) a payment of the 480-block band stays followed past 64 blocks.
class FollowToTheEnd : public testing::DevNodeSuite {};

TEST_F(FollowToTheEnd, ARecordIsFinalAtAFinalizedBlockOrDeepEnough) {
    const Address dev = parse_address(testing::dev_address).value();
    const Address to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
    const U256 orv = from_u64(1'000'000'000'000'000'000);
    const U256 large = *checked_mul(from_u64(150'000), orv);  // past the 120-block band
    node_->call("anvil_setBalance", json::Value::array({std::string(testing::dev_address), "0x" + std::string(30, 'f')}));
    testing::FakeNode no_tag;
    no_tag.pass_on(node_->port());
    no_tag.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& r) {
        const json::Value body = json::parse(r.body).value();
        if (body["params"][0] == "finalized")
            return testing::FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", "unknown block"}});
        return no_tag.passed_on(r);
    });
    struct Case {
        std::string name;
        std::string url;
        U256 value;
        std::uint64_t final_at;  // blocks above its own
    };
    const std::vector<Case> cases = {
        {"the node's finalized block, a payment of the 480-block band", node_->url(), large, 64},
        {"no finalized block, a small payment", no_tag.url(), orv, 64},
        {"no finalized block, a payment of the 480-block band", no_tag.url(), large, 480},
    };
    rpc::RpcClient client(node_->url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.watch = WatchFile{true, dev, 0};  // the wallet in use sent the payments
        state.settings.rpc = c.url;
        state.settings.rpc_named = true;
        state.endpoint_url = c.url;
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;

        const std::uint64_t nonce = rpc::get_transaction_count(client, dev).value();
        const auto fees = rpc::quote_fees(client).value();
        const Eip1559Tx tx{testing::dev_chain_id, nonce, fees.max_priority_fee, fees.max_fee, 21000, to, c.value, {}};
        const auto sig = *sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx)));
        const Bytes raw = encode_signed_tx(tx, sig);
        const std::string hash = hex_encode(keccak256(raw));
        node_->call("eth_sendRawTransaction", json::Value::array({hex_encode(raw)}));
        ASSERT_FALSE(node_->receipt_once_mined(hash).is_null());
        state.history.push_back(Sent{hash, to, c.value, unix_now(), {"Send"}, testing::dev_chain_id, state.genesis, dev,
                                    nonce, PaymentState::open, 0, hex_encode(raw), {}, 0});
        follow_payments(state);
        ASSERT_EQ(state.history.back().state, PaymentState::included);
        const std::uint64_t block = state.history.back().block;
        auto mine_to = [&](std::uint64_t height) {
            const std::uint64_t head = rpc::get_block_number(client).value();
            if (height > head) node_->call("anvil_mine", json::Value::array({to_quantity(from_u64(height - head).bytes)}));
            follow_payments(state);
        };
        mine_to(block + c.final_at - 1);
        EXPECT_FALSE(state.history.back().raw.empty()) << "final one block early";
        EXPECT_TRUE(state.payment_follow.contains(hash));
        mine_to(block + c.final_at);
        EXPECT_TRUE(state.history.back().raw.empty()) << "not final";
        EXPECT_EQ(state.history.back().state, PaymentState::included);
        EXPECT_FALSE(state.payment_follow.contains(hash));
    }
}

// Only the wallet in use has its payments sent again, on the page's own roads. Wallet A's two
// payments wait while the node's pool is full; A is removed and B brought in: nothing of A's goes
// to the node while B is in use, and A's records and bytes stay on disk. Meanwhile the first is
// mined by another road; when A comes back the first shows in its block and the second is sent
// again and mined.
class FollowTheWalletInUse : public testing::DevNodeSuite {};

TEST_F(FollowTheWalletInUse, AWalletsPaymentsAreSentAgainOnlyWhileItIsInUse) {
    constexpr const char* kPassword = "correct horse battery";
    constexpr const char* kOtherKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
    const testing::DevNode node;  // of its own: the development account's nonces are this test's
    std::atomic<bool> pool_full{true};
    testing::FakeNode proxy;
    proxy.pass_on(node.port());
    proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& r) {
        if (pool_full) return testing::FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", "txpool is full"}});
        return proxy.passed_on(r);
    });
    // The raw bytes each broadcast carried, and how many refreshes the node saw (each asks its chain).
    const auto broadcasts = [&] {
        std::vector<std::string> raws;
        for (const auto& r : proxy.requests())
            if (r.method == "eth_sendRawTransaction") raws.push_back(json::parse(r.body).value()["params"][0]);
        return raws;
    };
    const auto sent_of = [&](const std::string& hash) {
        std::size_t n = 0;
        for (const std::string& raw : broadcasts()) n += hex_encode(keccak256(hex_decode(raw).value())) == hash;
        return n;
    };
    const auto refreshes = [&] {
        std::size_t n = 0;
        for (const auto& r : proxy.requests()) n += r.method == "eth_chainId";
        return n;
    };

    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = proxy.url();
    auto engine = testing::EngineProcess::started(launch);
    const auto post = [&](const std::string& path, const json::Value& body) {
        const auto a = engine.page("POST", path, body.dump());
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return json::parse(a.body).value_or(json::Value());
    };
    const auto bring = [&](const std::string& key) {
        post("api/import", json::Value{{"mode", "key"}, {"data", key}, {"password", kPassword}});
        post("api/unlock", json::Value{{"password", kPassword}});
    };
    const auto row_state = [&](const std::string& hash) {
        const json::Value s = json::parse(engine.page("GET", "api/state").body).value_or(json::Value());
        for (const json::Value& row : s["history"])
            if (row["hash"] == hash) return row["state"].get<std::string>();
        return std::string("(no row)");
    };
    const auto pay = [&](const char* amount) {
        const json::Value q = post("api/send/quote", json::Value{{"to", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"},
                                                                 {"amount", amount}});
        const json::Value sent = post("api/send", json::Value{{"quote_id", q["quote_id"]}});
        EXPECT_EQ(sent["confirmed"], false);
        return sent.value("hash", std::string());
    };

    bring(std::string(testing::dev_key_hex));
    const std::string first = pay("0.01"), second = pay("0.02");
    ASSERT_EQ(first.size(), 66u);
    ASSERT_EQ(second.size(), 66u);
    // While A is in use the follow sends both again.
    ASSERT_TRUE(testing::eventually([&] { return sent_of(first) >= 2 && sent_of(second) >= 2; })) << engine.stderr_text();
    std::string first_raw;
    for (const std::string& raw : broadcasts())
        if (hex_encode(keccak256(hex_decode(raw).value())) == first) first_raw = raw;

    post("api/remove", json::Value{{"password", kPassword}});
    bring(kOtherKey);
    // A sending again already under way ends within the next refresh; from then on, three more.
    std::size_t seen = refreshes();
    ASSERT_TRUE(testing::eventually([&] { return refreshes() >= seen + 2; })) << engine.stderr_text();
    const std::vector<std::size_t> before = {sent_of(first), sent_of(second)};
    seen = refreshes();
    ASSERT_TRUE(testing::eventually([&] { return refreshes() >= seen + 3; })) << engine.stderr_text();
    EXPECT_EQ((std::vector<std::size_t>{sent_of(first), sent_of(second)}), before) << "sent while another wallet is in use";
    std::vector<Sent> kept = read_history(dir.path());
    ASSERT_EQ(kept.size(), 2u);
    for (const Sent& s : kept) {
        EXPECT_EQ(s.state, PaymentState::open) << s.hash;
        EXPECT_FALSE(s.raw.empty()) << s.hash;
    }

    // Mined meanwhile by another road; the pool has room again; A comes back.
    node.call("eth_sendRawTransaction", json::Value::array({first_raw}));
    ASSERT_FALSE(node.receipt_once_mined(first).is_null());
    pool_full = false;
    post("api/remove", json::Value{{"password", kPassword}});
    const std::size_t first_sent = sent_of(first);
    bring(std::string(testing::dev_key_hex));
    ASSERT_TRUE(testing::eventually([&] { return row_state(first) == "included" && row_state(second) == "included"; }))
        << row_state(first) << " " << row_state(second) << "\n" << engine.stderr_text();
    EXPECT_EQ(sent_of(first), first_sent) << "a payment in its block is not sent again";
    EXPECT_FALSE(node.receipt_once_mined(second).is_null());
}

// What the follow decided of a payment outlives a restart of the engine program: the nonce a
// payment the node does not take lent, a payment taken back, a payment dropped. Each starts the
// real engine on the development node through a proxy of ours that refuses chosen broadcasts.
class FollowAcrossARestart : public testing::DevNodeSuite {
protected:
    static constexpr const char* kPassword = "correct horse battery";
    static constexpr const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

    void SetUp() override {
        DevNodeSuite::SetUp();
        testing::unset_env("ORVANE_WALLET_RPC");
        proxy_.pass_on(node_->port());
        proxy_.handle("eth_sendRawTransaction", [this](const testing::FakeRequest& r) {
            const std::string raw = json::parse(r.body).value()["params"][0];
            std::lock_guard lock(mutex_);
            if (refuse_next_ && refused_raw_.empty()) refused_raw_ = raw;
            if (raw != refused_raw_) return proxy_.passed_on(r);
            ++refusals_;
            return testing::FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", refusal_}});
        });
        launch_.data_dir = dir_.path();
        launch_.rpc = proxy_.url();
    }
    // The follow moved every payment by the table of moves: the engine said of none that it lacked one.
    void TearDown() override {
        if (engine_) {
            EXPECT_EQ(engine_->stderr_text().find("engine: payment"), std::string::npos) << engine_->stderr_text();
        }
        DevNodeSuite::TearDown();
    }

    // The next payment's bytes are refused in these words, whenever they come.
    void refuse_next(std::string words) {
        std::lock_guard lock(mutex_);
        refuse_next_ = true;
        refusal_ = std::move(words);
    }
    std::size_t refusals() {
        std::lock_guard lock(mutex_);
        return refusals_;
    }
    std::string refused_raw() {
        std::lock_guard lock(mutex_);
        return refused_raw_;
    }

    void start() { engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch_)); }
    void restart() {
        engine_->close_stdin();
        EXPECT_EQ(engine_->wait(), 0) << engine_->stderr_text();
        start();
    }
    json::Value post(const std::string& path, const json::Value& body, int status = 200) {
        const auto a = engine_->page("POST", path, body.dump());
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        return json::parse(a.body).value_or(json::Value());
    }
    void bring_dev_key() {
        post("api/import", json::Value{{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
        post("api/unlock", json::Value{{"password", kPassword}});
    }
    json::Value quote(const char* amount) {
        return post("api/send/quote", json::Value{{"to", kRecipient}, {"amount", amount}});
    }
    // The page's row of the wallet's own record of the payment; empty when there is none.
    json::Value row(const std::string& hash) {
        const json::Value state = json::parse(engine_->page("GET", "api/state").body).value_or(json::Value::object());
        for (const json::Value& r : state.value("history", json::Value::array()))
            if (r["hash"] == hash && r["from_scan"] == false) return r;
        return json::Value::object();
    }
    static std::string first_words(const json::Value& row, std::size_t count) {
        return row.empty() ? "(no row)" : row["sentences"][0].get<std::string>().substr(0, count);
    }
    std::uint64_t dev_count() {
        rpc::RpcClient client(node_->url());
        return rpc::get_transaction_count(client, parse_address(testing::dev_address).value()).value();
    }

    testing::TempDir dir_;
    testing::FakeNode proxy_;
    testing::EngineLaunch launch_;
    std::unique_ptr<testing::EngineProcess> engine_;

private:
    std::mutex mutex_;
    bool refuse_next_ = false;
    std::string refusal_;
    std::string refused_raw_;
    std::size_t refusals_ = 0;
};

// A payment the node never takes (in words the wallet does not know) lends its nonce after three
// new blocks; the engine is closed and started again, and the next payment still takes that nonce
// (its record says "lent": true) and is mined, where it would otherwise take the next one and wait
// behind the stranded payment for good.
TEST_F(FollowAcrossARestart, ALentNonceStaysLent) {
    using namespace std::chrono_literals;
    start();
    bring_dev_key();
    const std::uint64_t turn = dev_count();
    refuse_next("unknown transaction type");
    const json::Value q = quote("0.01");
    ASSERT_EQ(q["nonce"], turn);
    const std::string stranded = post("api/send", json::Value{{"quote_id", q["quote_id"]}}).value("hash", "");
    ASSERT_EQ(stranded.size(), 66u);
    // A block after each sending again, until the node's not taking it is told.
    std::size_t mined_after = 0;
    const bool lent = testing::eventually(
        [&] {
            if (refusals() > mined_after) {
                mined_after = refusals();
                node_->call("anvil_mine", json::Value::array({1}));
            }
            return json::parse(engine_->page("GET", "api/tx/" + stranded).body).value_or(json::Value()).contains("not_taken");
        },
        120s);
    ASSERT_TRUE(lent) << engine_->stderr_text();
    ASSERT_EQ(quote("0.02")["nonce"], turn);
    // Its record is on disk once the refresher folded its change in.
    EXPECT_TRUE(testing::eventually([&] {
        const std::vector<Sent> kept = read_history(dir_.path());
        return kept.size() == 1 && kept[0].lent;
    }));

    restart();
    post("api/unlock", json::Value{{"password", kPassword}});
    const json::Value next = quote("0.02");
    EXPECT_EQ(next["nonce"], turn);
    const std::string hash = post("api/send", json::Value{{"quote_id", next["quote_id"]}}).value("hash", "");
    ASSERT_EQ(hash.size(), 66u);
    EXPECT_TRUE(testing::eventually([&] { return dev_count() == turn + 1; }, 30s));
    EXPECT_FALSE(node_->receipt_once_mined(hash).is_null());
}

// A payment taken back (the node refused it for itself and did not show it) is kept in history.json
// with its mark, its bytes in their file. The engine is closed; its bytes reach the node meanwhile
// and are mined; at the next start the follow looks for it, finds it in its block, and its record
// comes back: its row says it was sent.
TEST_F(FollowAcrossARestart, ATakenBackPaymentIsLookedForAfterARestart) {
    using namespace std::chrono_literals;
    start();
    bring_dev_key();
    refuse_next("insufficient funds for gas * price + value: balance 0, tx cost 21");
    const json::Value q = quote("0.03");
    const json::Value refused = post("api/send", json::Value{{"quote_id", q["quote_id"]}}, 400);
    EXPECT_TRUE(refused.value("error", "").starts_with("node: eth_sendRawTransaction: insufficient funds")) << refused;
    const std::string raw = refused_raw();
    ASSERT_FALSE(raw.empty());
    const std::string hash = hex_encode(keccak256(hex_decode(raw).value()));
    // Its row says it was not sent, while the wallet watches for it.
    EXPECT_TRUE(testing::eventually([&] { return row(hash).value("state", "") == "taken_back"; })) << row(hash);
    EXPECT_EQ(first_words(row(hash), 10), "Not sent: ");
    // On disk with its mark and its bytes (history.json takes the journal in at the next refresh).
    const auto history_text = [&] {
        return std::filesystem::exists(dir_ / "history.json") ? testing::read_file(dir_ / "history.json") : std::string();
    };
    EXPECT_TRUE(testing::eventually([&] { return history_text().find(R"("taken_back": true)") != std::string::npos; }))
        << history_text();
    engine_->close_stdin();
    EXPECT_EQ(engine_->wait(), 0) << engine_->stderr_text();
    const std::filesystem::path bytes = signed_bytes_path(dir_.path(), hash);
    EXPECT_EQ(std::filesystem::exists(bytes) ? testing::read_file(bytes) : "(no file)", raw);

    node_->call("eth_sendRawTransaction", json::Value::array({raw}));
    ASSERT_FALSE(node_->receipt_once_mined(hash).is_null());
    start();
    json::Value shown;
    EXPECT_TRUE(testing::eventually([&] { return (shown = row(hash)).value("state", "") == "included"; }, 60s))
        << shown << engine_->stderr_text();
    EXPECT_EQ(first_words(shown, 5), "Sent ");
}

// Payments the wallet dropped while they were in a block all along (a backend whose index lagged
// its blocks, as an earlier build could be misled): at the next start the follow looks them up;
// one dropped within 7 days is found in its block, and its row says sent; one dropped 8 days ago is
// looked up no more and still says not sent.
TEST_F(FollowAcrossARestart, ADroppedPaymentFoundInABlockIsIncluded) {
    using namespace std::chrono_literals;
    rpc::RpcClient client(node_->url());
    const std::string genesis = rpc::get_genesis_hash(client).value();
    const Address dev = parse_address(testing::dev_address).value();
    const auto dropped = [&](std::uint64_t days_ago, const char* amount, const char* wei) {
        const json::Value receipt = node_->send_from_dev(json::Value{{"to", kRecipient}, {"value", wei}});
        const std::string hash = receipt["transactionHash"];
        const json::Value tx = node_->call("eth_getTransactionByHash", json::Value::array({hash}));
        Sent s;
        s.hash = hash;
        s.to = parse_address(kRecipient).value();
        s.value = from_quantity(wei).value();
        s.sent_unix = unix_now() - days_ago * 86400 - 600;
        s.sentences = {std::string("You send ") + amount + " ORV to 0x7099…79C8"};
        s.chain_id = testing::dev_chain_id;
        s.genesis = genesis;
        s.from = dev;
        s.nonce = to_u64(from_quantity(tx["nonce"].get<std::string>()).value()).value();
        s.state = PaymentState::dropped;
        s.block = to_u64(from_quantity(receipt["blockNumber"].get<std::string>()).value()).value();
        s.dropped_unix = unix_now() - days_ago * 86400;
        return s;
    };
    const Sent recent = dropped(1, "0.04", "0x8e1bc9bf040000");
    const Sent old = dropped(8, "0.05", "0xb1a2bc2ec50000");
    ASSERT_TRUE(save_history(dir_.path(), {old, recent}).has_value());
    ASSERT_TRUE(save_watch_file(dir_.path(), WatchFile{true, dev, 1}));
    start();
    json::Value shown;
    EXPECT_TRUE(testing::eventually([&] { return (shown = row(recent.hash)).value("state", "") == "included"; }, 60s))
        << shown << engine_->stderr_text();
    EXPECT_EQ(first_words(shown, 20), "Sent 0.04 ORV to 0x7");
    const json::Value still = row(old.hash);
    EXPECT_EQ(still.value("state", ""), "dropped") << still;
    EXPECT_EQ(first_words(still, 24), "Not sent: 0.05 ORV to 0x");
}

// A payment on its way when the engine was killed, and history.json or the recent heads' file
// damaged while it was down: cut short, one byte changed, one digit of the payment's hash changed,
// and cut with its previous version gone too. The node meanwhile lost the payment from its pool. At
// the next start the payment is followed with its own words and sent again and mined; a file that
// does not read is named on the page.
TEST_F(FollowAcrossARestart, ADamagedHistoryLosesNoPaymentOnItsWay) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    const auto cut = [](std::string& text, const std::string&) { text.resize(text.size() / 2); };
    const auto byte_changed = [](std::string& text, const std::string&) { text[text.find(':')] = ';'; };
    const auto digit_changed = [](std::string& text, const std::string& hash) {
        const std::size_t at = text.find(hash.substr(2)) + 10;
        text[at] = text[at] == 'a' ? 'b' : 'a';
    };
    const struct {
        const char* name;
        const char* file;
        std::function<void(std::string&, const std::string&)> damage;
        bool prev_gone;
        const char* named;  // the file save_failure names; empty: none
    } cases[] = {
        {"history.json cut", "history.json", cut, false, "history.json"},
        {"history.json, one byte changed", "history.json", byte_changed, false, "history.json"},
        {"history.json, one hash digit changed", "history.json", digit_changed, false, ""},
        {"history.json cut, its previous version gone", "history.json", cut, true, "history.json"},
        {"history-heads.json cut", "history-heads.json", cut, false, "history-heads.json"},
        {"history-heads.json, one byte changed", "history-heads.json", byte_changed, false, "history-heads.json"},
        {"history-heads.json, one hash digit changed", "history-heads.json", digit_changed, false, ""},
    };
    // The node keeps what it is sent in its pool until told to mine.
    struct Automine {
        const testing::DevNode& node;
        ~Automine() { node.call("evm_setAutomine", json::Value::array({true})); }
    } automine{*node_};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        launch_.data_dir = dir.path();
        start();
        bring_dev_key();
        node_->call("evm_setAutomine", json::Value::array({false}));
        const json::Value q = quote("0.01");
        const std::string hash = post("api/send", json::Value{{"quote_id", q["quote_id"]}}).value("hash", "");
        ASSERT_EQ(hash.size(), 66u);
        const fs::path file = dir / c.file;
        const fs::path journal = dir / "history.journal";
        // history.json holds it and the journal no longer does; the heads' file is written.
        // history.json is briefly absent while the engine moves it aside as the previous version
        // and renames the new one into place: a read then counts as not yet.
        const auto holds_hash = [&] {
            try {
                return testing::read_file(dir / "history.json").find(hash) != std::string::npos;
            } catch (const std::exception&) {
                return false;
            }
        };
        const auto on_disk = [&] {
            std::error_code ec;
            return fs::exists(dir / "history-heads.json") && holds_hash() &&
                   (!fs::exists(journal, ec) || fs::file_size(journal, ec) == 0);
        };
        ASSERT_TRUE(testing::eventually(on_disk, 60s)) << engine_->stderr_text();
        const std::vector<std::string> words = read_history(dir.path()).at(0).sentences;
        engine_->kill();

        std::string text = testing::read_file(file);
        const std::string hash_in_heads = c.file == std::string("history-heads.json")
                                              ? json::parse(text).value()["heads"][0]["hash"].get<std::string>()
                                              : hash;
        c.damage(text, hash_in_heads);
        testing::write_file(file, text);
        if (c.prev_gone) fs::remove(dir / "history.prev.json");
        node_->call("anvil_dropTransaction", json::Value::array({hash}));
        node_->call("evm_setAutomine", json::Value::array({true}));

        start();
        const json::Value state = json::parse(engine_->page("GET", "api/state").body).value();
        const json::Value& failure = state["save_failure"];
        if (*c.named == '\0') {
            EXPECT_TRUE(failure.is_null()) << failure.dump();
        } else if (!failure.is_object()) {
            ADD_FAILURE() << "no save failure names " << c.named;
        } else {
            EXPECT_EQ(failure["file"], c.named) << failure.dump();
            EXPECT_NE(failure["note"].get<std::string>().find(std::string("kept as ") + c.named + ".unreadable-"),
                      std::string::npos) << failure.dump();
        }
        json::Value shown;
        EXPECT_TRUE(testing::eventually([&] { return (shown = row(hash)).value("state", "") == "included"; }, 60s))
            << shown << engine_->stderr_text();
        EXPECT_FALSE(node_->receipt_once_mined(hash).is_null());
        std::vector<Sent> kept = read_history(dir.path());
        std::string kept_text;
        for (const Sent& k : kept)
            kept_text += k.hash + " " + std::string(payment_state_name(k.state)) + (k.damaged ? " damaged" : "") + " nonce " +
                         std::to_string(k.nonce) + " sent " + std::to_string(k.sent_unix) + "\n";
        ASSERT_EQ(kept.size(), 1u) << kept_text;
        EXPECT_EQ(kept[0].hash, hash);
        EXPECT_EQ(kept[0].sentences, words);
        engine_->kill();
    }
}

}  // namespace
}  // namespace orv::engine
