// The user's roads through the engine, and the other program's: a review on the page and Send, a
// website's request answered on its card, the command-line tool paying from the same account; and
// the schedule's other steps.
#include <future>
#include <set>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "platform/process.hpp"
#include "sim/text.hpp"
#include "sim/world.hpp"

namespace orv::sim {

namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;




// No balance when the state sample is missing or its balance_wei is not a string; otherwise the
// decimal text is read as a U256.
std::optional<U256> balance_in(const std::optional<Value>& state) {
    if (!state || !(*state)["balance_wei"].is_string()) return std::nullopt;
    return decimal((*state)["balance_wei"]);
}

// The nonce a card's sentences name ("From ... (chain 31337), nonce 4").
std::optional<std::uint64_t> nonce_in(const Value& sentences) {
    for (const Value& line : sentences) {
        if (!line.is_string()) continue;
        const std::string& text = line.get_ref<const std::string&>();
        // rfind takes the last ", nonce " in a line, and the number starts 8 characters on, so
        // "..., nonce 4" gives 4; stoull stops at the first non-digit. A line with no number there
        // throws, and the next line is tried; the first line that parses wins.
        const auto at = text.rfind(", nonce ");
        if (at == std::string::npos) continue;
        try {
            return std::stoull(text.substr(at + 8));
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Words for the notes; "?" only for a value outside the enum.
std::string told_name(Told told) {
    switch (told) {
    case Told::nothing: return "no answer";
    case Told::sent: return "sent";
    case Told::turn_used: return "sent, another payment may have used its turn";
    case Told::refused: return "refused";
    case Told::review_again: return "review again";
    }
    return "?";
}

// What the page's Send was answered.
void read_send_answer(const testing::HttpAnswer& got, Approval& a) {
    auto body = json::parse(got.body);
    // A status of 0, or a body that is not a JSON object, is logged as no answer at all, whatever
    // the status.
    if (got.status == 0 || !body || !body->is_object()) {
        a.told = Told::nothing;
        return;
    }
    if (got.status == 200) {
        a.hash = lowered(body->value("hash", ""));
        // A 200 with a turn_used key still counts as sent, with the warning text kept in words;
        // without the key, words stays empty.
        a.told = body->contains("turn_used") ? Told::turn_used : Told::sent;
        a.words = body->value("turn_used", "");
        return;
    }
    // Any other status is a refusal unless the body sets review_again, which pay_on_page takes as
    // its cue to go round again.
    a.words = body->value("error", "");
    a.told = body->value("review_again", false) ? Told::review_again : Told::refused;
}

// The website's JSON-RPC answer: a result is the hash, and any other object is taken as an error
// with a message.
void read_site_answer(const Value& answer, Approval& a) {
    if (!answer.is_object()) {
        a.told = Told::nothing;
    } else if (answer.contains("result")) {
        a.told = Told::sent;
        a.hash = lowered(answer.value("result", ""));
    } else {
        a.told = Told::refused;
        a.words = answer["error"].value("message", "");
    }
}

}  // namespace

bool World::approves(const Review& review, const Step& step) const {
    // The user sends only a review that was shown and covered. A turn line mentioning "twice" or
    // "second payment" counts as a warning, and a warned review is sent only when the step says to
    // pay anyway.
    if (!review.shown || !review.covered) return false;
    const bool warned = std::any_of(review.turn.begin(), review.turn.end(), [](const std::string& line) {
        return line.find("twice") != std::string::npos || line.find("second payment") != std::string::npos;
    });
    return !warned || step.pay_when_warned;
}

Review World::quote(std::size_t intent, std::string& quote_id) {
    const Intent& in = schedule_.intents[intent];
    Review r;
    r.intent = intent;
    r.road = Road::page;
    // The state is sampled on both sides of the quote so that the balance the quote read is among
    // the two; equal samples are kept once, the earlier first.
    const auto before = state();
    const testing::HttpAnswer got = page("POST", "api/send/quote", Value{{"to", in.to}, {"amount", in.amount}}.dump());
    r.at = Clock::now();
    const auto after = state();
    for (const auto& b : {balance_in(before), balance_in(after)})
        if (b && std::find(r.balances.begin(), r.balances.end(), *b) == r.balances.end()) r.balances.push_back(*b);
    auto q = json::parse(got.body);
    // Anything but a 200 object with sendable true leaves shown false, and the body, or "no
    // answer" for an empty one, becomes the error.
    if (got.status != 200 || !q || !q->is_object() || q->value("sendable", false) != true) {
        r.error = got.body.empty() ? "no answer" : got.body;
        return r;
    }
    r.shown = true;
    // A missing covered flag counts as covered. The nonce is kept only when it is an unsigned
    // number, and a quote gives at most one turn line.
    r.covered = q->value("covered", true);
    if ((*q)["nonce"].is_number_unsigned()) r.nonce = (*q)["nonce"].get<std::uint64_t>();
    r.total = decimal((*q)["total_max_wei"]);
    if ((*q)["turn"].is_string()) r.turn.push_back((*q)["turn"].get<std::string>());
    quote_id = q->value("quote_id", "");
    return r;
}

void World::pay_on_page(const Step& step) {
    const std::string amount = schedule_.intents[step.intent].amount;
    // At most three reviews: a new round starts only when Send was answered review_again.
    for (int round = 0; round < 3; ++round) {
        std::string quote_id;
        Review r = quote(step.intent, quote_id);
        {
            std::lock_guard lock(log_mutex_);
            log_.reviews.push_back(r);
        }
        if (!r.shown) {
            note("page: the review of " + amount + " ORV failed: " + r.error.substr(0, 300));
            return;
        }
        note("page: review of " + amount + " ORV, nonce " + std::to_string(r.nonce.value_or(0)) +
             (r.covered ? ", covered" : ", not covered") + (r.turn.empty() ? "" : "; it says: " + r.turn.front()));
        // The other program's payment and the user's look happen in the first round alone, so they
        // fall between the first review and its Send.
        if (round == 0 && step.between) pay_with_tool(*step.between);
        if (round == 0) std::this_thread::sleep_for(step.pause);
        if (!approves(r, step)) {
            note("page: the user does not send");
            return;
        }
        Approval a{step.intent, Road::page, r, Clock::now(), {}, Told::nothing, {}, {}};
        // The step's fault is armed for the first broadcast before Send, and reset to an empty
        // fault after Send is answered.
        shape_.next_first_broadcast(step.fault);
        const std::string body = Value{{"quote_id", quote_id}}.dump();
        // Send runs on its own thread so that a restart can be made while the request is still
        // waiting; the answer time is taken when the request returns.
        auto sending = std::async(std::launch::async, [this, body] {
            testing::HttpAnswer got = page("POST", "api/send", body);
            return std::pair(std::move(got), Clock::now());
        });
        if (round == 0 && step.restart) {
            std::this_thread::sleep_for(step.restart->after);
            restart(*step.restart);
        }
        auto [got, at] = sending.get();
        shape_.next_first_broadcast({});
        a.end = at;
        read_send_answer(got, a);
        note("page: Send answered " + told_name(a.told) + (a.hash.empty() ? "" : " " + a.hash) +
             (a.words.empty() ? "" : ": " + a.words));
        {
            std::lock_guard lock(log_mutex_);
            log_.approvals.push_back(a);
        }
        if (a.told != Told::review_again) return;
    }
}

void World::pay_on_site(const Step& step) {
    const Intent& in = schedule_.intents[step.intent];
    const Value params = Value::array({Value{{"from", account_}, {"to", in.to},
                                            {"value", to_quantity(parse_amount(in.amount).value().bytes)}}});
    // next_call_id_ gives each request its own JSON-RPC id.
    const std::string body =
        Value{{"jsonrpc", "2.0"}, {"id", next_call_id_++}, {"method", "eth_sendTransaction"}, {"params", params}}.dump();
    // The port is copied so that the asking thread uses the one read here.
    const std::uint16_t port = bridge_port_;
    auto asking = std::async(std::launch::async, [this, port, body] {
        Value answer = site_ask(port, body);
        return std::pair(std::move(answer), Clock::now());
    });
    // decided holds the ids of cards already answered, so a poll does not pick them again. waiting
    // holds the approval whose yes was taken, until the site answers or the card shows again.
    std::set<std::uint64_t> decided;
    std::optional<Approval> waiting;
    bool first = true;    // until a yes is taken
    bool looked = false;  // the user has looked at the first card a while
    bool reviewed = false;
    for (;;) {
        // The request's next card, or the site's answer.
        std::optional<Value> card;
        std::optional<U256> before;
        // Polls every 150 ms until a new card appears, the site's request finishes, or 90 s pass.
        // The balance is sampled before each poll, so before is the sample just ahead of the poll
        // that found the card. When several cards match, the last in the list is taken.
        const auto give_up = Clock::now() + seconds(90);
        while (!card && asking.wait_for(milliseconds(150)) != std::future_status::ready && Clock::now() < give_up) {
            before = balance_in(state());
            auto pending = json::parse(page("GET", "api/bridge/pending").body);
            if (!pending || !pending->is_array()) continue;
            for (const Value& r : *pending) {
                if (r.value("origin", "") == kSite && r["ask"].value("kind", "") == "send_transaction" &&
                    !decided.contains(r.value("id", std::uint64_t{0})))
                    card = r;
            }
        }
        // With no card, get() waits for the site's answer even after the 90 s ran out. That answer
        // finishes a taken yes; a request that ended before any card is logged as a failed review;
        // after only noes, nothing is logged.
        if (!card) {
            auto [answer, at] = asking.get();
            if (waiting) {
                waiting->end = at;
                read_site_answer(answer, *waiting);
                note("website: answered " + told_name(waiting->told) + (waiting->hash.empty() ? "" : " " + waiting->hash) +
                     (waiting->words.empty() ? "" : ": " + waiting->words));
                std::lock_guard lock(log_mutex_);
                log_.approvals.push_back(*waiting);
            } else if (!reviewed) {
                Review r{Clock::now(), step.intent, Road::site};
                r.error = answer.dump();
                note("website: the request ended before a card: " + r.error.substr(0, 300));
                std::lock_guard lock(log_mutex_);
                log_.reviews.push_back(r);
            }
            break;
        }
        if (waiting) {  // the card came again: the yes went nowhere
            waiting->told = Told::review_again;
            waiting->end = Clock::now();
            std::lock_guard lock(log_mutex_);
            log_.approvals.push_back(*waiting);
            waiting.reset();
        }
        const Value& ask = (*card)["ask"];
        Review r{Clock::now(), step.intent, Road::site, true, ask.value("covered", true), nonce_in(ask["sentences"]),
                 decimal(ask["total_max_wei"])};
        // Unlike a quote, a card may carry several turn lines, and its nonce comes from its
        // sentences.
        for (const Value& line : ask.value("turn", Value::array())) r.turn.push_back(line.get<std::string>());
        const auto after = balance_in(state());
        for (const auto& b : {before, after})
            if (b && std::find(r.balances.begin(), r.balances.end(), *b) == r.balances.end()) r.balances.push_back(*b);
        reviewed = true;
        {
            std::lock_guard lock(log_mutex_);
            log_.reviews.push_back(r);
        }
        note("website: card for " + in.amount + " ORV, nonce " + std::to_string(r.nonce.value_or(0)) +
             (r.covered ? ", covered" : ", not covered") +
             (r.turn.empty() ? "" : "; it says: " + r.turn.front()));
        // The tool's payment and the pause happen once, at the first card, however many cards
        // come.
        if (!looked) {
            if (step.between) pay_with_tool(*step.between);
            std::this_thread::sleep_for(step.pause);
            looked = true;
        }
        const std::uint64_t id = (*card).value("id", std::uint64_t{0});
        // The id is marked decided before answering, so the same card is not picked again while
        // its decision is in flight.
        decided.insert(id);
        if (!approves(r, step)) {
            page("POST", "api/bridge/decide", Value{{"id", id}, {"yes", false}}.dump());
            note("website: the user says no");
            continue;
        }
        shape_.next_first_broadcast(step.fault);
        Approval a{step.intent, Road::site, r, Clock::now(), {}, Told::nothing, {}, {}};
        const auto decided_yes = json::parse(
            page("POST", "api/bridge/decide", Value{{"id", id}, {"yes", true}, {"digest", (*card)["digest"]}}.dump()).body);
        // Erasing the id lets the next poll pick the same card up again.
        if (!decided_yes || decided_yes->value("answered", false) != true) {
            note("website: the yes was not taken; the card is read again");
            decided.erase(id);
            continue;
        }
        waiting = a;
        // The restart is made only after the first yes that was taken.
        if (first && step.restart) {
            std::this_thread::sleep_for(step.restart->after);
            restart(*step.restart);
        }
        first = false;
    }
    // Resets the armed fault whether or not any yes was given.
    shape_.next_first_broadcast({});
}

void World::pay_with_tool(std::size_t intent) {
    const Intent& in = schedule_.intents[intent];
    OtherSpend o{intent, Clock::now(), {}, {}};
    auto run = platform::run_process({testing::binary_path("cli/for-tests/orvane-wallet").string(), "--rpc", node_.url(),
                                      "send", "--key-hex", key_hex_, "--to", in.to, "--amount", in.amount});
    o.end = Clock::now();
    // Only a zero exit counts, and then the first line of standard output is the hash. Otherwise
    // the hash stays empty and the note carries standard error or the error of starting the
    // process; the spend is logged either way.
    if (run && run->exit_code == 0) o.hash = lowered(run->out.substr(0, run->out.find('\n')));
    note("tool: paid " + in.amount + " ORV: " +
         (o.hash.empty() ? "failed: " + (run ? run->err : format_error(run.error())) : o.hash));
    std::lock_guard lock(log_mutex_);
    log_.others.push_back(o);
}

// As a user would: a payment that History shows on its way (its turn passed reads so too), or
// sent, is not paid again; one not sent, or said to have lost its turn, is.
bool World::shown_going(std::size_t intent) {
    // A row matches the intent by kind sent, by recipient compared in lower case, and by amount
    // compared as text, which alone tells intents apart because each has its own amount. A
    // matching row that was taken back, was dropped or has turn_used does not stop a payment. With
    // no state sample, the payment is made.
    const Intent& in = schedule_.intents[intent];
    const auto s = state();
    if (!s) return false;
    for (const Value& row : (*s)["history"]) {
        const std::string st = row.value("state", "");
        const bool going = st != "taken_back" && st != "dropped" && !row.contains("turn_used");
        if (row.value("kind", "") == "sent" && lowered(row.value("to", "")) == lowered(in.to) &&
            row.value("value_orv", "") == in.amount && going) {
            note("the user sees " + in.amount + " ORV " + st + " in History and does not pay it again");
            return true;
        }
    }
    return false;
}

void World::pay(const Step& step) {
    // The check runs on every pay, retries included, so a retry is skipped once History shows the
    // payment going.
    if (shown_going(step.intent)) return;
    if (step.road == Road::page) pay_on_page(step);
    else pay_on_site(step);
}

void World::run_step(const Step& step) {
    switch (step.kind) {
    case StepKind::pay: {
        // The tool pays at once: no History check, no review, no retry.
        if (step.road == Road::tool) {
            pay_with_tool(step.intent);
            return;
        }
        // The count of approvals before paying tells whether this payment added one. If none was
        // added, told stays empty, which compares unequal to both values below, and no retry is
        // made.
        std::size_t approvals = 0;
        {
            std::lock_guard lock(log_mutex_);
            approvals = log_.approvals.size();
        }
        pay(step);
        if (!step.retry) return;
        // Told it was refused, or that its turn may have gone to another payment: paid again.
        std::optional<Told> told;
        {
            std::lock_guard lock(log_mutex_);
            if (log_.approvals.size() > approvals) told = log_.approvals.back().told;
        }
        if (told != Told::refused && told != Told::turn_used) return;
        std::this_thread::sleep_for(step.retry->after);
        // The retry copies only the road, intent, fault and pay_when_warned. With no between,
        // pause, restart or retry of its own, it is made at most once and with no look.
        Step again;
        again.kind = StepKind::pay;
        again.road = step.retry->road;
        again.intent = step.intent;
        again.fault = step.retry->fault;
        again.pay_when_warned = step.pay_when_warned;
        note("the user pays " + schedule_.intents[step.intent].amount + " ORV again");
        pay(again);
        return;
    }
    case StepKind::wait: std::this_thread::sleep_for(step.pause); return;
    case StepKind::pause_blocks:
        // Stores the end of the pause as Clock ticks since the clock's epoch.
        blocks_paused_until_ = (Clock::now() + step.pause).time_since_epoch().count();
        note("no blocks for " + std::to_string(step.pause.count()) + " ms");
        return;
    case StepKind::reorg:
        reorganise(step.depth);
        note("reorganised " + std::to_string(step.depth) + " blocks deep");
        return;
    case StepKind::restart: restart(*step.restart); return;
    }
}

}  // namespace orv::sim
