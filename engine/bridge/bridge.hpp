// The website bridge port: the provider script that pages include, and JSON-RPC on /rpc from
// pages of a well-formed web origin, each call answered by the method dispatcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/json.hpp"
#include "engine/http/http.hpp"
#include "engine/state.hpp"

namespace orv::engine {

// The JSON-RPC error codes websites receive, as EIP-1193 and EIP-1474 define them; sites and
// their libraries choose retries and fallbacks by them.
namespace bridge_code {
inline constexpr std::int64_t declined = 4001;           // the user said no, or nothing in time
inline constexpr std::int64_t not_allowed = 4100;        // websites off, no wallet, not connected, locked,
                                                         // an account the site may not use
inline constexpr std::int64_t other_chain = 4902;        // switching to a chain other than the wallet's
inline constexpr std::int64_t failed = -32000;           // node unreachable, signer or envelope failure
inline constexpr std::int64_t method_not_found = -32601; // a refused or unknown method
inline constexpr std::int64_t bad_params = -32602;       // unreadable or refused params
inline constexpr std::int64_t prompts_full = -32002;    // no place to show the request, or the site's own
                                                         // connect waits: ask again
inline constexpr std::int64_t busy = -32603;             // the engine state is unusable
inline constexpr std::int64_t limit = -32005;            // the site's party has as many calls in the bridge as it
                                                         // may, or as many sites wait to connect as may
inline constexpr std::int64_t parse_error = -32700;      // the body is not JSON
inline constexpr std::int64_t invalid_request = -32600;  // an empty batch, or a call without a method name
inline constexpr std::int64_t too_large = -32600;        // a batch of too many calls, or answers too large
}  // namespace bridge_code

namespace bridge_text {
inline constexpr std::string_view origin_needed = "a website's origin is needed";
inline constexpr std::string_view bad_json = "bad JSON";
inline constexpr std::string_view batch_too_long = "a batch holds at most 1000 calls";
inline constexpr std::string_view empty_batch = "an empty batch holds no call";
inline constexpr std::string_view not_a_request = "a call is an object with a method name";
inline constexpr std::string_view answers_too_large = "the batch's answers are larger than 4 MiB";
inline constexpr std::string_view too_many_broadcasts = "a batch holds at most 10 broadcasts";
inline constexpr std::string_view site_full =
    "limit exceeded: this site has as many requests in the wallet as it may (16); ask again once they are answered";
inline constexpr std::string_view unconnected_full =
    "limit exceeded: sites that are not connected have as many calls waiting as they may, and this one's site has the "
    "most of them; ask again later";
inline constexpr std::string_view unconnected_tied =
    "limit exceeded: sites that are not connected have as many calls waiting as they may, and no other site has more "
    "of them than this one's would; ask again later";
inline constexpr std::string_view unconnected_busy =
    "limit exceeded: sites that are not connected have as many calls in the wallet as they may, and none of those "
    "holding more than this one's has a call waiting to give way; ask again later";
inline constexpr std::string_view waited_too_long =
    "limit exceeded: no place at the node came free for this site within 20 s; ask again later";
inline constexpr std::string_view website_left = "the website closed its connection; the call was not made";
}  // namespace bridge_text

// A batch holds at most this many calls; a longer one is refused whole, before any call runs.
inline constexpr std::size_t max_batch_calls = 1000;
// The most calls of one slice of a batch's reads while its party shares the node with another
// (see `dispatch_bridge_batch`); each slice takes one of the party's node places. A connected
// site's slices hold up to 16: enough that its batch of 100 reads takes one slice's time on its 8
// places, few enough that a node answering a slice's calls one after another is not held long by
// one. The sites the user has not connected send one call a slice, so that their batches put no
// more calls on the node at once than they have places.
inline constexpr std::size_t max_slice_calls = 16;
inline constexpr std::size_t max_unconnected_slice_calls = 1;
// A batch's broadcasts (eth_sendRawTransaction) that go to the node; the ones after these are
// answered with an error in their own places, so that no page holds the bridge with one request.
inline constexpr std::size_t max_batch_broadcasts = 10;
// The answers of one batch together, and any one answer the node gives a website, are at most
// this many bytes: from the call whose answer passes it on, the batch's calls are refused.
inline constexpr std::size_t max_website_answer_bytes = std::size_t{4} << 20;

// The bridge port's parties (`RequestParty`): each origin the user connected is a party of its
// own, and every site (`site_of`) the user has not connected is a member of one party shared with
// all the others, whose requests take the party's places in turn by site, so that the origins a
// page makes up count as one. A party's node calls take its share of the websites' node places
// (`rpc::party_node_places`), as many as its requests answered at once. A connected site holds at
// most `max_site_requests` requests in the bridge at once, and all the unconnected sites together
// `max_unconnected_requests`, `max_unconnected_waiting` of them waiting, from the time a request is
// complete to the time its answer is written or given up. The site whose last answered request
// started longest ago (one never answered first) is answered next; past the bounds a newcomer is
// taken when another site with a waiting request holds more than its site then would, or as many
// and comes after it in that order, and that site's newest waiting request is refused -32005 in its
// place, so that a tie never turns a site new to the wallet away. A request that waited
// `longest_party_wait` for its turn is refused too, unless its party's next place is its own. A request that needs no
// node call (`needs_no_node`) joins no party; one that stepped aside while the user decides joins
// again before its batch goes on. A request's bytes are its site's from its head on.
inline constexpr std::size_t max_site_requests = 16;
inline constexpr std::size_t max_unconnected_requests = 68;
inline constexpr std::size_t max_unconnected_waiting = 64;
inline constexpr std::chrono::seconds longest_party_wait{20};

// The party a website's calls to the node are made for.
std::string node_party(std::string_view origin, bool connected);
// The party of a request from the origin at the bridge port.
RequestParty bridge_party(std::string_view origin, bool connected);
// What a website hears of a request turned away before its handler, or of a batch's calls after
// its request could not join its party again.
std::string_view turned_away_words(bool connected, TurnedAway why);

// How long the bridge is idle before the memory a burst of requests took is given back.
inline constexpr std::chrono::seconds idle_before_trim{2};

// The requests in the bridge. Once none is left for `idle_before_trim`, a thread of its own gives
// the memory they freed back to the system, so that a burst does not keep the engine large for the
// rest of its run.
class BridgeRequests : public std::enable_shared_from_this<BridgeRequests> {
public:
    // A hold for one request, given back when the last copy of it goes.
    std::shared_ptr<void> enter();

private:
    void leave();
    void trim_when_idle();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t total_ = 0;
    std::uint64_t entered_ = 0;  // requests that came, ever
    bool trimmed_ = true;   // nothing has come since the memory was last given back
    bool trimmer_ = false;  // its thread runs
};

// {"id", "jsonrpc": "2.0", "result"} and {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
json::Value rpc_result(const json::Value& id, json::Value result);
json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message);
// The node's own error object handed on as it came: its integer code, its message text and its
// "data" when it has one (a revert's reason and revert data). A member of the wrong type is
// replaced: the code by -32000, the message by "error".
json::Value rpc_node_error(const json::Value& id, const json::Value& node_error);
// The wallet's address as a one-element array of its EIP-55 text, or an empty array.
json::Value accounts_answer(const std::optional<Address>& address);

