#include "sim/judge.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <type_traits>
#include <variant>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/signed_tx.hpp"
#include "core/crypto/keccak.hpp"
#include "sim/text.hpp"

namespace orv::sim {

namespace {

using std::chrono::seconds;


U256 sum(const U256& a, const U256& b) {
    if (auto s = checked_add(a, b)) return *s;
    U256 top;
    top.bytes.fill(0xff);
    return top;
}

// The row states and outcome states that tell the user a payment was not sent.
bool says_not_sent(const std::string& state) {
    return state == "taken_back" || state == "dropped" || state == "refused" || state == "not_sent";
}
bool says_on_its_way(const RowSeen& row) { return (row.state == "open" || row.state == "sending") && !row.turn_used; }

// What the judge works from: the payments the engine broadcast, which approval each new one
// answers, and the chain's transactions by hash and by nonce.
struct Facts {
    const RunLog& log;
    std::map<std::string, SignedPayment> payments;            // by hash, from their first broadcast
    std::map<std::string, Clock::time_point> first_broadcast;  // by hash
    std::vector<std::string> new_hashes;                      // in order of their first broadcast
    std::map<std::string, std::size_t> approval_of;           // hash -> approval index
    std::map<std::string, std::pair<MinedTx, std::uint64_t>> mined;  // hash -> tx, block
    std::map<std::uint64_t, std::vector<std::pair<MinedTx, std::uint64_t>>> by_nonce;

    explicit Facts(const RunLog& l) : log(l) {
        for (const testing::TakenBroadcast& b : log.broadcasts) {
            if (!b.first || b.hash.empty()) continue;
            if (auto p = read_payment(b.raw)) payments[b.hash] = *p;
            first_broadcast[b.hash] = b.at;
            new_hashes.push_back(b.hash);
        }
        for (const BlockView& block : log.chain) {
            for (const MinedTx& tx : block.txs) {
                mined[lowered(tx.hash)] = {tx, block.number};
                by_nonce[tx.nonce].push_back({tx, block.number});
            }
        }
    }

    std::optional<std::size_t> intent_of(const std::string& to, const U256& value) const {
        for (std::size_t i = 0; i < log.schedule.intents.size(); ++i) {
            const Intent& intent = log.schedule.intents[i];
            if (lowered(intent.to) == to && parse_amount(intent.amount).value_or(U256{}) == value) return i;
        }
        return std::nullopt;
    }

    // When a block of the final chain was made; none when the simulator did not make it.
    std::optional<Clock::time_point> made(std::uint64_t block) const {
        const auto it = log.block_made.find(block);
        if (it == log.block_made.end()) return std::nullopt;
        return it->second;
    }

