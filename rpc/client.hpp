// The node client: one JSON-RPC 2.0 request, or one batch of them, per HTTP POST to the node's
// URL, every failure turned into an Rpc error that names the method.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "rpc/answers.hpp"

namespace orv::rpc {

// The error texts of the node client, in one place.
namespace text {
inline constexpr std::string_view bad_json = "bad JSON";
inline constexpr std::string_view no_result = "no result";
inline constexpr std::string_view error_word = "error";
inline constexpr std::string_view read_json = "Failed to read JSON";
inline constexpr std::string_view answer_too_large = "the answer is larger than 64 MiB";
inline constexpr std::string_view answer_over_limit = "the answer is larger than allowed here";
inline constexpr std::string_view no_http_client = "the HTTP client could not be started";
inline constexpr std::string_view unasked_bytes = "the node sent what no call asked for";
inline constexpr std::string_view other_id = "the node's answer carries another call's id";
inline constexpr std::string_view other_transaction = "the node answered for another transaction than the one asked";
inline constexpr std::string_view other_block = "the node answered with another block than the one asked";
inline constexpr std::string_view quantity_not_string = "quantity is not a string";
inline constexpr std::string_view block_number_too_big = "block number does not fit";
inline constexpr std::string_view chain_id_too_big = "chain id does not fit";
inline constexpr std::string_view nonce_too_big = "nonce does not fit";
inline constexpr std::string_view gas_estimate_too_big = "gas estimate does not fit";
inline constexpr std::string_view no_genesis = "the node has no genesis block";
inline constexpr std::string_view no_base_fee = "the node reports no base fee: is EIP-1559 live?";
inline constexpr std::string_view fee_overflow = "fee arithmetic overflow";
inline constexpr std::string_view code_not_text = "the node returned code that is not hex text";
inline constexpr std::string_view batch_left_out = "the batch answer leaves out the call with id ";
inline constexpr std::string_view batch_twice = "the batch answer answers twice the call with id ";
inline constexpr std::string_view batch_stray = "the batch answer holds an answer to no call asked";
inline constexpr std::string_view no_place = "the node is busy with other calls; no place came free in time";
inline constexpr std::string_view caller_left = "the caller left before the call was made";
inline constexpr std::string_view answers_over_limit = "the answers of the calls before are as large as allowed here";
inline constexpr std::string_view out_of_time = "the time for this call ran out before it was made";
}  // namespace text

// The longest answer body read from a node; a larger one is a transport failure, so that a
// hostile node cannot make us hold gigabytes.
inline constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;

// The status a node (or the provider in front of it) answers past its rate limit.
inline constexpr long too_many_requests = 429;

// The time limits of a request: to connect, and for the whole request (name resolution,
// connecting, sending and reading the whole answer).
// `deadline`, when given, is a moment no call runs past, whatever the limits say: the calls of one
// errand share it, and one the time left cannot make fails unmade.
struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds total{30000};
    std::optional<std::chrono::steady_clock::time_point> deadline{};
};

// Calls to one node in flight at once: the engine's own, and all websites' together. Each place is
// one HTTP handle with the connections it keeps for itself, so these also bound the connections.
inline constexpr std::size_t engine_node_places = 16;
inline constexpr std::size_t website_node_places = 16;
// The websites' places go to parties in turn. Each site the user connected is a party of its own,
// named by its origin, and holds at most `site_node_places` at once; every origin the user has not
// connected is of the one party `unconnected_party`, which holds at most `unconnected_node_places`
// however many origins it has, so that made-up origins buy nothing and a connected site's call
// finds a free place at once while others flood the node.
inline constexpr std::size_t site_node_places = 8;
inline constexpr std::size_t unconnected_node_places = 4;
inline constexpr std::string_view unconnected_party = "unconnected";
// The places a website party may hold at once.
inline std::size_t party_node_places(std::string_view party) {
    return party == unconnected_party ? unconnected_node_places : site_node_places;
}
// How long a website party that held a place at the node still counts as there once it holds
// none: a site that reads again as soon as it is answered is there all the while.
inline constexpr std::chrono::milliseconds party_lately{1000};
// Whether a website party other than `party` holds or waits for a place at the node at `url`, or
// held one within `party_lately`.
bool others_at_node(const std::string& url, std::string_view party);

// One client per node endpoint. Every request carries an id unique in the process, whichever
// client or thread sends it, and an answer is taken only with its call's id, so that an answer
// crossing over on a kept connection reaches no other call. A client serves one thread at a time;
// whoever shares it between threads guards it. Clients are cheap to make for each call: each call
// takes one of the node's places (`engine_node_places`, `website_node_places`) for its time, and
// with it an HTTP handle that keeps its connection to the node alive for whichever call takes the
// place next. No connection is ever used by two threads at once, as libcurl requires.
class RpcClient {
public:
    // The URL is kept exactly as given; nothing checks it here, and a bad one fails the first
    // request.
    // `answer_limit` caps the answer body read (at most `max_answer_bytes`).
    explicit RpcClient(std::string url, Timeouts timeouts = {}, std::size_t answer_limit = max_answer_bytes);
    RpcClient(RpcClient&&) noexcept;
    RpcClient& operator=(RpcClient&&) noexcept;
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;
    ~RpcClient();

