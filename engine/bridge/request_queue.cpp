#include "engine/bridge/request_queue.hpp"

#include <algorithm>
#include <chrono>
#include <ranges>
#include <utility>

#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "core/text.hpp"
#include "engine/bridge/site.hpp"
#include "engine/data/records.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// What the page shows for each kind of request; "{}" places are filled in order.
namespace text {
constexpr std::string_view connect_title = "{} asks to see your address";
constexpr std::string_view send_title = "{} asks you to send a transaction";
constexpr std::string_view message_title = "{} asks you to sign a message";
constexpr std::string_view typed_title = "{} asks you to sign typed data";
constexpr std::string_view watch_title = "{} asks to show the token {}";
constexpr std::string_view connect_sees =
    "It will see your address and your balance, and can ask you to sign or send; every request is shown here first.";
constexpr std::string_view connect_undo = "Disconnect it any time in Settings.";
constexpr std::string_view message_line = "Message: {}";
constexpr std::string_view message_costs =
    "Signing a message costs nothing and moves nothing; a site may use it to prove you hold this address.";
constexpr std::string_view hidden_warning =
    "Warning: this message holds invisible, control or direction-changing characters, shown here as <U+...>; "
    "a site has no honest use for them";
constexpr std::string_view binary_message = "Binary data, {} bytes, not text: sign only if you know what it is.";
constexpr std::string_view watch_line = "Contract {}; the display only, nothing is approved.";
// What became of a payment the user approved.
constexpr std::string_view sending = "Sending\u2026";
constexpr std::string_view sent = "Sent: {}";
// The node's words carry the wallet's after them: a refused payment's bytes may still be mined,
// and the wallet watches for them, so nothing here says that nothing went.
constexpr std::string_view node_refused = "The node refused it: {}.";
constexpr std::string_view not_sent = "Not sent: {}.";
// Once the payment has its record, what became of it as the history says it; one the node refused
// that reached the network after all is told so.
constexpr std::string_view on_its_way = "On its way, waiting for a block.";
constexpr std::string_view in_block = "Sent: in block {}.";
constexpr std::string_view failed_in_block = "Failed in block {}; its fee was paid.";
constexpr std::string_view turn_passed = "Its turn has passed; the wallet keeps looking for it.";
constexpr std::string_view turn_taken = "Not sent: another payment took its turn.";
// A refused payment the wallet no longer watches for: the chain gave its turn to another payment.
constexpr std::string_view refused_turn_taken =
    "Not sent: the node refused it, and another payment from this account has used its turn since.";
constexpr std::string_view after_all_in_block = "Sent after all: the node refused it, but it is in block {}.";
// A payment taken back without the node's words: the node was not reached.
constexpr std::string_view unreached = "the node could not be reached";
}  // namespace text

// The approving button's caption of each kind.
std::string_view yes_caption(const Ask& ask) {
    struct Caption {
        std::string_view operator()(const AskConnect&) const { return "Connect"; }
        std::string_view operator()(const AskSendTransaction&) const { return "Send"; }
        std::string_view operator()(const AskSignMessage&) const { return "Sign"; }
        std::string_view operator()(const AskSignTypedData&) const { return "Sign"; }
        std::string_view operator()(const AskWatchAsset&) const { return "Show it"; }
    };
    return std::visit(Caption{}, ask);
}

// The addresses in full and checksummed, each with its role; written only when there are some.
void add_addresses(json::Value& v, const std::vector<NamedAddress>& addresses) {
    if (addresses.empty()) return;
    json::Value list = json::Value::array();
    for (const NamedAddress& a : addresses) list.push_back({{"address", to_checksum(a.address)}, {"role", a.role}});
    v["addresses"] = std::move(list);
}

json::Value ask_json(const Ask& ask) {
    struct Form {
        json::Value operator()(const AskConnect&) const { return {{"kind", "connect"}}; }
        json::Value operator()(const AskSendTransaction& a) const {
            json::Value v{{"differs", a.differs ? json::Value(*a.differs) : json::Value()},
                          {"kind", "send_transaction"},
                          {"sentences", a.sentences}};
            if (!a.expected.empty()) v["expected"] = a.expected;
            if (!a.turn.empty()) v["turn"] = a.turn;
            if (a.gas_short) v["gas_short"] = *a.gas_short;
            if (a.coins_lost) v["coins_lost"] = *a.coins_lost;
            if (a.expected_fails) v["expected_fails"] = true;
            if (a.again) v["again"] = *a.again;
            add_addresses(v, a.addresses);
            if (a.figures) {
                v["fee_max_orv"] = a.figures->fee_max_orv;
                v["first_send"] = a.figures->first_send;
                v["total_max_orv"] = a.figures->total_max_orv;
                v["value_orv"] = a.figures->value_orv;
            }
            return v;
        }
        json::Value operator()(const AskSignMessage& a) const {
            return {
                {"bytes", a.bytes}, {"kind", "sign_message"}, {"text", a.text ? json::Value(*a.text) : json::Value()}};
        }
        json::Value operator()(const AskSignTypedData& a) const {
            json::Value v{{"chain_id", a.chain_id ? json::Value(*a.chain_id) : json::Value()},
                          {"kind", "sign_typed_data"},
                          {"lines", a.lines}};
            add_addresses(v, a.addresses);
            return v;
        }
        json::Value operator()(const AskWatchAsset& a) const {
            return {{"address", to_checksum(a.address)}, {"kind", "watch_asset"}, {"symbol", a.symbol}};
        }
    };
    return std::visit(Form{}, ask);
}

