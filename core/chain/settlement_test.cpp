/*
 * Checks the settlement judgement through its public functions: the built-in policy, how an amount
 * picks its band, the word and sentence for each transaction state, the two work measurements and
 * the JSON forms. Most tests are tables run in a loop, with the case name or index streamed into
 * each expectation so that a failure names its row. Every included case judges block 100 against
 * facts built by facts_at_depth_6 and then changed in one or two fields, so each row shows which
 * fact moves the verdict.
 */
#include "core/chain/settlement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orv {
namespace {

// One ORV in base units, 10^18, which still fits in 64 bits; the expected decimal for the first
// band's bound, 10 ORV, shows this scale.
const U256 kOrv = from_u64(1'000'000'000'000'000'000);

// The dereferences rely on the checked operations succeeding; the largest amount built this way,
// 100000 ORV plus one base unit, is far below 2^256.
U256 orvs(std::uint64_t n) { return *checked_mul(from_u64(n), kOrv); }
U256 plus(const U256& a, std::uint64_t b) { return *checked_add(a, from_u64(b)); }

// A fixed clock, so every age in the expected sentences is exact.
constexpr std::uint64_t kNow = 1'700'000'000;

// Block 100 with the head 5 blocks above it (depth 6), a fresh head and no reorganisation.
ChainFacts facts_at_depth_6(double work_minutes) {
    // Depth counts the block itself: head 105 minus block 100 plus one gives 6, the first band's
    // block count. A head 10 s old stays under the age at which a head-age note appears.
    ChainFacts f;
    f.head = 105;
    f.head_unix = kNow - 10;
    f.now_unix = kNow;
    f.work_minutes_on_top = work_minutes;
    return f;
}

TEST(Settlement, DefaultPolicy) {
    const SettlementPolicy p = default_policy();
    EXPECT_EQ(p.name, "wallet default");
    EXPECT_EQ(p.source, "a starting proposal for a new network; replaced by the security engineer's analysis");
    ASSERT_EQ(p.bands.size(), 4u);
    struct Band {
        std::optional<U256> up_to;
        std::uint64_t blocks;
        double work_minutes;
        std::optional<std::string> note;
    };
    const std::vector<Band> want = {
        {orvs(10), 6, 2, std::nullopt},
        {orvs(1000), 30, 8, std::nullopt},
        {orvs(100000), 120, 30, std::nullopt},
        {std::nullopt, 480, 120, "ask the receiver what they require"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(p.bands[i].up_to, want[i].up_to) << i;
        EXPECT_EQ(p.bands[i].blocks, want[i].blocks) << i;
        EXPECT_EQ(p.bands[i].work_minutes, want[i].work_minutes) << i;
        EXPECT_EQ(p.bands[i].note, want[i].note) << i;
    }
    EXPECT_EQ(to_decimal(*p.bands[0].up_to), "10000000000000000000");
}

TEST(Settlement, SentAndDroppedSayHowLongAgo) {
    struct Case {
        std::uint64_t sent_unix;
        std::string ago;
    };
    // Ages are truncated: below 60 s they are in seconds, below 3600 s in whole minutes, and above
    // that in whole hours with no larger unit, so 119 s is 1 min, 7199 s is 1 h and 90000 s is 25
    // h.
    const std::vector<Case> cases = {
        {kNow, "0 s ago"},
        {kNow - 59, "59 s ago"},
        {kNow - 60, "1 min ago"},
        {kNow - 119, "1 min ago"},
        {kNow - 3599, "59 min ago"},
        {kNow - 3600, "1 h ago"},
        {kNow - 7199, "1 h ago"},
        {kNow - 90000, "25 h ago"},
        {kNow + 500, "0 s ago"},  // a send time ahead of our clock
    };
    // Submitted and dropped verdicts carry no depth, met or band fields, even though these facts
    // put block 100 six deep.
    ChainFacts facts = facts_at_depth_6(0);
    for (const auto& c : cases) {
        const SettlementVerdict sent = assess_settlement(TxSubmitted{c.sent_unix}, kOrv, facts, default_policy());
        EXPECT_EQ(sent, (SettlementVerdict{"sent", "waiting for a block; sent " + c.ago, {}, {}, {}, {}}));
        const SettlementVerdict dropped = assess_settlement(TxDropped{c.sent_unix}, kOrv, facts, default_policy());
        EXPECT_EQ(dropped, (SettlementVerdict{"dropped",
                                              "not in a block and no longer in the pool, sent " + c.ago +
                                                  "; the fee was too low or it was replaced",
                                              {}, {}, {}, {}}));
    }
}

TEST(Settlement, AmountsFindTheirBand) {
    struct Case {
        U256 amount;
        std::uint64_t blocks;
        double work_minutes;
    };
    // Each bound is inclusive: exactly 10 ORV stays in the first band while one base unit more
    // moves to the second. Zero lands in the first band and the largest 256-bit value in the
    // unbounded last band.
    const std::vector<Case> cases = {
        {U256{}, 6, 2},
        {orvs(10), 6, 2},
        {plus(orvs(10), 1), 30, 8},
        {orvs(1000), 30, 8},
        {plus(orvs(1000), 1), 120, 30},
        {orvs(100000), 120, 30},
        {plus(orvs(100000), 1), 480, 120},
        {*from_quantity("0x" + std::string(64, 'f')), 480, 120},
    };
    for (const auto& c : cases) {
        const SettlementVerdict v = assess_settlement(TxIncluded{100}, c.amount, facts_at_depth_6(0), default_policy());
        EXPECT_EQ(v.band_blocks, c.blocks) << to_decimal(c.amount);
        EXPECT_EQ(v.band_work_minutes, c.work_minutes) << to_decimal(c.amount);
    }

    // Above every bound of a policy whose last band has one: the last band.
    SettlementPolicy bounded{"bounded", "a test", {{from_u64(10), 1, 0, std::nullopt}, {from_u64(20), 2, 0, "n"}}};
    // Head 1000 puts block 100 at depth 901, well past the chosen band's 2 blocks, and that band's
    // 0 minutes are met by 0 minutes of work, so the verdict is settled.
    ChainFacts deep = facts_at_depth_6(0);
    deep.head = 1000;
    const SettlementVerdict v = assess_settlement(TxIncluded{100}, from_u64(21), deep, bounded);
    EXPECT_EQ(v.band_blocks, 2u);
    EXPECT_EQ(v.word, "settled");
}

TEST(Settlement, IncludedVerdicts) {
    // The 7-day figure reads 0 when no reorganisation was recorded.
    const std::string settled_1_orv =
        "in block 100, 6 blocks deep with 2 minutes of network work on top; meets the wallet default policy for 1 ORV "
        "(at least 6 blocks and 2 minutes); no reorganisation deeper than 0 seen in 7 days";
    const std::string short_1_orv = "in block 100, 6 of 6 blocks for 1 ORV, 2 of 2 minutes of work on top";
    const std::string reorg_6 = "; a reorganisation 6 deep was seen in the last 7 days, deeper than this band allows";
    struct Case {
        std::string name;
        U256 amount;
        ChainFacts facts;
        std::string word;
        std::string why;
        std::uint64_t depth;
    };
    // Takes the facts by value, applies one change and returns the copy, so every row starts from
    // a shared base.
    auto with = [](ChainFacts f, auto change) {
        change(f);
        return f;
    };
    const ChainFacts at_2_5 = facts_at_depth_6(2.5);
    const ChainFacts at_1_5 = facts_at_depth_6(1.5);
    // Met needs both the depth and the unrounded work to reach the band: 1.5 minutes is written 2
    // but fails. Minutes round half to even (2.5 and 0.5 go down, 3.5 up), and unmeasured NaN work
    // is written NaN and never meets. A head more than 120 s old adds an age note, one ahead of
    // the clock adds none, and an old head never stops a settled verdict. A head below the block
    // gives depth 0.
    const std::vector<Case> cases = {
        {"settled; 2.5 minutes are written 2", kOrv, at_2_5, "settled", settled_1_orv, 6},
        {"exactly the band's minutes", kOrv, facts_at_depth_6(2.0), "settled", settled_1_orv, 6},
        {"1.5 minutes are written 2 but do not meet 2", kOrv, at_1_5, "included", short_1_orv, 6},
        {"a head 300 s old", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow - 300; }), "included",
         short_1_orv + "; the node's head is 5 min old", 6},
        {"a head 120 s old is no news", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow - 120; }),
         "included", short_1_orv, 6},
        {"a head 121 s old", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow - 121; }), "included",
         short_1_orv + "; the node's head is 2 min old", 6},
        {"a head 3599 s old", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow - 3599; }), "included",
         short_1_orv + "; the node's head is 59 min old", 6},
        {"a head an hour old", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow - 3600; }), "included",
         short_1_orv + "; the node's head is 1 h old", 6},
        {"a head from the future", kOrv, with(at_1_5, [](ChainFacts& f) { f.head_unix = kNow + 999; }), "included",
         short_1_orv, 6},
        {"an old head does not stop a settled verdict", kOrv,
         with(at_2_5, [](ChainFacts& f) { f.head_unix = kNow - 7200; }), "settled", settled_1_orv, 6},
        {"one block short", kOrv, with(at_2_5, [](ChainFacts& f) { f.head = 104; }), "included",
         "in block 100, 5 of 6 blocks for 1 ORV, 2 of 2 minutes of work on top", 5},
        {"a head below the block", kOrv, with(at_2_5, [](ChainFacts& f) { f.head = 99; }), "included",
         "in block 100, 0 of 6 blocks for 1 ORV, 2 of 2 minutes of work on top", 0},
        {"the head at the block", kOrv, with(at_2_5, [](ChainFacts& f) { f.head = 100; }), "included",
         "in block 100, 1 of 6 blocks for 1 ORV, 2 of 2 minutes of work on top", 1},
        {"a reorganisation as deep as the band", kOrv, with(at_2_5, [](ChainFacts& f) {
             // Even at depth 100000 with ample work, a reorganisation of 6 blocks, equal to the
             // band's 6, keeps the verdict at included; one of 5 settles, and the 24-hour figure
             // is not consulted.
             f.head = 100'099;
             f.work_minutes_on_top = 100'000;
             f.deepest_reorg_7d = 6;
         }),
         "included", "in block 100, 100000 of 6 blocks for 1 ORV, 100000 of 2 minutes of work on top" + reorg_6,
         100'000},
        {"both notes, reorganisation first", kOrv, with(at_1_5, [](ChainFacts& f) {
             // With both notes, the reorganisation note comes before the head-age note.
             f.deepest_reorg_7d = 6;
             f.head_unix = kNow - 300;
         }),
         "included", short_1_orv + reorg_6 + "; the node's head is 5 min old", 6},
        {"a shallower reorganisation", kOrv, with(at_2_5, [](ChainFacts& f) { f.deepest_reorg_7d = 5; }), "settled",
         "in block 100, 6 blocks deep with 2 minutes of network work on top; meets the wallet default policy for 1 ORV "
         "(at least 6 blocks and 2 minutes); no reorganisation deeper than 5 seen in 7 days",
         6},
        {"only the last 7 days count", kOrv, with(at_2_5, [](ChainFacts& f) { f.deepest_reorg_24h = 50; }), "settled",
         settled_1_orv, 6},
        {"band 4 adds its note", plus(orvs(100000), 1), with(at_2_5, [](ChainFacts& f) {
             // Head 579 makes the depth exactly band 4's 480 blocks, and 120.5 minutes is written
             // 120. The band's note comes last, and the amount is printed with every decimal place
             // rather than rounded.
             f.head = 579;
             f.work_minutes_on_top = 120.5;
         }),
         "settled",
         "in block 100, 480 blocks deep with 120 minutes of network work on top; meets the wallet default policy for "
         "100000.000000000000000001 ORV (at least 480 blocks and 120 minutes); no reorganisation deeper than 0 seen in 7 "
         "days; ask the receiver what they require",
         480},
        {"the amount exact, not cut", *parse_decimal("1234567890000000000"), at_1_5, "included",
         "in block 100, 6 of 6 blocks for 1.23456789 ORV, 2 of 2 minutes of work on top", 6},
        {"unmeasured work", kOrv, facts_at_depth_6(std::numeric_limits<double>::quiet_NaN()), "included",
         "in block 100, 6 of 6 blocks for 1 ORV, NaN of 2 minutes of work on top", 6},
        {"half to even: 3.5 is 4", kOrv, facts_at_depth_6(3.5), "settled",
         "in block 100, 6 blocks deep with 4 minutes of network work on top; meets the wallet default policy for 1 ORV "
         "(at least 6 blocks and 2 minutes); no reorganisation deeper than 0 seen in 7 days",
         6},
        {"half to even: 0.5 is 0", kOrv, facts_at_depth_6(0.5), "included",
         "in block 100, 6 of 6 blocks for 1 ORV, 0 of 2 minutes of work on top", 6},
        {"just above a half rounds up", kOrv, facts_at_depth_6(0.5000001), "included",
         "in block 100, 6 of 6 blocks for 1 ORV, 1 of 2 minutes of work on top", 6},
        {"its block not yet compared after a reorganisation", kOrv,
         with(at_2_5, [](ChainFacts& f) { f.unchecked_to = 100; }), "included",
         short_1_orv + "; a reorganisation is still being measured and the blocks up to 100 are not compared with the "
                       "chain yet",
         6},
        {"its block above those not yet compared", kOrv, with(at_2_5, [](ChainFacts& f) { f.unchecked_to = 99; }),
         "settled", settled_1_orv, 6},
        {"a reorganisation still being measured, as deep as the band", kOrv, with(at_2_5, [](ChainFacts& f) {
             // An unchecked range reaching the block's height (100) stops settling, while one
             // ending at 99 does not. Then the reorganisation figure is written as a lower bound
             // ("at least"), and the notes run reorganisation, unchecked range, head age.
             f.deepest_reorg_7d = 6;
             f.unchecked_to = 100;
             f.head_unix = kNow - 300;
         }),
         "included",
         short_1_orv + "; a reorganisation at least 6 deep was seen in the last 7 days, deeper than this band allows"
                       "; a reorganisation is still being measured and the blocks up to 100 are not compared with the "
                       "chain yet; the node's head is 5 min old",
         6},
    };
    // One policy serves every row. Met must be true exactly when the word is settled, and both
    // band fields are filled for every included verdict.
    const SettlementPolicy policy = default_policy();
    for (const auto& c : cases) {
        const SettlementVerdict v = assess_settlement(TxIncluded{100}, c.amount, c.facts, policy);
        EXPECT_EQ(v.word, c.word) << c.name;
        EXPECT_EQ(v.why, c.why) << c.name;
        EXPECT_EQ(v.depth, c.depth) << c.name;
        EXPECT_EQ(v.met, c.word == "settled") << c.name;
        EXPECT_TRUE(v.band_blocks && v.band_work_minutes) << c.name;
    }
}

