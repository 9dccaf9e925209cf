#include "engine/data/payment_states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/data/data_files.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/signed_bytes.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

// The state words every reader of earlier history files knows: one of them unknown would make the
// whole file unreadable to such a reader.
const std::set<std::string> kEarlierWords = {"sending", "open", "included", "reverted", "dropped"};

Sent payment(PaymentState state, std::uint64_t block) {
    Sent s;
    s.hash = "0x" + std::string(64, 'a');
    s.to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
    s.value = from_u64(1);
    s.sent_unix = 1700000000;
    s.sentences = {"Send"};
    s.from = s.to;
    s.nonce = 3;
    s.state = state;
    s.block = block;
    s.revision = 2;
    return s;
}

// Each state as history.json and its journal hold it: a state word an earlier reader knows, and
// at most a mark beside it that such a reader passes over; read back by this build as the state it
// was. A mark beside a word it does not go with is passed over.
TEST(PaymentStates, EachStateReadsBackAsItselfInWordsEarlierReadersKnow) {
    const struct {
        PaymentState state;
        std::uint64_t block;
        const char* word;
        const char* mark;  // null: none
    } rows[] = {
        {PaymentState::sending, 0, "sending", nullptr},   {PaymentState::open, 0, "open", nullptr},
        {PaymentState::included, 9, "included", nullptr}, {PaymentState::reverted, 9, "reverted", nullptr},
        {PaymentState::passed, 10, "dropped", "passed"},  {PaymentState::dropped, 10, "dropped", nullptr},
        {PaymentState::taken_back, 10, "dropped", "taken_back"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(payment_state_name(row.state)));
        // With the marks its decisions rest on, each a member an earlier reader passes over.
        Sent written = payment(row.state, row.block);
        written.broadcast_head = 8;
        written.lent = row.state == PaymentState::open;
        if (row.block == 10) {
            written.passed_unix = 1700000100;
            written.passed_checked_unix = 1700000300;
        }
        if (row.state == PaymentState::dropped || row.state == PaymentState::taken_back) written.dropped_unix = 1700000400;
        const json::Value doc = json::parse(json::write_compact(forms::sent_doc(written))).value();
        EXPECT_EQ(doc["state"], row.word);
        EXPECT_TRUE(kEarlierWords.contains(doc["state"].get<std::string>()));
        for (const char* mark : {"passed", "taken_back"}) EXPECT_EQ(doc.contains(mark), row.mark && std::string(row.mark) == mark);
        if (row.mark) {
            EXPECT_EQ(doc[row.mark], true);
        }
        const auto read = forms::read_sent_record(json::parse_node(json::write_compact(forms::sent_doc(written))).value());
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, written);
    }
    const auto read_state = [](const std::string& members) {
        const auto node = json::parse_node(
            R"({"hash":"0x1","to":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","value":"0x1","sent_unix":1,"sentences":[],)" +
            members + "}");
        auto r = forms::read_sent_record(node.value());
        return r ? std::string(payment_state_name(r->state)) : std::string("unreadable");
    };
    EXPECT_EQ(read_state(R"("state":"included","passed":true)"), "included");
    EXPECT_EQ(read_state(R"("passed":true,"state":"dropped")"), "passed");
    EXPECT_EQ(read_state(R"("state":"dropped","passed":true,"taken_back":true)"), "taken_back");
    EXPECT_EQ(read_state(R"("state":"dropped","passed":"yes")"), "dropped");
    EXPECT_EQ(read_state(R"("state":"passed")"), "unreadable");
    // The lent mark is read as the others are: true, or absent whatever else it holds.
    const auto lent = [](const std::string& member) {
        const auto node = json::parse_node(
            R"({"hash":"0x1","to":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","value":"0x1","sent_unix":1,"sentences":[],)" +
            member + "}");
        auto r = forms::read_sent_record(node.value());
        return r && r->lent;
    };
    EXPECT_TRUE(lent(R"("lent":true)"));
    EXPECT_FALSE(lent(R"("lent":"yes")"));
    EXPECT_FALSE(lent(R"("lent":false)"));
}

// A history.json of an earlier build wrote a payment whose turn passed as `dropped` and told the
// final drop only by its bytes being gone: with its bytes still in their file it reads as passed
// (as open and lent where no block was noted: its nonce was lent), without them as dropped for good.
TEST(PaymentStates, AnEarlierFilesDroppedPaymentWithItsBytesIsNotFinal) {
    const std::string raw = "0x02f8aa";
    const std::string hash = hex_encode(keccak256(hex_decode(raw).value()));
    const struct {
        const char* name;
        std::uint64_t block;
        bool bytes;
        PaymentState state;
        bool lent;
    } cases[] = {
        {"its turn passed at a block, its bytes kept", 10, true, PaymentState::passed, false},
        {"its nonce lent, its bytes kept", 0, true, PaymentState::open, true},
        {"its bytes gone", 10, false, PaymentState::dropped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        Sent earlier = payment(PaymentState::dropped, c.block);
        earlier.hash = hash;
        earlier.revision = 0;
        testing::write_file(dir / "history.json", "[" + json::write_pretty(forms::sent_doc(earlier)) + "]");
        if (c.bytes) testing::write_file(signed_bytes_path(dir.path(), hash), raw);
        const std::vector<Sent> read = read_history(dir.path());
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].state, c.state);
        EXPECT_EQ(read[0].raw, c.bytes ? raw : "");
        EXPECT_EQ(payment_followed(read[0]), c.bytes);
        EXPECT_EQ(read[0].lent, c.lent);
    }
}