// Removes every record with the id, the others keeping their order; false when there was none.
bool remove_id(std::vector<PendingRequest>& requests, std::uint64_t id) {
    return std::erase_if(requests, [id](const PendingRequest& r) { return r.id == id; }) > 0;
}

// One request as the page reads it, without its digest.
json::Value request_json(const PendingRequest& r, const EngineState* state) {
    json::Value ask = ask_json(r.ask);
    if (const auto* send = std::get_if<AskSendTransaction>(&r.ask); send != nullptr && send->card)
        add_card_money(ask, *send, state);
    return {{"ask", std::move(ask)},
            {"created_unix", r.created_unix},
            {"host", r.host},
            {"id", r.id},
            {"lines", r.lines},
            {"origin", r.origin},
            {"title", r.title},
            {"yes", r.yes}};
}

std::string_view state_name(OutcomeState state) {
    switch (state) {
    case OutcomeState::sending: return "sending";
    case OutcomeState::sent: return "sent";
    case OutcomeState::refused: return "refused";
    case OutcomeState::not_sent: return "not_sent";
    }
    return "sending";
}

// Words that end a sentence of their own lose its stop: the text around them puts its own.
std::string unstopped(std::string words) {
    while (!words.empty() && (words.back() == '.' || words.back() == ' ')) words.pop_back();
    return words;
}

// The record's word for the page: its state's name, one taken back "refused".
std::string_view record_state_name(const OutcomeRecord& r) {
    return r.state == PaymentState::taken_back ? state_name(OutcomeState::refused) : payment_state_name(r.state);
}

std::string record_text(const RequestOutcome& o, const OutcomeRecord& r) {
    // Not sent as far as its broadcast knew, and no longer taken back: the node showed it after all.
    const bool after_all = o.state != OutcomeState::sent;
    const std::string block = std::to_string(r.block);
    // Sent after all only once in a block; until then, what its record says of the refusal.
    if (!r.doubt.empty() && !payment_in_block(r.state)) return r.doubt;
    switch (r.state) {
    case PaymentState::sending:
    case PaymentState::open: return std::string(text::on_its_way);
    case PaymentState::included: return fill(after_all ? text::after_all_in_block : text::in_block, {block});
    case PaymentState::reverted: return fill(text::failed_in_block, {block});
    case PaymentState::passed: return std::string(text::turn_passed);
    case PaymentState::dropped: return std::string(text::turn_taken);
    case PaymentState::taken_back:
        if (r.final) return std::string(text::refused_turn_taken);
        return fill(o.state == OutcomeState::refused ? text::node_refused : text::not_sent, {unstopped(o.words)});
    }
    return std::string(text::on_its_way);
}

std::string outcome_text(const RequestOutcome& o) {
    if (o.record && o.state != OutcomeState::sending) return record_text(o, *o.record);
    switch (o.state) {
    case OutcomeState::sending: return std::string(text::sending);
    case OutcomeState::sent: return fill(text::sent, {o.hash.value_or("")});
    case OutcomeState::refused: return fill(text::node_refused, {unstopped(o.words)});
    case OutcomeState::not_sent: return fill(text::not_sent, {unstopped(o.words)});
    }
    return std::string(text::sending);
}

}  // namespace

std::string host_from_origin(std::string_view origin) {
    std::string_view rest = trim(origin);
    if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    return std::string(rest.substr(0, rest.find('/')));
}

std::string ask_title(const Ask& ask, std::string_view host) {
    struct Title {
        std::string_view host;
        std::string operator()(const AskConnect&) const { return fill(text::connect_title, {host}); }
        std::string operator()(const AskSendTransaction&) const { return fill(text::send_title, {host}); }
        std::string operator()(const AskSignMessage&) const { return fill(text::message_title, {host}); }
        std::string operator()(const AskSignTypedData&) const { return fill(text::typed_title, {host}); }
        std::string operator()(const AskWatchAsset& a) const { return fill(text::watch_title, {host, a.symbol}); }
    };
    return std::visit(Title{host}, ask);
}