    std::uint64_t head() const { return log.chain.empty() ? 0 : log.chain.back().number; }
};

// (a), first half: each new payment the engine broadcast answers an approval of its intent that
// named it, that was still waiting for the engine's answer, or that never got one.
void match_approvals(Facts& f, std::vector<Violation>& out) {
    std::vector<bool> used(f.log.approvals.size(), false);
    for (const std::string& hash : f.new_hashes) {
        const auto payment = f.payments.find(hash);
        const Clock::time_point at = f.first_broadcast.at(hash);
        const std::optional<std::size_t> intent =
            payment == f.payments.end() ? std::nullopt : f.intent_of(payment->second.to, payment->second.value);
        if (!intent) {
            out.push_back({'a', "the engine broadcast " + hash + ", which pays no intent of the schedule"});
            continue;
        }
        std::optional<std::size_t> found;
        const auto pick = [&](auto&& fits) {
            for (std::size_t i = 0; i < f.log.approvals.size() && !found; ++i) {
                const Approval& a = f.log.approvals[i];
                if (!used[i] && a.intent == *intent && a.start <= at && a.told != Told::review_again && fits(a))
                    found = i;
            }
        };
        pick([&](const Approval& a) { return a.hash == hash; });
        pick([&](const Approval& a) { return a.hash.empty() && at <= a.end; });
        pick([&](const Approval& a) { return a.told == Told::nothing; });
        if (!found) {
            out.push_back({'a', "the engine broadcast " + hash + " (intent " + std::to_string(*intent) +
                                    ") with no Send or yes still waiting for it: never approved, or after its approval "
                                    "was answered"});
            continue;
        }
        used[*found] = true;
        f.approval_of[hash] = *found;
    }
}

// (a), second half: no bytes broadcast again after the engine said they were not sent, unless the
// node had them before and the engine said since that they went after all.
void not_sent_stays_unsent(const Facts& f, std::vector<Violation>& out) {
    std::map<std::string, Clock::time_point> told_not_sent;
    const auto note = [&](const std::string& hash, Clock::time_point at) {
        if (!told_not_sent.contains(hash)) told_not_sent[hash] = at;
    };
    for (const RowSeen& r : f.log.rows)
        if (says_not_sent(r.state)) note(r.hash, r.at);
    for (const OutcomeSeen& o : f.log.outcomes)
        if (says_not_sent(o.state)) note(o.hash, o.at);
    std::set<std::string> reported;
    for (const testing::TakenBroadcast& b : f.log.broadcasts) {
        const auto told = told_not_sent.find(b.hash);
        if (told == told_not_sent.end() || b.at <= told->second || reported.contains(b.hash)) continue;
        const auto reached = f.log.reached.find(b.hash);
        const bool node_had = reached != f.log.reached.end() && reached->second < b.at;
        const bool said_went = std::any_of(f.log.rows.begin(), f.log.rows.end(), [&](const RowSeen& r) {
            return r.hash == b.hash && r.at > told->second && !says_not_sent(r.state);
        });
        if (node_had && said_went) continue;
        // The user approved the same payment anew (the same nonce, amount and fees sign to the same
        // bytes): sent on purpose.
        const auto payment = f.payments.find(b.hash);
        const std::optional<std::size_t> intent =
            payment == f.payments.end() ? std::nullopt : f.intent_of(payment->second.to, payment->second.value);
        const bool approved_anew = std::any_of(f.log.approvals.begin(), f.log.approvals.end(), [&](const Approval& a) {
            return intent && a.intent == *intent && a.start > told->second && a.start <= b.at && b.at <= a.end &&
                   (a.hash.empty() || a.hash == b.hash);
        });
        if (approved_anew) continue;
        reported.insert(b.hash);
        out.push_back({'a', "the engine broadcast " + b.hash + " again after saying it was not sent" +
                                (node_had ? "" : " (the node never had those bytes before)")});
    }
}

// Whether `segment` of a review's words names the payment of `amount` ORV with a warning.
bool warns_of(std::string_view segment, const std::string& amount) {
    if (segment.find("payment of " + amount + " ORV") == std::string_view::npos) return false;
    return segment.find("twice") != std::string_view::npos || segment.find("second payment") != std::string_view::npos;
}

void mined_once(const Facts& f, std::vector<Violation>& out) {
    std::map<std::size_t, std::vector<std::pair<std::uint64_t, std::string>>> per_intent;  // (block, hash)
    for (const auto& [hash, mined] : f.mined) {
        if (auto intent = f.intent_of(lowered(mined.first.to), mined.first.value))
            per_intent[*intent].push_back({mined.second * 1'000'000 + mined.first.nonce, hash});
    }
    for (auto& [intent, hashes] : per_intent) {
        if (hashes.size() < 2) continue;
        std::sort(hashes.begin(), hashes.end());
        const std::string& amount = f.log.schedule.intents[intent].amount;
        for (std::size_t k = 1; k < hashes.size(); ++k) {
            const auto approval = f.approval_of.find(hashes[k].second);
            const bool named = approval != f.approval_of.end() &&
                               names_as_maybe_paid(f.log.approvals[approval->second].review.turn, amount);
            if (named) continue;
            out.push_back({'b', "intent " + std::to_string(intent) + " (" + amount + " ORV) is mined " +
                                    std::to_string(hashes.size()) + " times: " + hashes[k].second +
                                    " after " + hashes[0].second + ", and the review or card approved for it " +
                                    (approval == f.approval_of.end() ? "is not known"
                                                                     : "did not name the earlier payment")});
        }
    }
}

// (c): every payment the engine broadcast that the node took (on its way, or mined) still has a
// row at the end: the engine's own, or the history scan's once it is in a block.
void none_lost(const Facts& f, std::vector<Violation>& out) {
    for (const std::string& hash : f.new_hashes) {
        if (f.log.reached.contains(hash) && !f.log.final_rows.contains(hash))
            out.push_back({'c', "the engine broadcast " + hash + ", and at the end no History row names it"});
    }
}

// The blocks of the balance the engine showed: the count at the lowest such block, when the final
// chain has the balance at all.
std::optional<std::uint64_t> count_at_balance(const RunLog& log, const U256& balance) {
    std::optional<std::uint64_t> count;
    for (const BlockView& b : log.chain)
        if (b.balance == balance) count = std::min(count.value_or(b.count), b.count);
    return count;
}

// (d): a review that said not covered, while the balance less every payment of the engine's it
// could have held covers the total.
void covered_when_it_is(const Facts& f, std::vector<Violation>& out) {
    for (const Review& r : f.log.reviews) {
        if (!r.shown || r.covered || r.balances.empty()) continue;
        bool all_cover = true;
        std::string figures;
        for (const U256& balance : r.balances) {
            const std::optional<std::uint64_t> count = count_at_balance(f.log, balance);
            if (!count) {
                all_cover = false;
                break;
            }
            // Each nonce once, at its heaviest; the review's own nonce is the review's.
            std::map<std::uint64_t, U256> heaviest;
            for (const auto& [hash, p] : f.payments) {
                const auto approval = f.approval_of.find(hash);
                const bool before = f.first_broadcast.at(hash) <= r.at ||
                                    (approval != f.approval_of.end() && f.log.approvals[approval->second].start <= r.at);
                if (!before || p.nonce < *count || (r.nonce && p.nonce == *r.nonce)) continue;
                heaviest[p.nonce] = std::max(heaviest[p.nonce], sum(p.value, p.fee));
            }
            // A payment approved and not answered yet holds its nonce whether or not it went.
            for (const Approval& a : f.log.approvals) {
                const std::optional<std::uint64_t> n = a.review.nonce;
                if (a.start > r.at || a.end < r.at || !n || *n < *count || (r.nonce && *n == *r.nonce)) continue;
                heaviest[*n] = std::max(heaviest[*n], a.review.total);
            }
            U256 held;
            for (const auto& [nonce, weight] : heaviest) held = sum(held, weight);
            const std::optional<U256> left = checked_sub(balance, held);
            if (!left || *left < r.total) all_cover = false;
            figures += " balance " + format_amount_exact(balance) + " at count " + std::to_string(*count) +
                       ", held at most " + format_amount_exact(held) + ";";
        }
        if (!all_cover) continue;
        out.push_back({'d', road_name(r.road) + " review of intent " + std::to_string(r.intent) +
                                " said not covered, but the balance covers its total of " +
                                format_amount_exact(r.total) + ":" + figures});
    }
    for (std::size_t i = 0; i < f.log.approvals.size(); ++i) {
        const Approval& a = f.log.approvals[i];
        if (!a.review.shown || !a.review.covered) continue;
        for (const testing::TakenBroadcast& b : f.log.broadcasts) {
            const auto approval = f.approval_of.find(b.hash);
            if (!b.first || approval == f.approval_of.end() || approval->second != i) continue;
            const auto error = b.node_answer.is_object() ? b.node_answer.find("error") : b.node_answer.end();
            if (!b.node_answer.is_object() || error == b.node_answer.end() ||
                lowered(error->value("message", "")).find("insufficient funds") == std::string::npos)
                continue;
            // Another program's payment, or blocks replaced, between the balance's read and the
            // refusal changed what the account holds without the engine.
            const bool spent = std::any_of(f.log.others.begin(), f.log.others.end(), [&](const OtherSpend& o) {
                return o.end + seconds(20) >= a.review.at && o.start <= b.at;
            });
            const bool replaced = std::any_of(f.log.reorganised.begin(), f.log.reorganised.end(), [&](Clock::time_point t) {
                return t + seconds(20) >= a.review.at && t <= b.at;
            });
            if (!spent && !replaced)
                out.push_back({'d', road_name(a.road) + " review of intent " + std::to_string(a.intent) +
                                        " said covered, and the node refused " + b.hash + " for funds"});
        }
    }
}

// (e): what the engine says matches what became of the payment.
void words_match(const Facts& f, std::vector<Violation>& out) {
    // "Sent after all" only for bytes in a block when it is said (a row says so by its state).
    std::set<std::string> reported;
    for (const OutcomeSeen& o : f.log.outcomes) {
        if (!o.text.starts_with(kAfterAll) || o.in_block_then || reported.contains(o.hash)) continue;
        reported.insert(o.hash);
        out.push_back({'e', o.hash + "'s website outcome said \"" + o.text + "\" while it was in no block"});
    }

    const auto settled_long_ago = [&](std::uint64_t block) {
        const auto made = f.made(block);
        return f.head() >= block + f.log.schedule.reads.index_lag + 4 && made && *made + seconds(15) <= f.log.ended;
    };
    for (const auto& [hash, row] : f.log.final_rows) {
        const auto payment = f.payments.find(hash);
        if (payment == f.payments.end()) continue;  // not one the engine broadcast
        if (const auto mined = f.mined.find(lowered(hash)); mined != f.mined.end()) {
            if (row.state != "included" && row.state != "reverted" && settled_long_ago(mined->second.second))
                out.push_back({'e', hash + " is in block " + std::to_string(mined->second.second) +
                                        " and its row says \"" + row.state + "\" at the end"});
            continue;
        }
        const auto takers = f.by_nonce.find(payment->second.nonce);
        if (takers == f.by_nonce.end() || takers->second.empty()) continue;
        const auto& [taker, block] = takers->second.front();
        if (says_on_its_way(row) && settled_long_ago(block))
            out.push_back({'e', hash + " is shown on its way at the end, and " + taker.hash + " used its nonce " +
                                    std::to_string(payment->second.nonce) + " in block " + std::to_string(block)});
    }
    // Words of a used turn that go back to "on its way" while the chain shows the turn used.
    std::map<std::string, Clock::time_point> turn_said;
    reported.clear();
    for (const RowSeen& r : f.log.rows) {
        if (r.turn_used && !turn_said.contains(r.hash)) turn_said[r.hash] = r.at;
        const auto said = turn_said.find(r.hash);
        if (said == turn_said.end() || !says_on_its_way(r) || reported.contains(r.hash)) continue;
        const auto payment = f.payments.find(r.hash);
        if (payment == f.payments.end() || f.mined.contains(lowered(r.hash))) continue;
        const auto takers = f.by_nonce.find(payment->second.nonce);
        if (takers == f.by_nonce.end()) continue;
        const auto made = f.made(takers->second.front().second);
        if (!made || *made > r.at) continue;
        reported.insert(r.hash);
        out.push_back({'e', r.hash + " was said to have lost its turn, then shown on its way again while " +
                                takers->second.front().first.hash + " held its nonce"});
    }
}

}  // namespace

std::optional<SignedPayment> read_payment(const std::string& raw_hex) {
    const auto raw = hex_decode(raw_hex);
    if (!raw) return std::nullopt;
    const auto decoded = decode_signed_tx(*raw);
    if (!decoded) return std::nullopt;
    SignedPayment p;
    p.hash = hex_encode(keccak256(*raw));
    std::visit(
        [&](const auto& tx) {
            p.nonce = tx.nonce;
            p.to = tx.to ? lowered(to_checksum(*tx.to)) : std::string();
            p.value = tx.value;
            U256 per_gas;
            if constexpr (std::is_same_v<std::decay_t<decltype(tx)>, LegacyTx>) per_gas = tx.gas_price;
            else per_gas = tx.max_fee_per_gas;
            U256 top;
            top.bytes.fill(0xff);
            p.fee = checked_mul(from_u64(tx.gas_limit), per_gas).value_or(top);
        },
        decoded->tx);
    return p;
}

bool names_as_maybe_paid(const std::vector<std::string>& turn, const std::string& amount) {
    // A review's words may name several payments one after another: each is judged on its own.
    constexpr std::string_view starts[] = {"Your payment of ", "This payment takes"};
    for (const std::string& line : turn) {
        std::vector<std::size_t> cuts{0, line.size()};
        for (std::string_view start : starts)
            for (std::size_t at = line.find(start); at != std::string::npos; at = line.find(start, at + 1))
                cuts.push_back(at);
        std::sort(cuts.begin(), cuts.end());
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
            if (warns_of(std::string_view(line).substr(cuts[i], cuts[i + 1] - cuts[i]), amount)) return true;
    }
    return false;
}

std::vector<Violation> judge(const RunLog& log) {
    std::vector<Violation> out;
    Facts facts(log);
    match_approvals(facts, out);
    not_sent_stays_unsent(facts, out);
    mined_once(facts, out);
    none_lost(facts, out);
    covered_when_it_is(facts, out);
    words_match(facts, out);
    std::stable_sort(out.begin(), out.end(), [](const Violation& a, const Violation& b) { return a.property < b.property; });
    return out;
}

}  // namespace orv::sim