// A web origin as browsers send it: "http://" or "https://", a non-empty host (a name or a
// bracketed address), an optional decimal port, nothing after; printable ASCII only. Anything
// else (a path, a control byte, "null") is not one, so it is never echoed into a header.
bool is_web_origin(std::string_view origin);

// The provider script with the bridge port written in.
std::string provider_script(std::uint16_t port);

// Each element answered as a call of its own would be, in order, with the same origin, until the
// answers together pass `max_website_answer_bytes`; that call and the ones after it are refused.
// The read-only calls between two calls that change something (a wallet method, a broadcast) go to
// the node as one batch; while another website party holds or lately held a place at the node
// (`rpc::others_at_node`), shared out among their party's node places (p of them): at most p shares
// of ceil(n / p) calls, all at once, each share going in slices of at most `max_slice_calls` (a
// connected site's) or `max_unconnected_slice_calls`, each slice one node request taking one place. A call that changes something runs only once every call
// before it has been answered within the bound.
// Past `max_batch_broadcasts` a broadcast is refused in its place. Once `client_left` says the
// website has closed its connection, nothing more goes to the node or to the wallet: the calls
// not made yet are answered with the error `website_left`. `step_aside` is called when a call's
// ask waits for the user (`dispatch_bridge_call`); the request then `rejoin`s its party before the
// batch's next call, as a new request of it, and when it is turned away every call left is
// refused -32005 with the reason.
// `calls` are the texts of the batch's elements, checked to be well-formed JSON (`json::item_texts`).
// The answer is the batch's answer body: a JSON array of the answers' compact texts.
std::string dispatch_bridge_batch(std::span<const std::string_view> calls, SharedState& shared,
                                  std::string_view origin, const std::function<bool()>& client_left = nullptr,
                                  const std::function<void()>& step_aside = nullptr);