std::vector<std::string> ask_lines(const Ask& ask) {
    using Lines = std::vector<std::string>;
    struct Review {
        Lines operator()(const AskConnect&) const {
            return {std::string(text::connect_sees), std::string(text::connect_undo)};
        }
        Lines operator()(const AskSendTransaction& a) const {
            Lines lines = a.sentences;
            lines.insert(lines.end(), a.turn.begin(), a.turn.end());
            lines.insert(lines.end(), a.expected.begin(), a.expected.end());
            if (a.differs) lines.push_back(*a.differs);
            return lines;
        }
        Lines operator()(const AskSignMessage& a) const {
            if (a.text) {
                // Every character that is signed is seen: one that would show nothing or reorder
                // the others is shown as an escape, and the user is warned.
                bool escaped = false;
                Lines lines{fill(text::message_line, {visible_text(*a.text, true, escaped)})};
                if (escaped) lines.emplace_back(text::hidden_warning);
                lines.emplace_back(text::message_costs);
                return lines;
            }
            return {fill(text::binary_message, {std::to_string(a.bytes)})};
        }
        Lines operator()(const AskSignTypedData& a) const { return a.lines; }
        Lines operator()(const AskWatchAsset& a) const { return {fill(text::watch_line, {short_address(a.address)})}; }
    };
    return std::visit(Review{}, ask);
}

