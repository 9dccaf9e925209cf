#include "engine/data/payment_states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Every move a payment makes, from its state on an event; any other is refused: the record stays as
// it was, and one "engine: " line says so.
TEST(PaymentStates, APaymentMovesOnlyByTheTableOfMoves) {
    using S = PaymentState;
    using E = PaymentEvent;
    const struct {
        S from;
        E event;
        S to;
    } moves[] = {
        {S::sending, E::broadcast_went, S::open},         {S::sending, E::refused, S::taken_back},
        {S::taken_back, E::sent_anew, S::sending},

        {S::open, E::mined, S::included},                 {S::open, E::mined_failed, S::reverted},
        {S::open, E::read_behind, S::open},               {S::open, E::in_pool, S::open},
        {S::open, E::nameless_unseen, S::dropped},        {S::open, E::turn_passed, S::open},
        {S::open, E::turn_passed_again, S::passed},       {S::open, E::turn_passed_final, S::dropped},
        {S::open, E::turn_free_again, S::open},           {S::open, E::unseen, S::open},
        {S::open, E::not_taken, S::open},

        {S::included, E::mined, S::included},             {S::included, E::mined_failed, S::reverted},
        {S::included, E::read_behind, S::included},       {S::included, E::block_replaced, S::open},
        {S::reverted, E::mined, S::included},             {S::reverted, E::mined_failed, S::reverted},
        {S::reverted, E::read_behind, S::reverted},       {S::reverted, E::block_replaced, S::open},

        {S::passed, E::mined, S::included},               {S::passed, E::mined_failed, S::reverted},
        {S::passed, E::read_behind, S::passed},           {S::passed, E::in_pool, S::open},
        {S::passed, E::nameless_unseen, S::dropped},      {S::passed, E::turn_passed_again, S::passed},
        {S::passed, E::turn_passed_final, S::dropped},    {S::passed, E::turn_free_again, S::open},

        {S::dropped, E::mined, S::included},              {S::dropped, E::mined_failed, S::reverted},
        {S::dropped, E::read_behind, S::dropped},         {S::dropped, E::in_pool, S::open},
        {S::dropped, E::unseen_at_rest, S::dropped},

        {S::taken_back, E::mined, S::included},           {S::taken_back, E::mined_failed, S::reverted},
        {S::taken_back, E::read_behind, S::taken_back},   {S::taken_back, E::in_pool, S::open},
        {S::taken_back, E::unseen_at_rest, S::taken_back}, {S::taken_back, E::nameless_unseen, S::dropped},
        {S::taken_back, E::turn_passed, S::taken_back},   {S::taken_back, E::turn_passed_again, S::taken_back},
        {S::taken_back, E::turn_passed_final, S::taken_back}, {S::taken_back, E::turn_free_again, S::taken_back},
        {S::taken_back, E::unseen, S::taken_back},
    };
    for (int from = 0; from <= static_cast<int>(S::taken_back); ++from) {
        for (int event = 0; event <= static_cast<int>(E::sent_anew); ++event) {
            const S state = static_cast<S>(from);
            const E e = static_cast<E>(event);
            const std::string name = std::string(payment_state_name(state)) + " on " + std::string(payment_move(e).name);
            std::optional<S> to;
            for (const auto& m : moves)
                if (m.from == state && m.event == e) to = m.to;
            Sent record = payment(state, 9);
            ::testing::internal::CaptureStderr();
            const bool moved = move_payment(record, e);
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(moved, to.has_value()) << name;
            Sent expected = payment(to.value_or(state), 9);
            EXPECT_EQ(record, expected) << name;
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
