/*
 * Decides whether a transaction can be treated as settled, and renders the verdict and its inputs
 * as JSON. assess_settlement dispatches on the status variant. Sent and dropped transactions get a
 * pending verdict with their elapsed time, and reverted ones get a failed verdict with their
 * depth. Included ones are checked against the policy band that band_for picks for the amount.
 * compute_difficulty_per_second and compute_work_minutes derive the work figure that callers place
 * in ChainFacts, and all texts come from settlement_text templates filled in order.
 */
#include "core/chain/settlement.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"

namespace orv {

namespace {

namespace st = settlement_text;

constexpr std::uint64_t minute = 60;
constexpr std::uint64_t hour = 3600;
// A head older than this gets a note: the node may be behind.
constexpr std::uint64_t stale_head_seconds = 120;

// The template with each "{}" replaced by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    // Extra arguments are ignored, and with too few the remaining "{}" stay literal: fill("{} of
    // {}", {"3"}) gives "3 of {}".
    for (std::size_t at = 0;;) {
        const std::size_t mark = tmpl.find("{}", at);
        if (mark == std::string_view::npos || arg == args.end()) {
            out += tmpl.substr(at);
            return out;
        }
        out += tmpl.substr(at, mark - at);
        out += *arg++;
        at = mark + 2;
    }
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// Nearest whole number, halves to even.
double round_half_even(double x) {
    // Only exact halves take the even path: 2.5 gives 2*round(1.25) = 2, 3.5 gives 4, and -2.5
    // gives -2.
    if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
    return std::round(x);
}

// Minutes as people read them: a whole number without a decimal point.
std::string whole_minutes(double minutes) {
    if (std::isnan(minutes)) return "NaN";
    if (std::isinf(minutes)) return minutes > 0 ? "inf" : "-inf";
    const double r = round_half_even(minutes) + 0.0;  // + 0.0 turns -0 into 0
    // Room for any finite double in fixed notation, whose integer part can run past 300 digits.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 0);
    return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// An instant after now, such as from clock skew, counts as zero seconds rather than wrapping.
std::uint64_t seconds_since(std::uint64_t instant, std::uint64_t now) { return now > instant ? now - instant : 0; }

std::string time_ago(std::uint64_t instant, std::uint64_t now) {
    const std::uint64_t s = seconds_since(instant, now);
    // Units are truncated: 59 s stays in seconds, 3599 s reads as 59 minutes, and 7199 s reads as
    // 1 hour.
    if (s < minute) return fill(st::seconds_ago, {num(s)});
    if (s >= hour) return fill(st::hours_ago, {num(s / hour)});
    return fill(st::minutes_ago, {num(s / minute)});
}

// "5 min" or "2 h".
std::string plain_duration(std::uint64_t s) {
    // Truncates like time_ago, so 7199 s is "1 h" and 90 s is "1 min".
    if (s >= hour) return num(s / hour) + " h";
    return num(s / minute) + " min";
}

// head - block + 1 when the head has reached the block; beyond 64 bits it stays at the largest.
std::optional<std::uint64_t> depth_below_head(std::uint64_t head, std::uint64_t block) {
    if (head < block) return std::nullopt;
    const std::uint64_t above = head - block;
    // With head equal to block the depth is 1; only head = max with block = 0 would overflow, so
    // that case is held at max.
    return above == std::numeric_limits<std::uint64_t>::max() ? above : above + 1;
}

SettlementVerdict pending_verdict(std::string_view word, std::string why) {
    return {std::string(word), std::move(why), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
}

SettlementVerdict included_verdict(std::uint64_t block, const U256& amount, const ChainFacts& facts,
                                   const SettlementPolicy& policy) {
    // A block above the head gets depth 0, which fails the depth check for any band asking for at
    // least one block.
    const std::uint64_t depth = depth_below_head(facts.head, block).value_or(0);
    const PolicyBand& band = band_for(amount, policy);
    // A block a reorganisation may still turn out to have replaced stays included.
    const bool unchecked = facts.unchecked_to && block <= *facts.unchecked_to;
    // All four conditions must hold, and the reorganisation test is strict: with a 6-block band, a
    // deepest reorganisation of 6 already fails it.
    const bool met = facts.deepest_reorg_7d < band.blocks && depth >= band.blocks &&
                     facts.work_minutes_on_top >= band.work_minutes && !unchecked;
    const std::string amount_text = format_amount_exact(amount);
    const std::string work = whole_minutes(facts.work_minutes_on_top);
    const std::string band_work = whole_minutes(band.work_minutes);
    std::string why;
    if (met) {
        const std::string note = band.note ? "; " + *band.note : std::string();
        why = fill(st::settled, {num(block), num(depth), work, policy.name, amount_text, num(band.blocks), band_work,
                                 num(facts.deepest_reorg_7d), note});
    } else {
        why = fill(st::not_met, {num(block), num(depth), num(band.blocks), amount_text, work, band_work});
        // When an unchecked range exists the observed reorganisation depth is only a lower bound,
        // hence the separate template.
        if (facts.deepest_reorg_7d >= band.blocks)
            why += fill(facts.unchecked_to ? st::reorg_note_at_least : st::reorg_note, {num(facts.deepest_reorg_7d)});
        if (unchecked) why += fill(st::unchecked_note, {num(*facts.unchecked_to)});
        const std::uint64_t head_age = seconds_since(facts.head_unix, facts.now_unix);
        // The stale-head note is added only to unmet verdicts, and only beyond 120 seconds.
        if (head_age > stale_head_seconds) why += fill(st::head_note, {plain_duration(head_age)});
    }
    // Included verdicts always fill depth, met and both band figures, unlike the pending ones,
    // which leave them empty.
    return {std::string(met ? st::word_settled : st::word_included), std::move(why), depth, met, band.blocks,
            band.work_minutes};
}

// An empty optional becomes JSON null rather than being omitted, so every key is present.
json::Ordered opt_u64(const std::optional<std::uint64_t>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

}  // namespace

// Bands are tried in order, so they must ascend by cap; the bound is inclusive and an uncapped
// band matches anything. Under the default policy exactly 10 orv takes the first band and 500 orv
// the second.
const PolicyBand& band_for(const U256& amount, const SettlementPolicy& policy) {
    for (const PolicyBand& band : policy.bands) {
        if (!band.up_to || *band.up_to >= amount) return band;
    }
    return policy.bands.back();
}

SettlementPolicy default_policy() {
    // One orv is 10^18 base units; each band's cap is built by scaling that with checked_mul.
    const U256 orv = from_u64(1'000'000'000'000'000'000);
    auto orvs = [&](std::uint64_t n) { return *checked_mul(from_u64(n), orv); };
    return {
        "wallet default",
        "a starting proposal for a new network; replaced by the security engineer's analysis",
        {
            {orvs(10), 6, 2, std::nullopt},
            {orvs(1'000), 30, 8, std::nullopt},
            {orvs(100'000), 120, 30, std::nullopt},
            {std::nullopt, 480, 120, "ask the receiver what they require"},
        },
    };
}

double compute_difficulty_per_second(std::span<const BlockObservation> observations) {
    // The rate needs a span of time, so fewer than two observations, or timestamps that do not
    // advance, yield 0.
    if (observations.size() < 2) return 0;
    const std::uint64_t first = observations.front().timestamp;
    const std::uint64_t last = observations.back().timestamp;
    if (last <= first) return 0;
    double work = 0;
    // The first block's difficulty is left out, so only work arriving after the first timestamp is
    // divided by the span: timestamps 100 and 130 with later difficulties summing to 600 give 20
    // per second.
    for (const BlockObservation& o : observations.subspan(1)) work += to_f64(o.difficulty);
    return work / static_cast<double>(last - first);
}

double compute_work_minutes(std::span<const U256> difficulties, double rate) {
    // The negated test also catches NaN, as well as zero and negative rates.
    if (!(rate > 0)) return 0;
    double work = 0;
    for (const U256& d : difficulties) work += to_f64(d);
    // Total work over work per second gives seconds: 1200 of work at rate 10 is 120 s, that is 2
    // minutes.
    return work / rate / 60.0;
}

SettlementVerdict assess_settlement(const TxStatus& status, const U256& amount, const ChainFacts& facts,
                                    const SettlementPolicy& policy) {
    return std::visit(
        [&](const auto& s) -> SettlementVerdict {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TxSubmitted>) {
                return pending_verdict(st::word_sent, fill(st::sent, {time_ago(s.sent_unix, facts.now_unix)}));
            } else if constexpr (std::is_same_v<S, TxDropped>) {
                return pending_verdict(st::word_dropped, fill(st::dropped, {time_ago(s.sent_unix, facts.now_unix)}));
            } else if constexpr (std::is_same_v<S, TxReverted>) {
                // A reverted block not yet under the head is reported at depth 1, and the verdict
                // carries that depth while met stays empty.
                const std::uint64_t depth = depth_below_head(facts.head, s.block).value_or(1);
                SettlementVerdict v = pending_verdict(st::word_failed, fill(st::failed, {num(s.block), num(depth)}));
                v.depth = depth;
                return v;
            } else {
                // The remaining alternative is an included transaction, the only case judged
                // against the policy.
                return included_verdict(s.block, amount, facts, policy);
            }
        },
        status);
}

// ---- JSON forms ----

json::Ordered policy_band_json(const PolicyBand& band) {
    json::Ordered o = json::Ordered::object();
    // Caps are written as quantity strings from the U256 bytes, and an uncapped band writes null.
    o["up_to"] = band.up_to ? json::Ordered(to_quantity(band.up_to->bytes)) : json::Ordered();
    o["blocks"] = band.blocks;
    o["work_minutes"] = band.work_minutes;
    o["note"] = band.note ? json::Ordered(*band.note) : json::Ordered();
    return o;
}

json::Ordered settlement_policy_json(const SettlementPolicy& policy) {
    json::Ordered o = json::Ordered::object();
    o["name"] = policy.name;
    o["source"] = policy.source;
    json::Ordered bands = json::Ordered::array();
    for (const PolicyBand& b : policy.bands) bands.push_back(policy_band_json(b));
    o["bands"] = std::move(bands);
    return o;
}

json::Ordered tx_status_json(const TxStatus& status) {
    json::Ordered o = json::Ordered::object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TxSubmitted>) {
                // Each alternative writes a state name plus its one distinguishing field, either
                // the send time or the block.
                o["state"] = "submitted";
                o["sent_unix"] = s.sent_unix;
            } else if constexpr (std::is_same_v<S, TxIncluded>) {
                o["state"] = "included";
                o["block"] = s.block;
            } else if constexpr (std::is_same_v<S, TxReverted>) {
                o["state"] = "reverted";
                o["block"] = s.block;
            } else {
                o["state"] = "dropped";
                o["sent_unix"] = s.sent_unix;
            }
        },
        status);
    return o;
}

json::Ordered chain_facts_json(const ChainFacts& facts) {
    json::Ordered o = json::Ordered::object();
    o["head"] = facts.head;
    o["head_unix"] = facts.head_unix;
    o["now_unix"] = facts.now_unix;
    o["work_minutes_on_top"] = facts.work_minutes_on_top;
    // Both reorganisation windows are written, though the verdict logic reads only the seven-day
    // one.
    o["deepest_reorg_24h"] = facts.deepest_reorg_24h;
    o["deepest_reorg_7d"] = facts.deepest_reorg_7d;
    return o;
}

json::Ordered settlement_verdict_json(const SettlementVerdict& verdict) {
    json::Ordered o = json::Ordered::object();
    o["word"] = verdict.word;
    o["why"] = verdict.why;
    o["depth"] = opt_u64(verdict.depth);
    // Pending verdicts carry no met flag, so it becomes null instead of false.
    o["met"] = verdict.met ? json::Ordered(*verdict.met) : json::Ordered();
    o["band_blocks"] = opt_u64(verdict.band_blocks);
    o["band_work_minutes"] = verdict.band_work_minutes ? json::Ordered(*verdict.band_work_minutes) : json::Ordered();
    return o;
}

}  // namespace orv