TEST(Settlement, RevertedTransactionsFailWithTheirDepth) {
    struct Case {
        std::uint64_t head;
        std::uint64_t depth;
    };
    // A reverted transaction's depth is head minus block plus one but never less than 1. Heads 99
    // and 0, below block 100, still give 1, where an included transaction would get 0.
    const std::vector<Case> cases = {{105, 6}, {100, 1}, {99, 1}, {0, 1}};
    for (const auto& c : cases) {
        ChainFacts f = facts_at_depth_6(5);
        f.head = c.head;
        const SettlementVerdict v = assess_settlement(TxReverted{100}, kOrv, f, default_policy());
        EXPECT_EQ(v, (SettlementVerdict{"failed",
                                        "in block 100, " + std::to_string(c.depth) +
                                            " deep; the execution failed and the fee was still paid",
                                        c.depth, {}, {}, {}}))
            << c.head;
    }
}

TEST(Settlement, DifficultyPerSecond) {
    auto obs = [](std::uint64_t d, std::uint64_t t) { return BlockObservation{from_u64(d), t}; };
    struct Case {
        std::vector<BlockObservation> seen;
        double rate;
    };
    // The rate is the sum of the difficulties after the first block over the time from first to
    // last. So 20 + 30 over 20 s gives 2.5, and 60 over 30 s gives 2. A lone zero difficulty after
    // the first gives 0. The last row uses difficulties too large for 64 bits, 2^200 each, over 2
    // s.
    const std::vector<Case> cases = {
        {{}, 0},
        {{obs(10, 100)}, 0},
        {{obs(10, 100), obs(20, 100)}, 0},
        {{obs(10, 120), obs(20, 110), obs(30, 100)}, 0},  // the last before the first
        {{obs(10, 100), obs(20, 110), obs(30, 120)}, 2.5},
        {{obs(1000, 100), obs(0, 101)}, 0},
        {{obs(7, 0), obs(60, 30)}, 2},
        {{BlockObservation{*from_quantity("0x1" + std::string(50, '0')), 0},
          BlockObservation{*from_quantity("0x1" + std::string(50, '0')), 2}},
         std::ldexp(1.0, 200) / 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_DOUBLE_EQ(compute_difficulty_per_second(cases[i].seen), cases[i].rate) << i;
    }
}

TEST(Settlement, WorkMinutes) {
    struct Case {
        std::vector<U256> difficulties;
        double rate;
        double minutes;
    };
    // Minutes are the summed difficulties over the rate, in seconds, divided by 60: 1200 / 10 is
    // 120 s, or 2 minutes, and 90 / 1 is 1.5 minutes. A rate of zero, below zero or NaN gives 0,
    // as does an empty list.
    const std::vector<Case> cases = {
        {{from_u64(600), from_u64(600)}, 10, 2},
        {{from_u64(600), from_u64(600)}, 0, 0},
        {{from_u64(600)}, -5, 0},
        {{from_u64(600)}, std::numeric_limits<double>::quiet_NaN(), 0},
        {{}, 10, 0},
        {{from_u64(90)}, 1, 1.5},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_DOUBLE_EQ(compute_work_minutes(cases[i].difficulties, cases[i].rate), cases[i].minutes) << i;
    }
}

TEST(Settlement, JsonForms) {
    // Bounds are written as 0x-prefixed hex quantities and absent values as null. Whole-number
    // minutes keep a fractional part, as 2.0.
    EXPECT_EQ(json::write_compact(settlement_policy_json(default_policy())),
              R"({"name":"wallet default","source":"a starting proposal for a new network; replaced by the security )"
              R"(engineer's analysis","bands":[)"
              R"({"up_to":"0x8ac7230489e80000","blocks":6,"work_minutes":2.0,"note":null},)"
              R"({"up_to":"0x3635c9adc5dea00000","blocks":30,"work_minutes":8.0,"note":null},)"
              R"({"up_to":"0x152d02c7e14af6800000","blocks":120,"work_minutes":30.0,"note":null},)"
              R"({"up_to":null,"blocks":480,"work_minutes":120.0,"note":"ask the receiver what they require"}]})");

    struct StatusCase {
        TxStatus status;
        std::string json;
    };
    const std::vector<StatusCase> statuses = {
        {TxSubmitted{1700000000}, R"({"state":"submitted","sent_unix":1700000000})"},
        {TxIncluded{42}, R"({"state":"included","block":42})"},
        {TxReverted{43}, R"({"state":"reverted","block":43})"},
        {TxDropped{5}, R"({"state":"dropped","sent_unix":5})"},
    };
    // Each state writes its tag and then its one field under the field's own name.
    for (const auto& c : statuses) EXPECT_EQ(json::write_compact(tx_status_json(c.status)), c.json);

    ChainFacts f = facts_at_depth_6(2.5);
    f.deepest_reorg_24h = 1;
    f.deepest_reorg_7d = 3;
    // With unchecked_to unset the object has no unchecked_to key at all, whereas the verdict's
    // absent fields below are written as null.
    EXPECT_EQ(json::write_compact(chain_facts_json(f)),
              R"({"head":105,"head_unix":1699999990,"now_unix":1700000000,"work_minutes_on_top":2.5,)"
              R"("deepest_reorg_24h":1,"deepest_reorg_7d":3})");

    const SettlementVerdict sent = assess_settlement(TxSubmitted{kNow}, kOrv, f, default_policy());
    EXPECT_EQ(json::write_compact(settlement_verdict_json(sent)),
              R"({"word":"sent","why":"waiting for a block; sent 0 s ago","depth":null,"met":null,)"
              R"("band_blocks":null,"band_work_minutes":null})");
    // An included verdict that falls short writes met as false rather than null.
    const SettlementVerdict included = assess_settlement(TxIncluded{100}, kOrv, facts_at_depth_6(1.5), default_policy());
    EXPECT_EQ(json::write_compact(settlement_verdict_json(included)),
              R"({"word":"included","why":"in block 100, 6 of 6 blocks for 1 ORV, 2 of 2 minutes of work on top",)"
              R"("depth":6,"met":false,"band_blocks":6,"band_work_minutes":2.0})");
}

}  // namespace
}  // namespace orv