namespace {

// How often a waiting request looks whether its website is still there.
constexpr auto kLeaveCheck = std::chrono::milliseconds(250);
// The requests taken off for their site's leaving that are remembered, for a late answer.
constexpr std::size_t kLeftKept = 64;

// Takes a request off the page because its site left. Called with the lock held.
void take_off_for_leaving(RequestQueue& queue, std::uint64_t id) {
    if (!remove_id(queue.requests, id)) return;
    queue.left.push_back(id);
    if (queue.left.size() > kLeftKept) queue.left.pop_front();
    queue.changed.notify_all();
}

bool is_connect(const PendingRequest& r) { return std::holds_alternative<AskConnect>(r.ask); }

// The record the page shows for a request, without its id and times.
PendingRequest record_of(std::string_view origin, Ask ask) {
    PendingRequest record;
    record.origin = std::string(origin);
    record.host = host_from_origin(origin);
    record.title = ask_title(ask, record.host);
    record.lines = ask_lines(ask);
    record.yes = std::string(yes_caption(ask));
    record.ask = std::move(ask);
    return record;
}

// Puts the record on the page under the next id. Called with the lock held.
std::uint64_t show(RequestQueue& queue, PendingRequest record) {
    record.id = ++queue.last_id;
    record.created = mono_now();
    record.created_unix = unix_now();
    queue.requests.push_back(std::move(record));
    return queue.last_id;
}

// Whether a request (not a connect) from the origin finds a place: those on the page and those
// being prepared count alike. Called with the lock held.
bool place_free(const RequestQueue& queue, std::string_view origin) {
    std::size_t from_origin = 0, in_share = 0;
    for (const PendingRequest& r : queue.requests) {
        if (is_connect(r)) continue;
        ++in_share;
        from_origin += r.origin == origin;
    }
    for (const auto& [hold, held_origin] : queue.held) {
        ++in_share;
        from_origin += held_origin == origin;
    }
    return in_share < max_pending_requests && from_origin < max_pending_per_origin;
}

using SiteCounts = std::map<std::string, std::size_t, std::less<>>;

std::size_t count_of(const SiteCounts& counts, std::string_view site) {
    const auto it = counts.find(site);
    return it == counts.end() ? 0 : it->second;
}

bool on_page(const RequestQueue& queue, std::uint64_t id) {
    return std::ranges::any_of(queue.requests, [id](const PendingRequest& r) { return r.id == id; });
}

// Shows the connects in line while the page has room for them, each time the oldest of the site
// with the fewest on the page, a site at most `max_connects_shown_per_site` and the last place
// only to a site with none, and wakes their askers so that their wait starts. Called with the lock
// held after anything left the page.
void show_in_turn(RequestQueue& queue) {
    auto shown = static_cast<std::size_t>(std::ranges::count_if(queue.requests, is_connect));
    SiteCounts by_site;
    for (const ConnectAsk& c : queue.connects)
        if (c.id != 0 && !c.outcome && on_page(queue, c.id)) ++by_site[c.site];
    bool any = false;
    while (shown < max_pending_connects) {
        // The last place is kept for a site with none on the page.
        const std::size_t most_of_site = shown + 1 == max_pending_connects ? 0 : max_connects_shown_per_site - 1;
        ConnectAsk* next = nullptr;
        for (ConnectAsk& c : queue.connects) {
            if (c.id != 0 || c.outcome) continue;
            const std::size_t of_site = count_of(by_site, c.site);
            if (of_site > most_of_site) continue;
            if (next == nullptr || of_site < count_of(by_site, next->site)) next = &c;
        }
        if (next == nullptr) break;
        next->id = show(queue, record_of(next->origin, AskConnect{}));
        next->deadline = queue.requests.back().created + queue.answer_wait;
        ++by_site[next->site];
        ++shown;
        any = true;
    }
    if (any) queue.changed.notify_all();
}

// Gives the connect its outcome and takes it off the page; the next in line is shown. Called
// with the lock held.
void settle(RequestQueue& queue, ConnectAsk& c, ConnectOutcome outcome) {
    if (c.outcome) return;
    c.outcome = outcome;
    if (c.id != 0 && outcome.why == Unanswered::site_left && !outcome.answer) take_off_for_leaving(queue, c.id);
    else if (c.id != 0) (void)remove_id(queue.requests, c.id);
    show_in_turn(queue);
    queue.changed.notify_all();
}

// Whether every ask of the connect came from a site that has left since (an ask that cannot tell
// stays).
bool all_left(const ConnectAsk& c) {
    return c.askers > 0 && c.site_checks.size() == c.askers &&
           std::ranges::all_of(c.site_checks, [](const std::function<bool()>& left) { return left(); });
}

// The user's answer to the shown connect, when the page gave one. Called with the lock held.
void take_answer(RequestQueue& queue, ConnectAsk& c) {
    if (c.id == 0 || c.outcome) return;
    const auto it = queue.answers.find(c.id);
    if (it == queue.answers.end()) return;
    ConnectOutcome outcome{it->second, Unanswered::timed_out, std::nullopt};
    queue.answers.erase(it);
    if (const auto why = queue.withdrawn.find(c.id); why != queue.withdrawn.end()) {
        outcome.withdrawn = why->second;
        queue.withdrawn.erase(why);
    }
    c.outcome = outcome;
}

// The sites whose connect gave way to another's that are remembered.
constexpr std::size_t kGaveWayKept = 256;

bool gave_way_before(const RequestQueue& queue, std::string_view site) {
    return std::ranges::find(queue.gave_way, site) != queue.gave_way.end();
}

void remember_gave_way(RequestQueue& queue, const std::string& site) {
    std::erase(queue.gave_way, site);
    queue.gave_way.push_back(site);
    if (queue.gave_way.size() > kGaveWayKept) queue.gave_way.pop_front();
}

// Makes room in the line for the new connect, which waits there: false when it may not stay (its
// site has as many in line as one may, or only its own site waits there). When the line is full a
// connect of another site gives way to it (see `max_connects_in_line`). Called with the lock held.
bool room_in_line(RequestQueue& queue, const ConnectAsk& added) {
    std::size_t in_line = 0, of_site = 0;
    ConnectAsk* oldest = nullptr;
    ConnectAsk* newest = nullptr;
    ConnectAsk* newest_gave_way = nullptr;
    for (ConnectAsk& c : queue.connects) {
        if (c.id != 0 || c.outcome) continue;
        ++in_line;
        of_site += c.site == added.site;
        if (&c == &added || c.site == added.site) continue;
        // In arrival order: later ones are newer.
        if (oldest == nullptr) oldest = &c;
        newest = &c;
        if (gave_way_before(queue, c.site)) newest_gave_way = &c;
    }
    if (of_site > max_connects_in_line_per_site) return false;
    if (in_line <= max_connects_in_line) return true;
    ConnectAsk* gives = newest_gave_way != nullptr          ? newest_gave_way
                        : gave_way_before(queue, added.site) ? oldest
                                                             : newest;
    if (gives == nullptr) return false;
    remember_gave_way(queue, gives->site);
    settle(queue, *gives, ConnectOutcome{std::nullopt, Unanswered::line_full, std::nullopt});
    return true;
}

struct Unasked {
    Unanswered* why;
    std::optional<bool> operator()(Unanswered reason) const {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    }
};

// One ask of an origin to connect: it joins the origin's connect when one waits, else puts one in
// line (shown at once while the page has room), and waits for its outcome. Called with the lock
// held.
std::optional<bool> ask_connect(RequestQueue& queue, std::unique_lock<std::mutex>& lock, std::string_view origin,
                                std::optional<Withdrawal>* withdrawn, const std::function<bool()>& site_left,
                                Unasked none, const std::function<void()>& waiting) {
    auto it = queue.connects.end();
    for (auto c = queue.connects.begin(); c != queue.connects.end(); ++c)
        if (!c->outcome && c->origin == origin) it = c;
    if (it != queue.connects.end()) {
        if (it->askers >= max_connect_asks_per_origin) return none(Unanswered::connect_pending);
    } else {
        if (site_left && site_left()) return none(Unanswered::site_left);  // never shown for nobody
        it = queue.connects.insert(queue.connects.end(), ConnectAsk{std::string(origin), site_of(origin)});
        show_in_turn(queue);
        if (it->id == 0 && !room_in_line(queue, *it)) {
            queue.connects.erase(it);
            return none(Unanswered::line_full);
        }
    }
    ++it->askers;
    // The page's answer asks whether the site is still there: only while this ask waits.
    const auto check = site_left ? it->site_checks.insert(it->site_checks.end(), site_left) : it->site_checks.end();
    if (waiting) {
        // The entry stays while this ask is one of its askers.
        lock.unlock();
        waiting();
        lock.lock();
    }
    const auto leave = [&] {  // true for the last ask to leave
        if (site_left) it->site_checks.erase(check);
        return --it->askers == 0;
    };
    for (;;) {
        take_answer(queue, *it);
        if (it->outcome) break;
        if (it->id != 0 && mono_now() >= it->deadline) {
            settle(queue, *it, ConnectOutcome{});
            break;
        }
        // A site that closed its connection would never see the answer; the connect stays while
        // another ask of the origin waits for it (a page loaded again, say).
        if (site_left && site_left()) {
            if (leave()) {
                settle(queue, *it, ConnectOutcome{std::nullopt, Unanswered::site_left, std::nullopt});
                queue.connects.erase(it);
            }
            return none(Unanswered::site_left);
        }
        if (it->id != 0 && site_left) queue.changed.wait_until(lock, std::min(it->deadline, mono_now() + kLeaveCheck));
        else if (it->id != 0) queue.changed.wait_until(lock, it->deadline);
        else if (site_left) queue.changed.wait_for(lock, kLeaveCheck);
        else queue.changed.wait(lock);
    }
    const ConnectOutcome outcome = *it->outcome;
    if (leave()) queue.connects.erase(it);
    if (outcome.withdrawn && withdrawn != nullptr) *withdrawn = outcome.withdrawn;
    if (!outcome.answer) return none(outcome.why);
    return outcome.answer;
}

}  // namespace

