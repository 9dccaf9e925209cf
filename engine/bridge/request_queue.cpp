#include "engine/bridge/request_queue.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/clock.hpp"
#include "core/text.hpp"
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

// Whether a request of this kind from the origin finds a place. Called with the lock held.
bool place_free(const RequestQueue& queue, std::string_view origin, bool connect) {
    std::size_t from_origin = 0, in_share = 0;
    for (const PendingRequest& r : queue.requests) {
        if (r.origin == origin) ++from_origin;
        if (is_connect(r) == connect) ++in_share;
    }
    return in_share < (connect ? max_pending_connects : max_pending_requests) && from_origin < max_pending_per_origin;
}

// Waits with the first connect prompt of the same origin and takes its outcome: none when the
// waiter's site left first. Called with the lock held.
std::optional<JoinedOutcome> wait_with(RequestQueue& queue, std::unique_lock<std::mutex>& lock, std::uint64_t first,
                                       const std::function<bool()>& site_left) {
    ++queue.joiners[first];
    std::optional<JoinedOutcome> out;
    for (;;) {
        if (auto it = queue.joined.find(first); it != queue.joined.end()) {
            out = it->second;
            break;
        }
        if (site_left && site_left()) break;
        queue.changed.wait_for(lock, kLeaveCheck);
    }
    if (auto j = queue.joiners.find(first); j != queue.joiners.end() && --j->second == 0) {
        queue.joiners.erase(j);
        queue.joined.erase(first);
    }
    return out;
}

}  // namespace

bool has_place(RequestQueue& queue, std::string_view origin, bool connect) {
    std::lock_guard lock(queue.mutex);
    return place_free(queue, origin, connect);
}

std::optional<bool> ask_user(RequestQueue& queue, std::string_view origin, Ask ask,
                             std::optional<Withdrawal>* withdrawn, const std::function<bool()>& site_left,
                             Unanswered* unanswered) {
    const auto none = [&](Unanswered why) -> std::optional<bool> {
        if (unanswered != nullptr) *unanswered = why;
        return std::nullopt;
    };
    PendingRequest record;
    record.origin = std::string(origin);
    record.host = host_from_origin(origin);
    record.title = ask_title(ask, record.host);
    record.lines = ask_lines(ask);
    record.yes = std::string(yes_caption(ask));
    record.ask = std::move(ask);

    const bool connect = is_connect(record);
    std::unique_lock lock(queue.mutex);
    // One connect prompt per origin: a second ask waits for the first one's answer, and a first
    // one taken off because its own site left is asked again in its place.
    for (bool waited = true; connect && waited;) {
        waited = false;
        const auto first = std::find_if(queue.requests.begin(), queue.requests.end(),
                                        [&](const PendingRequest& r) { return is_connect(r) && r.origin == origin; });
        if (first == queue.requests.end()) break;
        const auto outcome = wait_with(queue, lock, first->id, site_left);
        if (!outcome) return none(Unanswered::site_left);
        if (outcome->why == Unanswered::site_left && !outcome->answer) {
            waited = true;
            continue;
        }
        if (withdrawn != nullptr) *withdrawn = outcome->withdrawn;
        if (!outcome->answer) return none(outcome->why);
        return outcome->answer;
    }
    if (!place_free(queue, origin, connect)) return none(Unanswered::no_place);
    if (site_left && site_left()) return none(Unanswered::site_left);  // never shown for nobody
    const std::uint64_t id = ++queue.last_id;
    record.id = id;
    record.created = mono_now();
    record.created_unix = unix_now();
    queue.requests.push_back(std::move(record));
    // The page's answer asks whether the site is still there: only while this asker waits, with
    // the site's connection open. Forgotten on every way out, all of them under the lock.
    if (site_left) queue.site_checks[id] = site_left;
    struct Forget {
        RequestQueue& queue;
        std::uint64_t id;
        ~Forget() { queue.site_checks.erase(id); }
    } forget{queue, id};
    lock.unlock();

    // Taken after the record is queued, so that a request waits its whole time from `created`.
    const Instant deadline = mono_now() + queue.answer_wait;
    lock.lock();
    // The outcome, handed to the same origin's connect asks that waited with this one.
    const auto finish = [&](std::optional<bool> answer, Unanswered why, std::optional<Withdrawal> reason) {
        if (queue.joiners.contains(id)) {
            queue.joined[id] = JoinedOutcome{answer, why, reason};
            queue.changed.notify_all();
        }
        if (reason && withdrawn != nullptr) *withdrawn = reason;
        if (!answer) return none(why);
        return answer;
    };
    for (;;) {
        if (const auto it = queue.answers.find(id); it != queue.answers.end()) {
            const bool yes = it->second;
            queue.answers.erase(it);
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

bool decide_request(RequestQueue& queue, std::uint64_t id, bool yes, bool* site_left) {
    std::lock_guard lock(queue.mutex);
    // An answer for a site that has gone would be carried out for nobody: it is not taken, here
    // where the answer is decided, so that what the page is told is what happens.
    const auto check = queue.site_checks.find(id);
    if (check != queue.site_checks.end() && check->second()) take_off_for_leaving(queue, id);
    if (std::find(queue.left.begin(), queue.left.end(), id) != queue.left.end()) {
        if (site_left != nullptr) *site_left = true;
        return false;
    }
    if (!remove_id(queue.requests, id)) return false;
    queue.answers[id] = yes;
    queue.changed.notify_all();
    return true;
}

void withdraw_requests(RequestQueue& queue, Withdrawal why) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.requests, [&](const PendingRequest& r) {
        if (why == Withdrawal::node_changed && !std::holds_alternative<AskSendTransaction>(r.ask)) return false;
        queue.answers[r.id] = false;
        queue.withdrawn[r.id] = why;
        return true;
    });
    queue.changed.notify_all();
}

void drop_stale_requests(RequestQueue& queue, Instant now) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.requests, [now](const PendingRequest& r) {
        if (r.created > now) return false;
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - r.created).count();
        return static_cast<std::uint64_t>(age) >= stale_request_secs;
    });
}

std::vector<PendingRequest> pending_requests(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    return queue.requests;
}

json::Value encode_pending_requests_json(const std::vector<PendingRequest>& requests) {
    json::Value list = json::Value::array();
    for (const PendingRequest& r : requests) {
        list.push_back({{"ask", ask_json(r.ask)},
                        {"created_unix", r.created_unix},
                        {"host", r.host},
                        {"id", r.id},
                        {"lines", r.lines},
                        {"origin", r.origin},
                        {"title", r.title},
                        {"yes", r.yes}});
    }
    return list;
}

}  // namespace orv::engine
