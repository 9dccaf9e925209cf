// Website requests that wait for the user's decision in the wallet page. The queue has a lock and
// a condition variable of its own; it is taken either inside the engine-state lock or with no
// other lock held, never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/chain/address.hpp"
#include "core/json.hpp"
#include "engine/bridge/request_params.hpp"
#include "engine/bridge/send_review.hpp"
#include "engine/data/payment_states.hpp"
#include "engine/mono_clock.hpp"
#include "engine/send/call_preview.hpp"

namespace orv::engine {

// What a website asks; the tag is written as `kind`.
struct AskConnect {};
struct AskSendTransaction {
    std::vector<std::string> sentences;  // those of the envelope that would be signed
    // The node's preview of the call, as a payment's review shows it: the expected effects from
    // its trace, or the one line of why it would fail; empty when the node said nothing of use.
    std::vector<std::string> expected = {};
    // Where the wallet's nonce, fees or type differ from what the site named: one line.
    std::optional<std::string> differs{};
    // The contract or recipient and what the call names, in full (see `send_addresses`).
    std::vector<NamedAddress> addresses{};
    // The amount, the highest fee and total, and whether the recipient is new to this wallet.
    std::optional<SendFigures> figures{};
    // What the payments the node refused mean for this one: one that reached the network after
    // all, or the refused payment whose turn it takes.
    std::vector<std::string> turn{};
    // What it was built from, for its nonce given anew; none for a card made otherwise.
    std::optional<SendCard> card{};
    // Its gas limit is one the node must refuse (below what the transaction needs, above what a
    // block holds): the words that say so; no yes is taken.
    std::optional<std::string> gas_short{};
    // A creation that would leave coins in a new account with no code: the words that say so; no
    // yes is taken.
    std::optional<std::string> coins_lost{};
    // The node's try of it, with its own gas limit, says it would fail (`expected` says why).
    bool expected_fails = false;
    // Why it is asked again, once another payment used the nonce it named when shown.
    std::optional<std::string> again{};
};
struct AskSignMessage {
    std::optional<std::string> text;  // the message when it reads as text
    std::uint64_t bytes = 0;          // the message length in bytes
};
struct AskSignTypedData {
    std::vector<std::string> lines;          // the typed-data review lines
    std::optional<std::uint64_t> chain_id;   // the chain id the domain names
    std::vector<NamedAddress> addresses{};   // the verifying contract and spender, in full
};
struct AskWatchAsset {
    Address address;  // the token contract
    std::string symbol;
};
using Ask = std::variant<AskConnect, AskSendTransaction, AskSignMessage, AskSignTypedData, AskWatchAsset>;

struct PendingRequest {
    std::uint64_t id = 0;
    std::string origin;  // exactly as the website sent it
    std::string host;
    Ask ask;
    std::string title;
    std::vector<std::string> lines;
    std::string yes;                // the approving button's caption
    std::uint64_t created_unix = 0;
    Instant created;                // for expiry; never written out
};

// Requests this old or older (whole seconds) are dropped by the refresher.
inline constexpr std::uint64_t stale_request_secs = 185;
// Requests that may wait at once, from one origin and from all websites together; a further one
// is refused at once, as if unanswered, so that a site cannot pile prompts up on the page nor hold
// the bridge's threads. A place is taken before the request is prepared, so that one that cannot
// be shown costs nothing.
inline constexpr std::size_t max_pending_per_origin = 4;
inline constexpr std::size_t max_pending_requests = 32;
// Connect prompts, which any origin can raise, are apart from the requests of connected sites, so
// that made-up origins never crowd those out. At most this many are on the page at once, and of
// one site (`site_of`) at most `max_connects_shown_per_site`; the last place is kept for a site
// with none on the page. The connects of further origins wait in line and are shown in turn, the
// next being the oldest of the site with the fewest on the page, so that the origins a page makes
// up cannot keep another site's from being shown.
inline constexpr std::size_t max_pending_connects = 8;
inline constexpr std::size_t max_connects_shown_per_site = 2;
// Connects waiting in line, in all and of one site; and the asks of one origin waiting (each holds
// a bridge thread). When the line is full, a new ask takes the place of the newest connect in line
// of a site that gave way before; when none of those waits there, a site that never gave way takes
// the place of the newest in line of another site, and one that gave way before the place of the
// oldest. A site that gave way is never refused for it: it asks again as any site does. Sites that
// ask again as soon as they give way take one another's places, not the place of the site that
// took theirs, and a site new to the wallet is always taken. A page that makes up a new site for
// each ask still fills the line while it runs: the page says so, and offers to refuse them all.
inline constexpr std::size_t max_connects_in_line = 32;
inline constexpr std::size_t max_connects_in_line_per_site = 2;
inline constexpr std::size_t max_connect_asks_per_origin = 2;
// How long a website waits for the user's answer once its request is shown.
inline constexpr std::chrono::milliseconds answer_wait_limit{180'000};

// Why the engine answered waiting requests in the user's place.
enum class Withdrawal : std::uint8_t {
    wallet_changed,  // another wallet took the place of the one they were asked of: all of them go
    node_changed,    // another node is in use: the transactions prepared on the old one go
    site_removed,    // the user disconnected the site: what needed its connection goes
};

// Why `ask_user` gave no answer.
enum class Unanswered : std::uint8_t {
    timed_out,        // nobody answered in time
    no_place,         // the places for such requests were full: nothing was shown
    site_left,        // the website closed its connection: its request was taken off the page
    connect_pending,  // the origin's own connect waits, with as many asks as may wait with it
    line_full,        // as many connect asks wait as may: nothing was shown or put in line, or a
                      // connect in line gave way to another site's
};

// The outcome of an origin's connect, taken by every ask of the origin that waited for it.
struct ConnectOutcome {
    std::optional<bool> answer;
    Unanswered why = Unanswered::timed_out;
    std::optional<Withdrawal> withdrawn;
};

// What became of a website's payment after the user's yes: being sent, sent under its hash, or
// not sent, in the node's words when the node refused it, else in the engine's. Named by the
// request's id and, once signed, the payment's hash.
enum class OutcomeState : std::uint8_t { sending, sent, refused, not_sent };
// Once the payment has its record, the outcome is the record's: where it stands, its block, and
// whether it is final (neither followed nor looked for any more); `revision` tells a change.
struct OutcomeRecord {
    PaymentState state = PaymentState::sending;
    std::uint64_t block = 0;
    std::uint64_t revision = 0;
    bool final = false;
    // What its record says while it is in no block, when the node refused it or answered "nonce too
    // low" (`refused_words`): its row and its tracking say the same.
    std::string doubt = {};
    bool operator==(const OutcomeRecord&) const = default;
};
struct RequestOutcome {
    std::uint64_t id = 0;
    std::string origin;
    std::string host;
    std::string title;
    std::vector<std::string> lines;  // as approved
    OutcomeState state = OutcomeState::sending;
    std::optional<std::string> hash{};
    std::string words{};
    std::uint64_t answered_unix = 0;
    std::uint64_t ended_unix = 0;  // 0 while it is being sent; then its last change
    Instant ended{};
    std::optional<OutcomeRecord> record{};
    // A payment refused before any card was shown (`refused_outcome`).
    bool before_card = false;
};
// The outcomes kept while the engine runs, newest last; and how long the state document carries
// one once it is known. Past the most kept the oldest known one goes, but never one being sent nor
// one whose payment is not known final; of one origin's payments refused before any card, only
// its newest `kept_refused_per_origin` are kept.
inline constexpr std::size_t kept_outcomes = 50;
inline constexpr std::size_t kept_refused_per_origin = 5;
inline constexpr std::chrono::seconds outcome_shown{600};

// One origin's request to connect: in line until a place on the page frees, then shown. Every
// ask of the origin meanwhile waits with it; it stays while one of them does.
struct ConnectAsk {
    std::string origin;
    std::string site;                         // `site_of` the origin
    std::uint64_t id = 0;                     // given when it is shown; 0 while in line
    Instant deadline{};                       // once shown, when it is given up
    std::size_t askers = 0;                   // the origin's asks waiting for its outcome
    std::list<std::function<bool()>> site_checks{};  // of those asks that can tell their site left
    std::optional<ConnectOutcome> outcome{};
};

struct RequestQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<PendingRequest> requests;   // on the page, in the order they were shown
    std::map<std::uint64_t, bool> answers;  // id to the user's answer, until the asker takes it
    std::map<std::uint64_t, Withdrawal> withdrawn;  // beside a "no" in `answers`: the engine's reason
    std::uint64_t last_id = 0;              // ids are 1, 2, 3 ... and never reused
    std::list<ConnectAsk> connects;         // in arrival order
    std::deque<std::string> gave_way;       // the sites whose connect last gave way to another's, newest last
    std::map<std::uint64_t, std::string> held;  // places taken for requests being prepared, to their origins
    std::uint64_t last_hold = 0;
    // Places whose site the user disconnected while their request was prepared: it is never shown.
    std::set<std::uint64_t> removed_holds;
    // Disconnects so far (read without the lock by what screened a call with the site connected),
    // and the last origins disconnected with their count, so that a request screened before one
    // is not shown after it.
    std::atomic<std::uint64_t> removals{0};
    std::deque<std::pair<std::uint64_t, std::string>> removed;
    // Whether the site of a waiting request is still there, while its asker waits (and so while
    // the site's connection is open); and the last requests taken off because their site left, so
    // that an answer given to either is known to reach nobody. A connect's asks keep theirs in it.
    std::map<std::uint64_t, std::function<bool()>> site_checks;
    std::deque<std::uint64_t> left;
    // A payment approved, as it was approved, until its asker takes it; and what became of the
    // payments approved (`outcome_changes` moves on with every change).
    std::map<std::uint64_t, PendingRequest> taken;
    std::deque<RequestOutcome> outcomes;
    std::uint64_t outcome_changes = 0;
    // Whether the website payments of the runs before were read back from their records.
    bool recalled = false;
    // The engine never changes it; tests shorten it to see a wait run out.
    std::chrono::milliseconds answer_wait = answer_wait_limit;
};

// A place on the page for one request of an origin (not a connect), taken before the request is
// prepared; given back when it goes unused. Empty when none was free.
class PromptPlace {
public:
    PromptPlace() = default;
    PromptPlace(PromptPlace&& other) noexcept { *this = std::move(other); }
    PromptPlace& operator=(PromptPlace&& other) noexcept;
    PromptPlace(const PromptPlace&) = delete;
    PromptPlace& operator=(const PromptPlace&) = delete;
    ~PromptPlace() { give_back(); }
    explicit operator bool() const { return queue_ != nullptr; }

private:
    friend PromptPlace take_place(RequestQueue& queue, std::string_view origin, std::optional<std::uint64_t> since);
    friend std::optional<bool> ask_user(PromptPlace place, Ask ask, std::optional<Withdrawal>* withdrawn,
                                        const std::function<bool()>& site_left, Unanswered* unanswered,
                                        const std::function<void()>& waiting, PendingRequest* answered);
    void give_back();