PromptPlace& PromptPlace::operator=(PromptPlace&& other) noexcept {
    if (this != &other) {
        give_back();
        queue_ = std::exchange(other.queue_, nullptr);
        hold_ = other.hold_;
        origin_ = std::move(other.origin_);
    }
    return *this;
}

void PromptPlace::give_back() {
    if (queue_ == nullptr) return;
    std::lock_guard lock(queue_->mutex);
    queue_->held.erase(hold_);
    queue_->removed_holds.erase(hold_);
    queue_ = nullptr;
}

PromptPlace take_place(RequestQueue& queue, std::string_view origin, std::optional<std::uint64_t> since) {
    std::lock_guard lock(queue.mutex);
    PromptPlace place;
    const bool removed_since = since && std::ranges::any_of(queue.removed, [&](const auto& r) {
                                   return r.first > *since && r.second == origin;
                               });
    if (!removed_since && !place_free(queue, origin)) return place;
    place.queue_ = &queue;
    place.hold_ = ++queue.last_hold;
    place.origin_ = std::string(origin);
    queue.held.emplace(place.hold_, place.origin_);
    if (removed_since) queue.removed_holds.insert(place.hold_);
    return place;
}

std::optional<bool> ask_user(RequestQueue& queue, std::string_view origin, Ask ask,
                             std::optional<Withdrawal>* withdrawn, const std::function<bool()>& site_left,
                             Unanswered* unanswered, const std::function<void()>& waiting,
                             PendingRequest* answered) {
    if (!std::holds_alternative<AskConnect>(ask))
        return ask_user(take_place(queue, origin), std::move(ask), withdrawn, site_left, unanswered, waiting,
                        answered);
    std::unique_lock lock(queue.mutex);
    return ask_connect(queue, lock, origin, withdrawn, site_left, Unasked{unanswered}, waiting);
}