using S = PaymentState;
using E = PaymentEvent;

constexpr S kStates[] = {S::sending, S::open, S::included, S::reverted, S::passed, S::dropped, S::taken_back};
constexpr E kEvents[] = {E::mined,           E::mined_failed,     E::read_behind,     E::block_replaced,
                         E::in_pool,         E::unseen_at_rest,   E::nameless_unseen, E::turn_passed,
                         E::turn_passed_again, E::turn_passed_final, E::turn_free_again, E::unseen,
                         E::not_taken,       E::broadcast_went,   E::refused,         E::sent_anew,
                         E::turn_taken};
// Every event is listed once: a new one the lists above miss fails here.
static_assert(std::size(kEvents) == static_cast<std::size_t>(E::turn_taken) + 1);
static_assert(std::size(kStates) == static_cast<std::size_t>(S::taken_back) + 1);

std::string move_name(S from, E event) {
    return std::string(payment_state_name(from)) + " on " + std::string(payment_move(event).name);
}

// At rest: not sent as far as the wallet knows, and not waited for.
bool at_rest(S s) { return s == S::dropped || s == S::taken_back; }
// What shows that the node has the payment: its receipt, or it waiting in the pool.
bool node_shows_it(E e) { return e == E::mined || e == E::mined_failed || e == E::in_pool; }
bool shows_a_block(E e) { return e == E::mined || e == E::mined_failed; }

// The chain showing a payment in a block moves it there from any state the follow reads (every
// state but one still being sent, whose broadcast has not answered yet): in its block, failed or
// not, whatever it was before.
TEST(PaymentStates, TheChainShowingItInABlockMovesAnyFollowedPaymentThere) {
    for (const S from : kStates) {
        if (from == S::sending) continue;
        EXPECT_EQ(next_payment_state(from, E::mined), S::included) << move_name(from, E::mined);
        EXPECT_EQ(next_payment_state(from, E::mined_failed), S::reverted) << move_name(from, E::mined_failed);
    }
}

// No move puts a payment in a block on an event that shows none, and one in a block leaves it only
// when another block stands at its height: then it waits again. A read behind its block leaves it
// there.
TEST(PaymentStates, APaymentIsInABlockOnlyWhileTheChainShowsIt) {
    for (const S from : kStates) {
        for (const E event : kEvents) {
            const std::optional<S> to = next_payment_state(from, event);
            if (!to) continue;
            if (payment_in_block(*to) && !shows_a_block(event)) {
                EXPECT_TRUE(payment_in_block(from) && *to == from) << move_name(from, event);
            }
            if (payment_in_block(from) && !payment_in_block(*to)) {
                EXPECT_EQ(event, E::block_replaced) << move_name(from, event);
            }
            if (event == E::block_replaced) {
                EXPECT_TRUE(payment_in_block(from)) << move_name(from, event);
            }
        }
        if (payment_in_block(from)) {
            EXPECT_EQ(next_payment_state(from, E::block_replaced), S::open) << move_name(from, E::block_replaced);
            EXPECT_EQ(next_payment_state(from, E::read_behind), from) << move_name(from, E::read_behind);
        }
    }
}

// A payment taken back or dropped is never sent again and comes back only when the node shows it:
// every read that does not show it leaves it at rest (one that names no sender is gone for good),
// and only its receipt or the pool brings it back. The same bytes sent again on purpose are the
// one move of a taken-back payment to being sent.
TEST(PaymentStates, APaymentAtRestMovesOnlyWhenTheNodeShowsIt) {
    const E unseen_reads[] = {E::read_behind, E::unseen_at_rest};
    // What the follow makes of a read of a taken-back payment whose turn it does not know passed for good.
    const E taken_back_reads[] = {E::turn_passed, E::turn_passed_again, E::turn_passed_final, E::turn_free_again,
                                  E::unseen};
    for (const S from : kStates) {
        if (!at_rest(from)) continue;
        for (const E event : kEvents) {
            const std::optional<S> to = next_payment_state(from, event);
            if (!to || at_rest(*to)) continue;
            const bool on_purpose = from == S::taken_back && event == E::sent_anew && *to == S::sending;
            EXPECT_TRUE(node_shows_it(event) || on_purpose) << move_name(from, event) << " to " << payment_state_name(*to);
        }
        for (const E event : unseen_reads) EXPECT_EQ(next_payment_state(from, event), from) << move_name(from, event);
        EXPECT_EQ(next_payment_state(from, E::in_pool), S::open) << move_name(from, E::in_pool);
    }
    for (const E event : taken_back_reads)
        EXPECT_EQ(next_payment_state(S::taken_back, event), S::taken_back) << move_name(S::taken_back, event);
    EXPECT_EQ(next_payment_state(S::taken_back, E::nameless_unseen), S::dropped);
    EXPECT_EQ(next_payment_state(S::taken_back, E::sent_anew), S::sending);
}