// The same with each element's members as `json::item_member_texts` read them with the batch.
std::string dispatch_bridge_batch(std::span<const json::ItemText> calls, SharedState& shared, std::string_view origin,
                                  const std::function<bool()>& client_left = nullptr,
                                  const std::function<void()>& step_aside = nullptr,
                                  const decltype(HttpRequest::rejoin)& rejoin = nullptr);

// One call that came alone, from its checked text, answered as the same call in a batch is: its
// compact answer text.
std::string dispatch_bridge_single(std::string_view call_text, SharedState& shared, std::string_view origin,
                                   const std::function<bool()>& client_left = nullptr,
                                   const std::function<void()>& step_aside = nullptr);
// The same, with the text's members as `json::member_texts` read them (none when it is not an
// object), so that a call read once is not read again.
std::string dispatch_bridge_single(std::string_view call_text, const std::optional<std::vector<json::MemberText>>& members,
                                   SharedState& shared, std::string_view origin,
                                   const std::function<bool()>& client_left = nullptr,
                                   const std::function<void()>& step_aside = nullptr);

// Whether the bridge answers the request at once, from the engine's state alone: the provider
// script, a preflight, a refusal of the request itself, or a small body (`kQuickBodyBytes`) of one
// call, or a batch of calls, whose methods the engine answers without the node or the user
// (eth_chainId, eth_accounts, ...).
bool quick_bridge_request(const HttpRequest& request);

// The bridge port's answer to one request; with `requests`, it is counted among them.
HttpResponse handle_bridge_request(SharedState& shared, std::uint16_t port, const HttpRequest& request,
                                   BridgeRequests* requests = nullptr);
// A complete request's party at the bridge port: none for a request that is not a website's
// call, or that needs no node call.
std::optional<RequestParty> bridge_request_party(SharedState& shared, const HttpRequest& request);
// Whose bytes a request's are at the bridge port, from its head: its site when it has a web
// origin, whatever its path.
std::optional<std::string> bridge_request_sender(const HttpRequest& head);
// The answer to a website's request the port turned away: -32005 with the reason, under the id of
// the call when the request is one whole call.
HttpResponse bridge_turned_away(SharedState& shared, const HttpRequest& request, TurnedAway why);

class BridgeHandler : public RequestHandler {
public:
    BridgeHandler(std::shared_ptr<SharedState> shared, std::uint16_t port) : shared_(std::move(shared)), port_(port) {}
    HttpResponse handle(const HttpRequest& request) override {
        return handle_bridge_request(*shared_, port_, request, requests_.get());
    }
    // A website's page reaches the port by its loopback name; a rebinding DNS name is refused.
    std::optional<HttpResponse> screen_head(const HttpRequest& head) const override { return misdirected(head, port_); }
    bool quick(const HttpRequest& request) const override { return quick_bridge_request(request); }
    std::optional<RequestParty> party(const HttpRequest& request) const override {
        return bridge_request_party(*shared_, request);
    }
    std::optional<std::string> sender(const HttpRequest& head) const override { return bridge_request_sender(head); }
    HttpResponse turned_away(const HttpRequest& request, TurnedAway why) const override {
        return bridge_turned_away(*shared_, request, why);
    }

private:
    std::shared_ptr<SharedState> shared_;
    std::uint16_t port_;
    std::shared_ptr<BridgeRequests> requests_ = std::make_shared<BridgeRequests>();
};

}  // namespace orv::engine