std::optional<bool> ask_user(PromptPlace place, Ask ask, std::optional<Withdrawal>* withdrawn,
                             const std::function<bool()>& site_left, Unanswered* unanswered,
                             const std::function<void()>& waiting, PendingRequest* answered) {
    const Unasked none{unanswered};
    if (!place) return none(Unanswered::no_place);
    RequestQueue& queue = *place.queue_;
    PendingRequest record = record_of(place.origin_, std::move(ask));
    std::unique_lock lock(queue.mutex);
    // The place taken becomes the request shown, in one hold of the lock.
    queue.held.erase(place.hold_);
    place.queue_ = nullptr;
    if (queue.removed_holds.erase(place.hold_) > 0) {
        if (withdrawn != nullptr) *withdrawn = Withdrawal::site_removed;
        return none(Unanswered::timed_out);
    }
    if (site_left && site_left()) return none(Unanswered::site_left);  // never shown for nobody
    const std::uint64_t id = show(queue, std::move(record));
    const Instant deadline = queue.requests.back().created + queue.answer_wait;
    // The page's answer asks whether the site is still there: only while this asker waits, with
    // the site's connection open. Forgotten on every way out, all of them under the lock.
    if (site_left) queue.site_checks[id] = site_left;
    struct ForgetSiteCheck {
        RequestQueue& queue;
        std::uint64_t id;
        ~ForgetSiteCheck() { queue.site_checks.erase(id); }
    } forget{queue, id};
    const auto finish = [&](std::optional<bool> answer, Unanswered why, std::optional<Withdrawal> reason) {
        if (reason && withdrawn != nullptr) *withdrawn = reason;
        if (!answer) return none(why);
        return answer;
    };
    if (waiting) {
        lock.unlock();
        waiting();
        lock.lock();
    }
    for (;;) {
        if (const auto it = queue.answers.find(id); it != queue.answers.end()) {
            const bool yes = it->second;
            queue.answers.erase(it);
            if (const auto kept = queue.taken.find(id); kept != queue.taken.end()) {
                if (answered != nullptr) *answered = std::move(kept->second);
                queue.taken.erase(kept);
            }
            std::optional<Withdrawal> reason;
            if (const auto why = queue.withdrawn.find(id); why != queue.withdrawn.end()) {
                reason = why->second;
                queue.withdrawn.erase(why);
            }
            return finish(yes, Unanswered::timed_out, reason);
        }
        if (mono_now() >= deadline) {
            (void)remove_id(queue.requests, id);
            return finish(std::nullopt, Unanswered::timed_out, std::nullopt);
        }
        // A site that closed its connection would never see the answer: its request leaves the
        // page, and nothing is done for it.
        if (site_left && site_left()) {
            take_off_for_leaving(queue, id);
            return finish(std::nullopt, Unanswered::site_left, std::nullopt);
        }
        if (site_left) queue.changed.wait_until(lock, std::min(deadline, mono_now() + kLeaveCheck));
        else queue.changed.wait_until(lock, deadline);
    }
}

namespace {

// Whether an outcome may go to make room: it is known, and names no payment that is not final.
bool may_go(const RequestOutcome& o) {
    return o.state != OutcomeState::sending && (!o.hash || (o.record && o.record->final));
}

// One more outcome, kept as `kept_outcomes` says; the queue's lock held.
void keep_outcome(RequestQueue& queue, RequestOutcome outcome) {
    const bool before_card = outcome.before_card;
    const std::string origin = outcome.origin;
    queue.outcomes.push_back(std::move(outcome));
    if (before_card) {
        std::size_t of_origin = 0;
        for (auto it = queue.outcomes.end(); it != queue.outcomes.begin();) {
            --it;
            if (!it->before_card || it->origin != origin) continue;
            if (++of_origin > kept_refused_per_origin) it = queue.outcomes.erase(it);
        }
    }
    while (queue.outcomes.size() > kept_outcomes) {
        const auto done = std::find_if(queue.outcomes.begin(), queue.outcomes.end(), may_go);
        if (done == queue.outcomes.end()) break;
        queue.outcomes.erase(done);
    }
    ++queue.outcome_changes;
}

// A website payment of an earlier run as its outcome: its ask as its record keeps it, and what
// became of it as the record says.
RequestOutcome recalled_outcome(std::uint64_t id, const Sent& s, const OutcomeRecord& record, std::uint64_t now_unix,
                                Instant now) {
    RequestOutcome o;
    o.id = id;
    o.origin = s.site;
    o.host = host_from_origin(s.site);
    o.title = fill(text::send_title, {o.host});
    o.lines = s.sentences;
    o.hash = s.hash;
    // Not sent as far as its broadcast knew: taken back, or taken back and seen after all.
    const bool refused = s.state == PaymentState::taken_back || s.came_back;
    o.state = !refused ? OutcomeState::sent : s.refusal.empty() ? OutcomeState::not_sent : OutcomeState::refused;
    o.words = s.refusal.empty() ? std::string(text::unreached) : s.refusal;
    o.answered_unix = s.sent_unix;
    o.ended_unix = s.changed_unix != 0 ? s.changed_unix : s.sent_unix;
    const std::uint64_t ago = now_unix > s.changed_unix ? now_unix - s.changed_unix : 0;
    o.ended = now - std::chrono::seconds(ago);
    o.record = record;
    return o;
}

}  // namespace

void refused_outcome(RequestQueue& queue, std::string_view origin, std::string words) {
    std::lock_guard lock(queue.mutex);
    const std::string host = host_from_origin(origin);
    const Instant now = mono_now();
    keep_outcome(queue, RequestOutcome{++queue.last_id, std::string(origin), host, fill(text::send_title, {host}), {},
                                       OutcomeState::not_sent, std::nullopt, std::move(words), unix_now(), unix_now(),
                                       now, std::nullopt, true});
}

