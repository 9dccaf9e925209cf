// A website's batch: the reads between two calls that act go to the node as one batch of their
// own, and every call is answered in the batch's order with its id.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/bridge/bridge.hpp"
#include "engine/bridge/bridge_dispatch.hpp"
#include "engine/bridge/gas_cap.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

namespace {

// A call that changes something (the wallet's calls, and a broadcast) runs alone, after every call
// before it was answered, and only while the answers so far are within their bound, as it would
// in a batch answered one call after another.
bool runs_alone(const ScreenedCall& call) {
    return !call.answer && (call.node_url.empty() || call.method == "eth_sendRawTransaction");
}

// Whether the website that sent the request has closed its connection; once it has, it stays so.
class Departure {
public:
    explicit Departure(const std::function<bool()>& client_left) : client_left_(client_left) {}
    bool seen() {
        if (!left_ && client_left_) left_ = client_left_();
        return left_;
    }

private:
    const std::function<bool()>& client_left_;
    bool left_ = false;
};

std::string left_answer(const json::Value& id) {
    return json::write_compact(rpc_error(id, bridge_code::failed, bridge_text::website_left));
}

// A read's failure: the node's own error as it came, as for a call alone (a revert keeps its
// reason and data), else the failure's words.
std::string node_error_text(const json::Value& id, rpc::CallAnswer answer) {
    if (answer.node_error.is_object()) return json::write_compact(rpc_node_error(id, answer.node_error));
    return json::write_compact(rpc_error(id, bridge_code::failed, format_error(answer.result.error())));
}

// A call's id. One as sites mostly write it, a whole number or a text of plain characters, reads
// and is written back as it stands; any other goes through the JSON layer.
struct CallId {
    json::Value value;
    std::string_view plain;  // the text, when it is written the same compact; else empty
};

bool is_plain_id(std::string_view text) {
    constexpr std::size_t kPlainDigits = 18;  // fits 64 bits, whatever the digits
    if (text.size() >= 2 && text.front() == '"') {
        for (const char c : text.substr(1, text.size() - 2))
            if (c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
                return false;
        return true;
    }
    if (text.empty() || text.size() > kPlainDigits || (text.front() == '0' && text.size() > 1)) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A value whose text was checked already.
json::Value read_checked(std::string_view text) { return std::move(*json::parse(text)); }

CallId read_id(std::string_view text) {
    if (!is_plain_id(text)) return {read_checked(text), {}};
    if (text.front() == '"') return {std::string(text.substr(1, text.size() - 2)), text};
    std::uint64_t n = 0;
    for (const char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return {n, text};
}

// The compact text of a read's answer, as `rpc_result` or `rpc_node_error` would be written; the
// node's result goes in as the node wrote it.
std::string node_answer_text(const CallId& id, rpc::CallAnswer answer) {
    if (answer.result) {
        // Members in ascending order, as the object would be written, without building it.
        std::string text;
        text.reserve(answer.result->size() + id.plain.size() + 40);
        text += R"({"id":)";
        if (!id.plain.empty()) text += id.plain;
        else text += json::write_compact(id.value);
        text += R"(,"jsonrpc":"2.0","result":)";
        text += *answer.result;
        text += '}';
        return text;
    }
    return node_error_text(id.value, std::move(answer));
}

// A name's text with no escapes in it is the name itself.
std::string read_name(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text.substr(1, text.size() - 2));
    return read_checked(text).get<std::string>();
}

// What the batch reads of a call before anything else, from its text: its id, its method's name
// and its params as they stand (an array when it gives none). None for a call with no method name,
// which is screened whole. A member given twice counts with its last value, as in a parsed call.
struct CallParts {
    CallId id;
    std::string method;
    std::string_view params = "[]";
};

std::optional<CallParts> call_parts(const std::optional<std::span<const json::MemberText>>& members) {
    if (!members) return std::nullopt;
    CallParts parts;
    parts.id.plain = "null";
    bool named = false;
    using namespace std::string_view_literals;
    for (const json::MemberText& m : *members) {
        const std::string_view key = m.key;
        if (key == "id"sv) {
            parts.id = read_id(m.value);
        } else if (key == "method"sv) {
            named = m.value.front() == '"';
            if (named) parts.method = read_name(m.value);
        } else if (key == "params"sv) {
            parts.params = m.value;
        }
    }
    if (!named) return std::nullopt;
    return parts;
}

// The call as a value, for the wallet's road.
json::Value call_value(std::string_view text) { return read_checked(text); }

// A read is screened in parts, its params left as the site wrote them for the node; every other
// call is screened whole, as the dispatcher reads it (switching chains reads its params).
ScreenedCall screen_call(SharedState& shared, std::string_view origin, std::string_view text,
                         const std::optional<CallParts>& parts, const SiteReading* reading = nullptr) {
    if (parts && read_only_method(parts->method))
        return screen_bridge_call(shared, origin, parts->id.value, parts->method, reading);
    return screen_bridge_call(shared, origin, call_value(text), reading);
}

// The call refused with the code and words, under its id.
std::string refused(std::string_view text, std::int64_t code, std::string_view words) {
    const json::Value call = call_value(text);
    const auto id = call.is_object() ? call.find("id") : call.end();
    return json::write_compact(rpc_error(id != call.end() ? *id : json::Value(nullptr), code, words));
}

std::string answers_too_large(std::string_view text) {
    return refused(text, bridge_code::too_large, bridge_text::answers_too_large);
}

// Whether a call from `first` on goes to the node (or may: one for the wallet other than a connect).
bool node_call_ahead(std::span<const json::ItemText> calls, std::size_t first) {
    for (std::size_t i = first; i < calls.size(); ++i) {
        const std::optional<CallParts> parts = call_parts(calls[i].members);
        if (parts && !needs_no_node(parts->method)) return true;
    }
    return false;
}

// The reads waiting to go to one node together.
struct NodeReads {
    std::string node_url;
    std::string party;
    std::vector<std::size_t> at;  // their places in the batch
    std::vector<CallId> ids;
    std::vector<rpc::PassedCall> calls;
    std::deque<std::string> capped;  // params written again with a bounded gas, which `calls` point into
};

// A read's params as they go to the node: as the site wrote them, or, for a call the node runs,
// written again with its gas held to the block's limit (kept in `kept`); the failure when the gas
// does not read or the limit could not be read.
Result<std::string_view> node_params(const std::string& method, std::string_view params, const std::string& node_url,
                                     std::string_view party, const std::function<bool()>& client_left,
                                     std::deque<std::string>& kept) {
    if (!runs_a_call(method)) return params;
    auto bounded = bounded_call_params(params, node_url, party, client_left);
    if (!bounded) return fail(std::move(bounded.error()));
    kept.push_back(std::move(*bounded));
    return std::string_view(kept.back());
}

using Answers = std::vector<std::optional<std::string>>;  // each call's compact answer text, in batch order

// The reads from `from` to `end`, asked on this thread with a client of its own: in slices of
// `slice` calls while another party is at the node, else the rest whole. Once the website has
// left, the calls not yet asked are answered so.
void ask_share(const NodeReads& reads, std::size_t from, std::size_t end, std::size_t slice, Answers& answers,
               const std::function<bool()>& client_left) {
    // A website's answers are bounded together like one answer, however the node takes the batch.
    rpc::RpcClient client(reads.node_url, rpc::Timeouts{}, max_website_answer_bytes);
    client.for_website(reads.party, client_left);
    Departure departure(client_left);
    while (from < end) {
        if (departure.seen()) {
            for (std::size_t k = from; k < end; ++k) answers[reads.at[k]] = left_answer(reads.ids[k].value);
            return;
        }
        const bool crowded = rpc::others_at_node(reads.node_url, reads.party);
        const std::size_t n = crowded ? std::min(slice, end - from) : end - from;
        std::vector<rpc::CallAnswer> got = client.request_each(std::span(reads.calls).subspan(from, n));
        for (std::size_t k = 0; k < got.size(); ++k)
            answers[reads.at[from + k]] = node_answer_text(reads.ids[from + k], std::move(got[k]));
        from += n;
    }
}

// The reads for one node. Alone at the node they go whole. While another party holds or lately
// held a place there, they are shared out among as many of their party's places as it has, each
// share in order on a thread of its own, in slices that each take one place: a connected site's
// batch then takes the node's time for one slice, not one slice after another, and no slice holds
// a node that answers a batch's calls one after another for long.
void ask_node_reads(const NodeReads& reads, Answers& answers, const std::function<bool()>& client_left) {
    const std::size_t n = reads.calls.size();
    if (!rpc::others_at_node(reads.node_url, reads.party)) {
        ask_share(reads, 0, n, n, answers, client_left);
        return;
    }
    const std::size_t places = rpc::party_node_places(reads.party);
    const std::size_t share = (n + places - 1) / places;
    const std::size_t most = reads.party == rpc::unconnected_party ? max_unconnected_slice_calls : max_slice_calls;
    const std::size_t slice = std::min(share, most);
    std::vector<std::thread> helpers;
    helpers.reserve(places);
    for (std::size_t from = share; from < n; from += share) {
        const std::size_t end = std::min(n, from + share);
        try {
            helpers.emplace_back([&reads, &answers, &client_left, from, end, slice] {
                ask_share(reads, from, end, slice, answers, client_left);
            });
        } catch (const std::system_error&) {
            ask_share(reads, from, end, slice, answers, client_left);  // no thread to spare: in turn here
        }
    }
    ask_share(reads, 0, std::min(share, n), slice, answers, client_left);
    for (std::thread& t : helpers) t.join();
}

// A read that did not go: params the site must write otherwise, or a failure on the way.
std::string failed_answer(const json::Value& id, const CoreError& e) {
    const std::int64_t code = e.kind == ErrorKind::Input ? bridge_code::bad_params : bridge_code::failed;
    return json::write_compact(rpc_error(id, code, format_error(e)));
}

}  // namespace

std::string dispatch_bridge_batch(std::span<const std::string_view> calls, SharedState& shared,
                                  std::string_view origin, const std::function<bool()>& client_left,
                                  const std::function<void()>& step_aside) {
    std::vector<std::optional<std::vector<json::MemberText>>> members;
    members.reserve(calls.size());
    std::vector<json::ItemText> items;
    items.reserve(calls.size());
    for (std::string_view call : calls) {
        auto read = json::member_texts(call);  // checked by the caller
        members.push_back(read ? std::move(*read) : std::nullopt);
        items.push_back(json::ItemText{call, members.back() ? std::optional<std::span<const json::MemberText>>(*members.back())
                                                            : std::nullopt});
    }
    return dispatch_bridge_batch(std::span<const json::ItemText>(items), shared, origin, client_left, step_aside);
}

std::string dispatch_bridge_batch(std::span<const json::ItemText> calls, SharedState& shared, std::string_view origin,
                                  const std::function<bool()>& client_left, const std::function<void()>& step_aside,
                                  const decltype(HttpRequest::rejoin)& rejoin) {
    Answers answers(calls.size());
    // A call that waits for the user steps the request aside from its party; the request joins
    // again before the batch's next call, so that no call of it runs outside its party's bounds.
    bool aside = false;
    const std::function<void()> step = step_aside ? std::function<void()>([&] {
        aside = true;
        step_aside();
    })
                                                  : nullptr;
    Departure departure(client_left);
    std::size_t broadcasts = 0;
    std::size_t counted = 0;  // the answers before this one are counted against the bound
    std::size_t total = 0;
    // Counts the answers up to `end`, all there by then, in the batch's order: the one that passes
    // the bound and every one after it become the refusal. False once the bound is passed.
    const auto count_to = [&](std::size_t end) {
        for (; counted < end; ++counted) {
            if (total <= max_website_answer_bytes) {
                total += answers[counted]->size();
                if (total <= max_website_answer_bytes) continue;
            }
            answers[counted] = answers_too_large(calls[counted].text);
        }
        return total <= max_website_answer_bytes;
    };
    NodeReads reads;
    const auto ask_node = [&] {
        if (reads.calls.empty()) return;
        if (departure.seen()) {
            for (std::size_t k = 0; k < reads.at.size(); ++k) answers[reads.at[k]] = left_answer(reads.ids[k].value);
        } else {
            ask_node_reads(reads, answers, client_left);
        }
        reads = NodeReads{};
    };
    // A read joins the reads for its node; a node in use that changed meanwhile, or a site that was
    // connected, sends the reads before it.
    const auto add_read = [&](std::size_t i, CallParts& parts, const std::string& node_url, const std::string& party) {
        if (node_url != reads.node_url || party != reads.party) ask_node();
        auto params = node_params(parts.method, parts.params, node_url, party, client_left, reads.capped);
        if (!params) {
            answers[i] = failed_answer(parts.id.value, params.error());
            return;
        }
        if (reads.calls.empty()) {
            reads.node_url = node_url;
            reads.party = party;
        }
        reads.at.push_back(i);
        reads.ids.push_back(std::move(parts.id));
        reads.calls.push_back(rpc::PassedCall{std::move(parts.method), *params});
    };
    // The calls are screened from one reading of the state, read again after a call that may change
    // it; from one reading every read that goes to the node screens alike.
    std::shared_ptr<const SiteReading> reading;
    std::optional<ScreenedCall> read_screen;  // how a read screened from `reading`
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (std::exchange(aside, false) && rejoin && node_call_ahead(calls, i)) {
            const bool connected = site_connected(shared, origin);
            if (const auto why = rejoin(bridge_party(origin, connected))) {
                for (std::size_t k = i; k < calls.size(); ++k)
                    answers[k] = refused(calls[k].text, bridge_code::limit, turned_away_words(connected, *why));
                break;
            }
        }
        std::optional<CallParts> parts = call_parts(calls[i].members);
        if (!reading) {
            reading = read_for_site(shared, origin);
            read_screen.reset();
        }
        const bool read = parts && reading && read_only_method(parts->method);
        if (read && read_screen && parts->method != "eth_sendRawTransaction") {
            add_read(i, *parts, read_screen->node_url, read_screen->party);
            continue;
        }
        ScreenedCall call = screen_call(shared, origin, calls[i].text, parts, reading.get());
        if (read && !call.answer) read_screen = ScreenedCall{{}, {}, std::nullopt, call.node_url, call.party};
        if (call.answer) {
            answers[i] = json::write_compact(*call.answer);
        } else if (!runs_alone(call)) {
            add_read(i, *parts, call.node_url, call.party);  // a read was screened in parts
        } else if (call.method == "eth_sendRawTransaction" && ++broadcasts > max_batch_broadcasts) {
            answers[i] = json::write_compact(rpc_error(call.id, bridge_code::too_large, bridge_text::too_many_broadcasts));
        } else {
            ask_node();
            if (!count_to(i)) break;  // nothing more runs
            answers[i] = departure.seen() ? left_answer(call.id)
                                          : json::write_compact(dispatch_bridge_call(shared, origin, call_value(calls[i].text),
                                                                                     client_left, step));
            reading.reset();  // the call may have changed what the next one is screened from
        }
    }
    ask_node();
    count_to(calls.size());
    std::string body = "[";
    body.reserve(total + calls.size() + 2);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) body += ',';
        body += *answers[i];
    }
    body += ']';
    return body;
}