    const std::string& url() const { return url_; }
    // The calls after this are a website party's (a connected site's origin, or
    // `unconnected_party`): they wait for a place among the websites' places, the parties taking
    // turns, so that one party's backlog never holds another party's next call longer than one
    // call takes. `left` says whether the website has gone: from then on no call is made for it,
    // and one that waits for a place fails unmade.
    void for_website(std::string party, std::function<bool()> left = nullptr);
    const Timeouts& timeouts() const { return timeouts_; }
    // The calls after this end by `deadline` (see `Timeouts`).
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { timeouts_.deadline = deadline; }
    // The id the last request carried (of a batch sent whole, its first call's); 0 before the first.
    std::uint64_t last_id() const { return last_id_; }

    // Sends {"id","jsonrpc","method","params"} and answers the "result" member, null included.
    // The id is used up whether or not the request succeeds. An answer that is another call's
    // (`read_answer`) is never taken: the connection it came on is dropped and the request goes
    // once more on a new one; a second such answer is the request's failure.
    Result<json::Value> request(std::string_view method, json::Value params);
    // The node's own error object ("code", "message", "data") when the last request ended in one;
    // null otherwise. It lets a caller hand the node's answer on as it came.
    const json::Value& last_node_error() const { return node_error_; }
    // Whether the last request failed without reaching the node: no connection could be made, so
    // nothing of it went out (a call that reached the node once and was asked again is not).
    bool last_unreached() const { return unreached_; }
    // The pause the node asked for when it last turned a request down (its Retry-After with an
    // error status, 429 as a rule); none when the last request was not turned down so.
    std::optional<std::chrono::seconds> last_retry_after() const { return retry_after_; }
    // Every request after this goes on a connection of its own that is closed after it, and is
    // never sent twice: the HTTP library resends a request only on a reused connection, so an
    // answer (a refusal above all) is always the answer to this very request's bytes.
    void use_fresh_connections(bool fresh) { fresh_ = fresh; }
    // Several calls in one JSON-RPC batch (one id each), their results in the calls' order, each
    // as `request` gives it. A node that refuses batches (see `read_batch_answer`; or an error
    // status, or an answer over the limit) is asked one call at a time instead, up to the first
    // call that fails. A 429 is the node's rate limit, not its word on batches: the batch fails
    // whole, and its calls are not sent again one by one. A batch that fails whole (the transport, or an answer that does not match
    // the calls) gives that one failure. So a list shorter than the calls ends with a failure,
    // and what came after it was not read. A single call goes alone.
    std::vector<Result<json::Value>> request_batch(std::span<const Call> calls);
    // Several calls in one JSON-RPC batch, every call answered on its own, in the calls' order:
    // its result, or its failure with the node's own error object when the node answered one
    // (handed on for someone else, a call's error is its own and stops no other call). A node
    // that refuses batches (as for `request_batch`) is asked every call alone, whatever the calls
    // before gave, until the answers read together pass the client's answer limit: the calls
    // after that fail unasked. A batch that fails whole, or a call alone that does not reach the
    // node, gives its failure to that call and every call not yet answered. A single call goes
    // alone. A 429 to the batch fails every call, as a batch that fails whole. The params and the
    // results go through as the JSON texts they are, unread.
    // `last_node_error` is null afterwards.
    std::vector<CallAnswer> request_each(std::span<const PassedCall> calls);
    // The same for calls of our own: their params written, their results read.
    std::vector<ValueAnswer> request_each(std::span<const Call> calls);

    // The HTTP handle, opaque outside the client's source.
    struct Http;

private:
    // The transport: posts `body` and gives the answer's body; failures name `method`.
    // `turned_down` is set when the node answered, but with an error status or a body over the
    // limit, rather than not being reached or breaking off.
    Result<std::string> post(std::string_view method, const std::string& body, bool& turned_down);
    // `post`, with the answer handed to `read`, which reads it and says whether it was the
    // call's (or the batch's) own. When it was not, the connection it came on is dropped and
    // `body` goes once more on a new one, whose answer `read` has the last word on.
    Result<std::string> post_own(std::string_view method, const std::string& body, bool& turned_down,
                                 const std::function<bool(std::string_view)>& read);
    // `count` ids in a row, unique in the process; the first is given.
    static std::uint64_t take_ids(std::size_t count);

    // Waits for a place for the next call (at most the total time limit) and takes an idle
    // handle with it, when there is one; false when none came free or the website left.
    bool take_place();
    // Gives the place and the handle back for the next call.
    void give_place();
    // The limits of the next call, cut to the time left before the deadline; none when none is left.
    std::optional<Timeouts> time_left() const;

    struct Website {
        std::string party;
        std::function<bool()> left;
    };

    std::string url_;
    Timeouts timeouts_;
    std::size_t answer_limit_ = max_answer_bytes;
    std::uint64_t last_id_ = 0;
    json::Value node_error_;
    bool unreached_ = false;
    std::optional<std::chrono::seconds> retry_after_;
    bool fresh_ = false;
    std::optional<Website> website_;  // none: the engine's own calls
    std::unique_ptr<Http> http_;      // held while a call holds a place
};

RpcClient new_rpc_client(std::string url);
Result<json::Value> rpc_call(RpcClient& client, std::string_view method, json::Value params);
std::vector<Result<json::Value>> rpc_batch(RpcClient& client, std::span<const Call> calls);

// A quantity is a JSON string holding a hex number; this gives its text for the hex reader.
Result<std::string> quantity_text(const json::Value& v);

}  // namespace orv::rpc