bool decide_request(RequestQueue& queue, std::uint64_t id, bool yes, bool* site_left,
                    const std::function<bool(PendingRequest&)>& taking) {
    std::lock_guard lock(queue.mutex);
    // An answer for a site that has gone would be carried out for nobody: it is not taken, here
    // where the answer is decided, so that what the page is told is what happens.
    const auto check = queue.site_checks.find(id);
    if (check != queue.site_checks.end() && check->second()) take_off_for_leaving(queue, id);
    for (ConnectAsk& c : queue.connects)
        if (c.id == id && !c.outcome && all_left(c))
            settle(queue, c, ConnectOutcome{std::nullopt, Unanswered::site_left, std::nullopt});
    if (std::find(queue.left.begin(), queue.left.end(), id) != queue.left.end()) {
        if (site_left != nullptr) *site_left = true;
        return false;
    }
    const auto it = std::find_if(queue.requests.begin(), queue.requests.end(),
                                 [id](const PendingRequest& r) { return r.id == id; });
    if (it == queue.requests.end()) return false;
    if (yes && taking && !taking(*it)) return false;
    // A payment approved is kept as it was approved for its asker, and is shown as being sent
    // until its outcome is known.
    if (yes && std::holds_alternative<AskSendTransaction>(it->ask)) {
        keep_outcome(queue, RequestOutcome{id, it->origin, it->host, it->title, it->lines, OutcomeState::sending,
                                           std::nullopt, {}, unix_now(), 0, {}});
        queue.taken[id] = *it;
    }
    (void)remove_id(queue.requests, id);
    queue.answers[id] = yes;
    show_in_turn(queue);
    queue.changed.notify_all();
    return true;
}

void revise_requests(RequestQueue& queue, const std::function<bool(Ask&)>& revise) {
    std::lock_guard lock(queue.mutex);
    for (PendingRequest& r : queue.requests)
        if (revise(r.ask)) r.lines = ask_lines(r.ask);
}

void settle_outcome(RequestQueue& queue, std::uint64_t id, OutcomeState state, std::optional<std::string> hash,
                    std::string words) {
    std::lock_guard lock(queue.mutex);
    for (RequestOutcome& o : queue.outcomes) {
        if (o.id != id) continue;
        o.state = state;
        o.hash = std::move(hash);
        o.words = std::move(words);
        o.ended_unix = unix_now();
        o.ended = mono_now();
        ++queue.outcome_changes;
        return;
    }
}

void forget_outcome(RequestQueue& queue, std::uint64_t id) {
    std::lock_guard lock(queue.mutex);
    if (std::erase_if(queue.outcomes, [id](const RequestOutcome& o) { return o.id == id; }) > 0)
        ++queue.outcome_changes;
}

std::vector<RequestOutcome> request_outcomes(RequestQueue& queue, std::optional<Instant> now,
                                             const OutcomeRecordOf& record_of) {
    std::lock_guard lock(queue.mutex);
    std::vector<RequestOutcome> out;
    for (auto it = queue.outcomes.rbegin(); it != queue.outcomes.rend(); ++it) {
        if (record_of && it->state != OutcomeState::sending && it->hash) {
            // Its record moved on since it was last read: that is the outcome's latest change.
            if (std::optional<OutcomeRecord> record = record_of(*it->hash); record && record != it->record) {
                if (it->record) {
                    it->ended = mono_now();
                    it->ended_unix = unix_now();
                }
                it->record = record;
            }
        }
        const bool open = it->state == OutcomeState::sending || (it->record && !it->record->final);
        if (now && !open && *now - it->ended >= outcome_shown) continue;
        out.push_back(*it);
    }
    return out;
}

void recall_outcomes(RequestQueue& queue, const std::function<std::vector<RecalledPayment>()>& payments) {
    std::lock_guard lock(queue.mutex);
    if (queue.recalled) return;
    queue.recalled = true;
    std::vector<RecalledPayment> found = payments();
    const std::uint64_t now_unix = unix_now();
    const Instant now = mono_now();
    const auto kept = [&](const Sent& s) {
        return std::any_of(queue.outcomes.begin(), queue.outcomes.end(), [&](const RequestOutcome& o) { return o.hash == s.hash; });
    };
    const auto shown = [&](const RecalledPayment& p) {
        const std::uint64_t changed = p.record->changed_unix;
        return !p.outcome.final || (changed != 0 && now_unix < changed + static_cast<std::uint64_t>(outcome_shown.count()));
    };
    std::erase_if(found, [&](const RecalledPayment& p) { return p.record->site.empty() || kept(*p.record) || !shown(p); });
    // The newest first here, each put in front of the older ones: the oldest ends first.
    std::sort(found.begin(), found.end(),
              [](const RecalledPayment& a, const RecalledPayment& b) { return a.record->sent_unix > b.record->sent_unix; });
    for (const RecalledPayment& p : found)
        queue.outcomes.push_front(recalled_outcome(++queue.last_id, *p.record, p.outcome, now_unix, now));
    if (!found.empty()) ++queue.outcome_changes;
}