std::string dispatch_bridge_single(std::string_view call_text, SharedState& shared, std::string_view origin,
                                   const std::function<bool()>& client_left, const std::function<void()>& step_aside) {
    auto members = json::member_texts(call_text);  // checked by the caller
    return dispatch_bridge_single(call_text, members ? *members : std::nullopt, shared, origin, client_left, step_aside);
}

std::string dispatch_bridge_single(std::string_view call_text, const std::optional<std::vector<json::MemberText>>& members,
                                   SharedState& shared, std::string_view origin, const std::function<bool()>& client_left,
                                   const std::function<void()>& step_aside) {
    std::optional<CallParts> parts =
        call_parts(members ? std::optional<std::span<const json::MemberText>>(*members) : std::nullopt);
    ScreenedCall call = screen_call(shared, origin, call_text, parts);
    if (call.answer) return json::write_compact(*call.answer);
    // It may have waited for a free place behind other requests.
    if (client_left && client_left()) return left_answer(call.id);
    if (runs_alone(call))
        return json::write_compact(dispatch_bridge_call(shared, origin, call_value(call_text), client_left, step_aside));
    // A read goes the way a batch's reads go: its params and the node's result as they were written.
    rpc::RpcClient client(call.node_url, rpc::Timeouts{}, max_website_answer_bytes);
    client.for_website(call.party, client_left);
    std::deque<std::string> capped;
    auto params = node_params(call.method, parts->params, call.node_url, call.party, client_left, capped);
    if (!params) return failed_answer(call.id, params.error());
    const rpc::PassedCall read{std::move(call.method), *params};
    return node_answer_text(parts->id, std::move(client.request_each(std::span(&read, 1)).front()));
}

}  // namespace orv::engine