    RequestQueue* queue_ = nullptr;
    std::uint64_t hold_ = 0;
    std::string origin_;
};

// A place for a request of the origin, when one is free, counted as waiting from now on. With
// `since` (a `removals` count read when the call found its site connected), a place for an origin
// disconnected since then is given, already withdrawn: its request answers `site_removed` at once.
PromptPlace take_place(RequestQueue& queue, std::string_view origin,
                       std::optional<std::uint64_t> since = std::nullopt);

// Queues the request and waits, without any other lock held, until the user answers it (yes or
// no) or the wait runs out (none). An answer wins even when it comes as the time runs out. Past
// the bounds on waiting requests nothing is queued and the answer is none at once. A request the
// engine withdrew answers no, with the reason in `withdrawn` when that is given. A connect ask
// waits in line while the page shows as many connects as it may, and its wait starts when it is
// shown; while the same origin's connect waits, it is not shown again: the ask waits for that
// connect's outcome and takes it. Once `site_left` says the website has gone, its request leaves
// the page (or the line) within a moment and the answer is none. `unanswered` says why there was
// none. `waiting` is called once, without the lock, when the ask starts to wait for the user (it is
// shown, put in line, or waits with its origin's connect). After a yes to a payment, `answered`
// (when given) gets the request as it was approved: its card may have been built anew while it
// waited.
std::optional<bool> ask_user(RequestQueue& queue, std::string_view origin, Ask ask,
                             std::optional<Withdrawal>* withdrawn = nullptr,
                             const std::function<bool()>& site_left = nullptr, Unanswered* unanswered = nullptr,
                             const std::function<void()>& waiting = nullptr, PendingRequest* answered = nullptr);
// The same for a request whose place was taken before (an empty place: none at once, `no_place`).
std::optional<bool> ask_user(PromptPlace place, Ask ask, std::optional<Withdrawal>* withdrawn = nullptr,
                             const std::function<bool()>& site_left = nullptr, Unanswered* unanswered = nullptr,
                             const std::function<void()>& waiting = nullptr, PendingRequest* answered = nullptr);

// Stores the answer for a waiting request and wakes the waiters; false when the id is not
// waiting (never given, answered, timed out or dropped), and then nothing is stored. An answer to
// a request whose site has left is not stored either: `site_left` (when given) then says so, and
// the request leaves the page. A yes is taken only when `taking` (when given) takes it, called
// with the queue's lock held and the request as it waits, which it may change; a yes to a payment
// keeps the request for its asker and starts its outcome, as being sent.
bool decide_request(RequestQueue& queue, std::uint64_t id, bool yes, bool* site_left = nullptr,
                    const std::function<bool(PendingRequest&)>& taking = nullptr);

// Changes waiting requests in place: each one whose ask `revise` changed gets its lines anew.
void revise_requests(RequestQueue& queue, const std::function<bool(Ask&)>& revise);

// The outcome of the approved payment of request `id`: sent under `hash`, or not (the node's words
// when it refused it, `refused`, else the engine's, `not_sent`), with the payment's hash once it
// was signed.
void settle_outcome(RequestQueue& queue, std::uint64_t id, OutcomeState state, std::optional<std::string> hash,
                    std::string words);
// A website's payment refused before any card was shown: an outcome of its own, not sent, in these
// words, under a request id of its own.
void refused_outcome(RequestQueue& queue, std::string_view origin, std::string words);
// The approved payment went back to the page to be asked again: it has no outcome of its own.
void forget_outcome(RequestQueue& queue, std::uint64_t id);
// The outcomes kept, newest first: all of them, or (with `now`) those being sent, those whose
// payment is not final, and those whose last change is less than `outcome_shown` old. With
// `record_of`, each outcome whose payment has a record reads it (a change of the record is the
// outcome's change); it is called with the queue's lock held.
using OutcomeRecordOf = std::function<std::optional<OutcomeRecord>(const std::string& hash)>;
std::vector<RequestOutcome> request_outcomes(RequestQueue& queue, std::optional<Instant> now = std::nullopt,
                                             const OutcomeRecordOf& record_of = {});
std::uint64_t outcome_changes(RequestQueue& queue);
// One object per outcome, keys in ascending order, with the words the page shows.
json::Value encode_outcomes_json(const std::vector<RequestOutcome>& outcomes);
// A website payment of the history, as its record stands.
struct Sent;
struct RecalledPayment {
    const Sent* record = nullptr;
    OutcomeRecord outcome;
};
// Once per run, at the first view: the website payments of the history that no kept outcome names
// become outcomes of their own, before those of this run (the oldest first), read from their
// records: each one not final, and each whose record changed less than `outcome_shown` ago. A
// payment taken back is told in the node's words kept with it. `payments` is asked only then,
// with the queue's lock held.
void recall_outcomes(RequestQueue& queue, const std::function<std::vector<RecalledPayment>()>& payments);
// The outcomes as `request_outcomes` gives them, each read from its payment's record in the
// wallet's history (or among the payments taken back), with the engine state held.
struct EngineState;
std::vector<RequestOutcome> payment_outcomes(const EngineState& state, std::optional<Instant> now = std::nullopt);

// Refuses every connect ask of the origin, shown or in line, as the user's no; false when none
// waited.
bool refuse_connects(RequestQueue& queue, std::string_view origin);

// Refuses every connect ask waiting, on the page or in line, as the user's no; how many connects
// were refused.
std::size_t refuse_all_connects(RequestQueue& queue);

// Answers the waiting requests the reason concerns (every one for another wallet, the
// transactions for another node) with no and the reason, and wakes their waiters.
void withdraw_requests(RequestQueue& queue, Withdrawal why);

// The user disconnected the origin: its waiting requests that need the connection (all but a
// connect) are answered no with `site_removed` and leave the page, and so do those being prepared
// once they are ready to be shown. A payment already approved goes on. Called under the engine-state
// lock with the site's removal, so that a call screened after it finds the site unconnected.
void withdraw_site(RequestQueue& queue, std::string_view origin);

// Removes every request whose age in whole seconds is `stale_request_secs` or more; a creation
// time after `now` keeps the request. The others keep their order; the connects in line are shown
// in the places freed. The asker of a dropped request still waits out its own time.
void drop_stale_requests(RequestQueue& queue, Instant now);
inline void drop_stale_requests(RequestQueue& queue) { drop_stale_requests(queue, mono_now()); }

// A copy of the requests on the page, in the order they were shown.
std::vector<PendingRequest> pending_requests(RequestQueue& queue);
// The origins whose connect waits in line, in the order they came.
std::vector<std::string> connect_line(RequestQueue& queue);

// The page's list: one object per request with its keys in ascending order. A payment card says
// what the balance of `state` (none: not known) says of it (`add_card_money`), and every request
// carries the digest of what it shows, which the page gives back with its answer.
json::Value encode_pending_requests_json(const std::vector<PendingRequest>& requests,
                                         const EngineState* state = nullptr);
// The digest of what the page is shown of a request beside this state.
std::string request_digest(const PendingRequest& request, const EngineState* state);

// The origin without "https://" or "http://", up to its first "/", white space around it dropped.
std::string host_from_origin(std::string_view origin);
// The one-line title and the review lines the page shows for a request.
std::string ask_title(const Ask& ask, std::string_view host);
std::vector<std::string> ask_lines(const Ask& ask);

}  // namespace orv::engine