std::uint64_t outcome_changes(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.outcome_changes;
}

json::Value encode_outcomes_json(const std::vector<RequestOutcome>& outcomes) {
    json::Value list = json::Value::array();
    for (const RequestOutcome& o : outcomes) {
        list.push_back({{"answered_unix", o.answered_unix},
                        {"ended_unix", o.ended_unix},
                        {"hash", o.hash ? json::Value(*o.hash) : json::Value()},
                        {"host", o.host},
                        {"id", o.id},
                        {"lines", o.lines},
                        {"origin", o.origin},
                        {"state", o.record && o.state != OutcomeState::sending ? record_state_name(*o.record)
                                                                                : state_name(o.state)},
                        {"text", outcome_text(o)},
                        {"title", o.title}});
        if (o.record && payment_in_block(o.record->state)) list.back()["block"] = o.record->block;
    }
    return list;
}

bool refuse_connects(RequestQueue& queue, std::string_view origin) {
    std::lock_guard lock(queue.mutex);
    bool any = false;
    for (ConnectAsk& c : queue.connects) {
        if (c.origin != origin || c.outcome) continue;
        take_answer(queue, c);  // an answer the page gave already stands
        if (c.outcome) continue;
        settle(queue, c, ConnectOutcome{false, Unanswered::timed_out, std::nullopt});
        any = true;
    }
    return any;
}

std::size_t refuse_all_connects(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    std::size_t refused = 0;
    // Those in line first, so that none of them is shown in a place the shown ones free.
    for (const bool shown : {false, true}) {
        for (ConnectAsk& c : queue.connects) {
            if (c.outcome || (c.id != 0) != shown) continue;
            take_answer(queue, c);  // an answer the page gave already stands
            if (c.outcome) continue;
            settle(queue, c, ConnectOutcome{false, Unanswered::timed_out, std::nullopt});
            ++refused;
        }
    }
    return refused;
}

void withdraw_requests(RequestQueue& queue, Withdrawal why) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.requests, [&](const PendingRequest& r) {
        if (is_connect(r) || (why == Withdrawal::node_changed && !std::holds_alternative<AskSendTransaction>(r.ask)))
            return false;
        queue.answers[r.id] = false;
        queue.withdrawn[r.id] = why;
        return true;
    });
    // Connects, shown or in line, are asked of a wallet, not of a node.
    if (why == Withdrawal::wallet_changed) {
        for (ConnectAsk& c : queue.connects) {
            take_answer(queue, c);
            settle(queue, c, ConnectOutcome{false, Unanswered::timed_out, why});
        }
    }
    queue.changed.notify_all();
}

void withdraw_site(RequestQueue& queue, std::string_view origin) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.requests, [&](const PendingRequest& r) {
        if (is_connect(r) || r.origin != origin) return false;
        queue.answers[r.id] = false;
        queue.withdrawn[r.id] = Withdrawal::site_removed;
        return true;
    });
    for (const auto& [hold, held_origin] : queue.held)
        if (held_origin == origin) queue.removed_holds.insert(hold);
    queue.removed.emplace_back(queue.removals.load() + 1, std::string(origin));
    if (queue.removed.size() > kLeftKept) queue.removed.pop_front();
    ++queue.removals;
    queue.changed.notify_all();
}

void drop_stale_requests(RequestQueue& queue, Instant now) {
    std::lock_guard lock(queue.mutex);
    const auto dropped = std::erase_if(queue.requests, [now](const PendingRequest& r) {
        if (r.created > now) return false;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - r.created).count();
        return static_cast<std::uint64_t>(age) >= stale_request_secs;
    });
    if (dropped > 0) show_in_turn(queue);
}

std::vector<PendingRequest> pending_requests(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.requests;
}

std::vector<std::string> connect_line(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    std::vector<std::string> line;
    for (const ConnectAsk& c : queue.connects)
        if (c.id == 0 && !c.outcome) line.push_back(c.origin);
    return line;
}

json::Value encode_pending_requests_json(const std::vector<PendingRequest>& requests, const EngineState* state) {
    json::Value list = json::Value::array();
    for (const PendingRequest& r : requests) {
        json::Value v = request_json(r, state);
        v["digest"] = request_digest(r, state);
        list.push_back(std::move(v));
    }
    return list;
}

std::string request_digest(const PendingRequest& request, const EngineState* state) {
    // What the page shows of it, sixteen bytes of the hash: enough to tell one reading from another.
    const std::string shown = json::write_compact(request_json(request, state));
    const Bytes32 hash = keccak256(std::span(reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()));
    return hex_encode(std::span(hash).first(16));
}

}  // namespace orv::engine