// Only its broadcast's outcome moves a payment being sent: gone to the node (or maybe), it waits;
// refused for itself, it is taken back. A refusal answers a broadcast alone, and nothing but a
// refusal takes a payment back; nothing but the same bytes sent anew makes one being sent.
TEST(PaymentStates, OnlyItsBroadcastMovesAPaymentBeingSent) {
    for (const E event : kEvents) {
        const std::optional<S> expected = event == E::broadcast_went ? std::optional(S::open)
                                          : event == E::refused      ? std::optional(S::taken_back)
                                                                     : std::nullopt;
        EXPECT_EQ(next_payment_state(S::sending, event), expected) << move_name(S::sending, event);
    }
    for (const S from : kStates) {
        for (const E event : kEvents) {
            const std::optional<S> to = next_payment_state(from, event);
            if (!to) continue;
            if (*to == S::sending) {
                EXPECT_EQ(event, E::sent_anew) << move_name(from, event);
            }
            if (*to == S::taken_back && from != S::taken_back) {
                EXPECT_EQ(event, E::refused) << move_name(from, event);
            }
            if (from != S::sending) {
                EXPECT_NE(event, E::broadcast_went) << move_name(from, event);
                EXPECT_NE(event, E::refused) << move_name(from, event);
            }
        }
    }
}

// A waiting payment follows its turn: shown in the pool or its turn free again, it waits; seen
// passed once it still waits, twice it has passed; passed for good, taken by another payment in a
// block, or gone with no sender named, it was not sent. One not shown while its turn is free waits
// (sent again from its bytes, or its nonce lent).
TEST(PaymentStates, AWaitingPaymentFollowsItsTurn) {
    for (const S from : {S::open, S::passed}) {
        EXPECT_EQ(next_payment_state(from, E::read_behind), from) << move_name(from, E::read_behind);
        EXPECT_EQ(next_payment_state(from, E::in_pool), S::open) << move_name(from, E::in_pool);
        EXPECT_EQ(next_payment_state(from, E::turn_free_again), S::open) << move_name(from, E::turn_free_again);
        EXPECT_EQ(next_payment_state(from, E::turn_passed_again), S::passed) << move_name(from, E::turn_passed_again);
        for (const E ends : {E::turn_passed_final, E::turn_taken, E::nameless_unseen})
            EXPECT_EQ(next_payment_state(from, ends), S::dropped) << move_name(from, ends);
    }
    for (const E waits : {E::turn_passed, E::unseen, E::not_taken})
        EXPECT_EQ(next_payment_state(S::open, waits), S::open) << move_name(S::open, waits);
    // An end of its turn is final: a payment whose turn another took or passed for good is not sent
    // until the node shows it after all.
    for (const E ends : {E::turn_passed_final, E::turn_taken}) EXPECT_TRUE(payment_move(ends).may_be_final);
    EXPECT_FALSE(payment_move(E::unseen).may_be_final);
}

// Every state is reached from a payment being sent, by some run of events: none is left over.
TEST(PaymentStates, EveryStateIsReachedFromSending) {
    std::set<S> reached{S::sending};
    for (bool grew = true; grew;) {
        grew = false;
        for (const S from : std::set<S>(reached))
            for (const E event : kEvents)
                if (const auto to = next_payment_state(from, event)) grew |= reached.insert(*to).second;
    }
    EXPECT_EQ(reached.size(), std::size(kStates));
}

// A move the table lacks is refused: the record stays as it was, and one "engine: " line says so;
// a move it has changes the state alone, silently.
TEST(PaymentStates, AMoveTheTableLacksLeavesTheRecordAndSaysSo) {
    for (const S from : kStates) {
        for (const E event : kEvents) {
            const std::string name = move_name(from, event);
            const std::optional<S> to = next_payment_state(from, event);
            Sent record = payment(from, 9);
            ::testing::internal::CaptureStderr();
            const bool moved = move_payment(record, event);
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(moved, to.has_value()) << name;
            EXPECT_EQ(record, payment(to.value_or(from), 9)) << name;
            if (to) {
                EXPECT_EQ(said, "") << name;
            } else {
                EXPECT_TRUE(said.starts_with("engine: ")) << name << ": " << said;
                EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << name << ": " << said;
            }
        }
    }
}

}  // namespace
}  // namespace orv::engine
