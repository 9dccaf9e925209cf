/*
 * Reads a simulated call trace and describes what it would do to the wallet. A recursive walk
 * gathers native coin moves, token transfers and approvals from logs, and the contracts touched,
 * into Effects; these are then turned into plain lines. A separate pass finds value left in a
 * created account that returned no code. The simulation functions combine a gas-estimate error, a
 * plain call and a trace into one verdict, and only reach the trace once the earlier steps pass.
 */
#include "engine/send/call_preview.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// The preview's lines. Each "{}" takes the next value, in order.
namespace line {
constexpr std::string_view orv_leaves = "Expected: {} ORV leaves you for {}";
constexpr std::string_view orv_arrives = "Expected: {} ORV arrives from {}";
constexpr std::string_view tokens_leave = "Expected: {} leave you for {}";
constexpr std::string_view tokens_arrive = "Expected: {} arrive from {}";
constexpr std::string_view what_units = "{} units of the token at {}";
constexpr std::string_view what_item = "item {} of the collection at {}";
constexpr std::string_view what_items = "{} items of the collection at {}";
// Values go in as spender, amount, token.
constexpr std::string_view may_spend = "Expected: {} may spend up to {} units of the token at {} (not unlimited)";
constexpr std::string_view may_spend_unlimited =
    "Expected: {} may spend an UNLIMITED amount of the token at {} from now on";
constexpr std::string_view may_move_every = "Expected: {} may move EVERY item of the collection at {} from now on";
constexpr std::string_view withdrawn = "Expected: {}'s permission over the collection at {} is withdrawn";
constexpr std::string_view contracts = "Contracts touched: {}";
// Used only when no other line was produced.
constexpr std::string_view nothing_moves = "Expected: nothing moves but the fee";
// Always appended last to a successful preview.
constexpr std::string_view may_differ = "The chain may differ from this when the transaction lands";
constexpr std::string_view would_fail = "This would fail: {}";
}  // namespace line

// The quote's verdicts on a simulation.
namespace verdict {
// Used when gas estimation already failed, before any call is made.
constexpr std::string_view chain_refuses = "the chain refuses this: {}";
constexpr std::string_view call_fails = "this would fail: {}";
constexpr std::string_view no_trace = "simulated without a trace ({})";
constexpr std::string_view succeeds = "expected to succeed";
constexpr std::string_view trace_fails = "this would fail";
}  // namespace verdict

// Replaces each "{}" with the next value in turn; surplus values are ignored and unfilled holes
// stay literal, e.g. fill("{} and {}", {"a"}) gives "a and {}".
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

// The events read from logs, in the order they are tried.
enum class Event { transfer, approval, approval_for_all, transfer_single, transfer_batch };

// Pairs each event with the first log topic that identifies it.
struct EventTopic {
    Event event;
    std::string topic;  // "0x" and the 64 lower-case digits of the signature's Keccak-256
};

// Hashes each event signature, so topics are computed once at runtime rather than stored as
// constants.
std::array<EventTopic, 5> make_event_topics() {
    const auto topic = [](std::string_view signature) {
        return hex_encode(keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()}));
    };
    return {{{Event::transfer, topic("Transfer(address,address,uint256)")},
             {Event::approval, topic("Approval(address,address,uint256)")},
             {Event::approval_for_all, topic("ApprovalForAll(address,address,bool)")},
             {Event::transfer_single, topic("TransferSingle(address,address,address,uint256,uint256)")},
             {Event::transfer_batch, topic("TransferBatch(address,address,address,uint256[],uint256[])")}}};
}

std::optional<Event> event_of(const std::string& first_topic) {
    // Built once on first use and shared by every later call.
    static const std::array<EventTopic, 5> topics = make_event_topics();
    for (const EventTopic& t : topics)
        if (t.topic == first_topic) return t.event;
    return std::nullopt;
}

// Returns null for a non-object or a missing key, letting callers chain lookups without checks.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A key that is present but not a string counts as absent.
const std::string* string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Gives none when the key is absent, not a string, or not parseable as an address.
std::optional<Address> address_member(const json::Value& object, std::string_view key) {
    const std::string* text = string_member(object, key);
    if (!text) return std::nullopt;
    auto a = parse_address(*text);
    if (!a) return std::nullopt;
    return *a;
}

// Missing or unreadable values count as zero, so a frame with no value moves nothing.
U256 value_member(const json::Value& frame) {
    const std::string* text = string_member(frame, "value");
    if (!text) return {};
    auto v = from_quantity(*text);
    return v ? *v : U256{};
}

// These call types carry no value of their own, so they add no coin moves and no contracts.
bool moves_nothing(std::string_view type) { return type == "STATICCALL" || type == "DELEGATECALL"; }

// Keeps the list free of duplicates and in first-seen order.
void add_contract(Effects& effects, const Address& a) {
    if (std::find(effects.contracts.begin(), effects.contracts.end(), a) == effects.contracts.end())
        effects.contracts.push_back(a);
}

// ---- logs ----

struct Log {
    // The contract that emitted the log.
    Address token;
    std::vector<std::string> topics;  // lower case
    Bytes data;

    // Whole 32-byte words only; a trailing partial word is not counted.
    std::size_t words() const { return data.size() / 32; }
    // Precondition: n < words(), or the copy reads past the data.
    U256 word(std::size_t n) const {
        U256 v;
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(32 * n), 32, v.bytes.begin());
        return v;
    }
};

// Topics are lower-cased so they compare equal to the computed event topics.
std::optional<Log> read_log(const json::Value& value) {
    auto token = address_member(value, "address");
    if (!token) return std::nullopt;
    Log log{*token, {}, {}};
    if (const json::Value* topics = member(value, "topics"); topics && topics->is_array()) {
        for (const json::Value& t : *topics) {
            if (!t.is_string()) continue;
            std::string lower = t.get<std::string>();
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            log.topics.push_back(std::move(lower));
        }
    }
    // A log with no topics cannot be matched to an event, so it is dropped.
    if (log.topics.empty()) return std::nullopt;
    // Data that does not decode is left empty, which the readers see as zero words.
    if (const std::string* data = string_member(value, "data"))
        if (auto bytes = hex_decode(*data)) log.data = std::move(*bytes);
    return log;
}

struct Parties {
    Address from;
    Address to;
};

// Both indexes must be below topics.size(); each caller checks the count first.
std::optional<Parties> parties(const Log& log, std::size_t from_topic, std::size_t to_topic) {
    auto from = topic_address(log.topics[from_topic]);
    auto to = topic_address(log.topics[to_topic]);
    if (!from || !to) return std::nullopt;
    return Parties{*from, *to};
}

// Only moves where the wallet is sender or recipient are kept.
void add_move(const Log& log, TokenMoveKind kind, const Parties& p, const U256& amount, const Address& wallet,
              Effects& effects) {
    if (p.from == wallet || p.to == wallet) effects.token_moves.push_back({kind, log.token, p.from, p.to, amount});
}

// One event signature serves both standards; the topic count tells them apart.
void read_transfer(const Log& log, const Address& wallet, Effects& effects) {
    const std::size_t n = log.topics.size();
    if (n == 4) {  // ERC-721: the item id is indexed
        auto p = parties(log, 1, 2);
        auto id = topic_number(log.topics[3]);
        if (p && id) add_move(log, TokenMoveKind::item, *p, *id, wallet, effects);
    } else if (n >= 3) {  // ERC-20: the amount is in the data
        auto p = parties(log, 1, 2);
        if (p && log.words() >= 1) add_move(log, TokenMoveKind::units, *p, log.word(0), wallet, effects);
    }
}

void read_approval(const Log& log, const Address& wallet, Effects& effects) {
    if (log.topics.size() < 3) return;
    auto p = parties(log, 1, 2);
    if (!p) return;
    std::optional<U256> amount;
    if (log.topics.size() == 4) {
        // An indexed amount that does not read is not taken as no amount: that would show a grant
        // as a withdrawal.
        amount = topic_number(log.topics[3]);
        if (!amount) return;
    } else if (log.words() >= 1) {
        amount = log.word(0);
    }
    // The wallet must be the owner granting the approval; other approvals are ignored.
    if (p->from != wallet) return;
    // Unlimited means every byte is 0xff, which is the largest 256-bit value.
    const bool unlimited = amount && std::all_of(amount->bytes.begin(), amount->bytes.end(),
                                                 [](std::uint8_t b) { return b == 0xff; });
    effects.approvals.push_back({log.token, p->from, p->to, amount, false, unlimited});
}

void read_approval_for_all(const Log& log, const Address& wallet, Effects& effects) {
    if (log.topics.size() < 3) return;
    auto p = parties(log, 1, 2);
    if (!p || p->from != wallet) return;
    // The data's first word is the approval flag; missing data reads as revoked.
    const bool approved = log.words() >= 1 && !is_zero(log.word(0));
    effects.approvals.push_back({log.token, p->from, p->to, std::nullopt, approved, false});
}

void read_transfer_single(const Log& log, const Address& wallet, Effects& effects) {
    if (log.topics.size() < 4) return;
    auto p = parties(log, 2, 3);
    // Word 0 is the item id and word 1 the amount, so the amount is what gets recorded.
    if (p && log.words() >= 2) add_move(log, TokenMoveKind::items, *p, log.word(1), wallet, effects);
}

// The sum of the values array, read no further than the data reaches; none when its offset or
// length does not read.
std::optional<U256> batch_sum(const Log& log) {
    // Word 1 holds the byte offset of the values array (word 0 points at the ids).
    auto offset = to_u64(log.word(1));
    if (!offset) return std::nullopt;
    // For example, an offset of 64 gives slot 2, whose word is the array length.
    const std::uint64_t slot = *offset / 32;  // the word that holds the array's length
    if (slot >= log.words()) return std::nullopt;
    auto count = to_u64(log.word(slot));
    if (!count) return std::nullopt;
    // Counts the words after the length word, so a count larger than the data is clipped to what
    // is present.
    const std::uint64_t available = log.words() - slot - 1;
    const std::uint64_t n = std::min(*count, available);
    U256 sum;
    // Past 256 bits the largest number stays.
    for (std::uint64_t i = 0; i < n; ++i) sum = saturating_add(sum, log.word(slot + 1 + i));
    return sum;
}

// Needs at least the two offset words before reading the array.
void read_transfer_batch(const Log& log, const Address& wallet, Effects& effects) {
    if (log.topics.size() < 4 || log.words() < 2) return;
    auto p = parties(log, 2, 3);
    if (!p) return;
    auto sum = batch_sum(log);
    if (sum) add_move(log, TokenMoveKind::items, *p, *sum, wallet, effects);
}

// ---- lines ----

std::string what_text(const TokenMove& m) {
    // Amounts are in raw units, without any token decimals.
    const std::string amount = to_decimal(m.amount), token = short_address(m.token);
    switch (m.kind) {
        case TokenMoveKind::units: return fill(line::what_units, {amount, token});
        case TokenMoveKind::item: return fill(line::what_item, {amount, token});
        case TokenMoveKind::items: return fill(line::what_items, {amount, token});
    }
    return {};
}

// Checks run in order: unlimited amount, then a finite amount, then an all-items grant, and
// finally withdrawal when none of these hold.
std::string approval_line(const ApprovalChange& a) {
    const std::string spender = short_address(a.spender), token = short_address(a.token);
    if (a.amount && a.unlimited) return fill(line::may_spend_unlimited, {spender, token});
    if (a.amount) return fill(line::may_spend, {spender, to_decimal(*a.amount), token});
    if (a.all) return fill(line::may_move_every, {spender, token});
    return fill(line::withdrawn, {spender, token});
}

// Lines come in a fixed order: coin moves, token moves, approvals, contracts, and last the caution
// line.
std::vector<std::string> effect_lines(const Effects& e, const Address& wallet) {
    std::vector<std::string> lines;
    for (const NativeMove& m : e.native_moves) {
        // Coins the wallet pays itself are back at once: none of them leaves it.
        if (m.from == wallet && m.to == wallet) continue;
        const std::string amount = format_amount_exact(m.amount);
        lines.push_back(m.from == wallet ? fill(line::orv_leaves, {amount, short_address(m.to)})
                                         : fill(line::orv_arrives, {amount, short_address(m.from)}));
    }
    for (const TokenMove& m : e.token_moves) {
        lines.push_back(m.from == wallet ? fill(line::tokens_leave, {what_text(m), short_address(m.to)})
                                         : fill(line::tokens_arrive, {what_text(m), short_address(m.from)}));
    }
    for (const ApprovalChange& a : e.approvals) lines.push_back(approval_line(a));
    if (!e.contracts.empty()) {
        std::string joined;
        for (const Address& c : e.contracts) {
            if (!joined.empty()) joined += ", ";
            joined += short_address(c);
        }
        lines.push_back(fill(line::contracts, {joined}));
    }
    // A plain transfer to an address with no logs still gets this line.
    if (lines.empty()) lines.emplace_back(line::nothing_moves);
    lines.emplace_back(line::may_differ);
    return lines;
}

// What a frame and the frames below it that did not fail moved to and from `at`; a failed frame's
// moves are undone with it.
void count_moves(const json::Value& frame, const Address& at, U256& in, U256& out, std::uint64_t depth) {
    // A failed frame contributes nothing, and neither do the frames below it.
    if (depth > kMaxFrameDepth || !frame.is_object() || string_member(frame, "error")) return;
    const std::string* type = string_member(frame, "type");
    // A frame with no type is counted as a value-carrying call.
    if (!type || !moves_nothing(*type)) {
        const U256 value = value_member(frame);
        // Past 256 bits a sum stays at the largest number.
        if (address_member(frame, "to") == at) in = saturating_add(in, value);
        if (address_member(frame, "from") == at) out = saturating_add(out, value);
    }
    if (const json::Value* calls = member(frame, "calls"); calls && calls->is_array())
        for (const json::Value& call : *calls) count_moves(call, at, in, out, depth + 1);
}

// Joins the error and the revert reason as "error: reason"; an empty reason leaves the error
// alone.
std::optional<std::string> failure_of(const json::Value& trace) {
    const std::string* error = string_member(trace, "error");
    if (!error) return std::nullopt;
    const std::string* reason = string_member(trace, "revertReason");
    if (!reason || reason->empty()) return *error;
    return *error + ": " + *reason;
}

}  // namespace

// A topic is 32 bytes and the address is its last 20; anything other than 32 bytes is rejected.
std::optional<Address> topic_address(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Address a;
    std::copy(bytes->begin() + 12, bytes->end(), a.bytes.begin());
    return a;
}

// Shorter input is right-aligned, so "0x05" reads as 5; over 32 bytes is rejected.
std::optional<U256> topic_number(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() > 32) return std::nullopt;
    U256 v;
    std::copy(bytes->begin(), bytes->end(), v.bytes.end() - static_cast<std::ptrdiff_t>(bytes->size()));
    return v;
}

// Logs whose first topic matches no known event are skipped without error.
void read_token_log(const json::Value& value, const Address& wallet, Effects& effects) {
    auto log = read_log(value);
    if (!log) return;
    auto event = event_of(log->topics[0]);
    if (!event) return;
    switch (*event) {
        case Event::transfer: read_transfer(*log, wallet, effects); break;
        case Event::approval: read_approval(*log, wallet, effects); break;
        case Event::approval_for_all: read_approval_for_all(*log, wallet, effects); break;
        case Event::transfer_single: read_transfer_single(*log, wallet, effects); break;
        case Event::transfer_batch: read_transfer_batch(*log, wallet, effects); break;
    }
}

// Walks depth-first from the top call, adding to the shared Effects; failed frames are still
// walked, unlike in count_moves.
void walk_call_frame(const json::Value& frame, const Address& wallet, Effects& effects, std::uint64_t depth) {
    if (depth > kMaxFrameDepth || !frame.is_object()) return;
    const std::string* type_text = string_member(frame, "type");
    // A frame with no type is treated as a CALL.
    const std::string_view type = type_text ? std::string_view(*type_text) : std::string_view("CALL");
    const std::optional<Address> from = address_member(frame, "from"), to = address_member(frame, "to");
    const U256 value = value_member(frame);

    // Below the top call, every value-carrying callee counts as a contract touched.
    if (to) {
        if (depth == 0) {
            // The recipient of the top call counts as a contract only when it is called with input.
            const std::string* input = string_member(frame, "input");
            if (input && !input->empty() && *input != "0x") add_contract(effects, *to);
        } else if (!moves_nothing(type)) {
            add_contract(effects, *to);
        }
    }
    // Records coin only when the wallet is a party and both ends parse.
    if (!is_zero(value) && !moves_nothing(type) && from && to && (*from == wallet || *to == wallet))
        effects.native_moves.push_back({value, *from, *to});
    if (const json::Value* logs = member(frame, "logs"); logs && logs->is_array())
        for (const json::Value& log : *logs) read_token_log(log, wallet, effects);
    if (const json::Value* calls = member(frame, "calls"); calls && calls->is_array())
        for (const json::Value& call : *calls) walk_call_frame(call, wallet, effects, depth + 1);
}

// Finds a successful creation whose returned code is empty but which kept coin, which would then
// sit in an account with no code.
std::optional<U256> left_without_code(const json::Value& trace) {
    const std::string* type = string_member(trace, "type");
    const std::optional<Address> created = address_member(trace, "to");
    // Only a top-level CREATE or CREATE2 frame with no error qualifies.
    if (!type || (*type != "CREATE" && *type != "CREATE2") || !created || string_member(trace, "error"))
        return std::nullopt;
    // Its code is what its run returned: none when the tracer leaves the output out.
    if (const json::Value* output = member(trace, "output")) {
        if (!output->is_string()) return std::nullopt;  // unread: no proof of an empty account
        auto code = hex_decode(output->get_ref<const std::string&>());
        if (!code || !code->empty()) return std::nullopt;
    }
    // Nets value in against value out for the created address over the frame tree; for example in
    // 5 and out 2 leaves 3.
    U256 in, out;
    count_moves(trace, *created, in, out, 0);
    const std::optional<U256> left = checked_sub(in, out);
    // Gives none when nothing is left or when out exceeds in.
    if (!left || is_zero(*left)) return std::nullopt;
    return left;
}

// Effects are gathered even when the call fails, but only the failure line is shown then.
Preview expected_effects(const json::Value& trace, const Address& wallet) {
    Preview p;
    p.failure = failure_of(trace);
    p.left_without_code = left_without_code(trace);
    walk_call_frame(trace, wallet, p.effects, 0);
    if (p.failure) {
        p.lines = {fill(line::would_fail, {*p.failure})};
    } else {
        p.lines = effect_lines(p.effects, wallet);
    }
    return p;
}

// When no recipient is given, to is written as null, as for contract creation; gas is left out
// when not given.
json::Value call_object(const Address& from, const std::optional<Address>& to, const U256& value,
                        std::span<const std::uint8_t> data, std::optional<std::uint64_t> gas) {
    json::Value call = json::Value::object();
    call["data"] = hex_encode(data);
    call["from"] = to_checksum(from);
    if (gas) call["gas"] = to_quantity(from_u64(*gas).bytes);
    call["to"] = to ? json::Value(to_checksum(*to)) : json::Value(nullptr);
    call["value"] = to_quantity(value.bytes);
    return call;
}

json::Value simulation_json(const Simulation& s) {
    json::Value lines = json::Value::array();
    for (const std::string& l : s.lines) lines.push_back(l);
    // Keys are lines, ok, text and traced, matching the first four Simulation fields.
    return json::Value{{"lines", std::move(lines)}, {"ok", s.ok}, {"text", s.text}, {"traced", s.traced}};
}

// Gas-estimate errors win, then the plain call; the trace is requested only after the call
// succeeds.
Simulation simulate_call(rpc::RpcClient& client, const json::Value& call, const Address& sender,
                         const std::optional<std::string>& estimate_error) {
    if (estimate_error) return {{}, false, fill(verdict::chain_refuses, {*estimate_error}), false};
    auto tried = rpc::call_contract(client, call);
    // A failed call returns before the trace is read, so the placeholder trace passed here is
    // never used.
    if (!tried) return simulation_from(tried, fail(CoreError::input("")), sender);
    return simulation_from(tried, rpc::trace_call(client, call), sender);
}

// Fields are lines, ok, text, traced, and value left without code.
Simulation simulation_from(const Result<Bytes>& tried, const Result<json::Value>& trace, const Address& sender,
                           const std::optional<std::string>& estimate_error) {
    if (estimate_error) return {{}, false, fill(verdict::chain_refuses, {*estimate_error}), false};
    if (!tried) return {{}, false, fill(verdict::call_fails, {format_error(tried.error())}), false};
    // The call succeeded but could not be traced: it is marked ok and untraced, with one line
    // naming the trace error.
    if (!trace)
        return {{fill(verdict::no_trace, {format_error(trace.error())})}, true, std::string(verdict::succeeds), false};
    Preview preview = expected_effects(*trace, sender);
    const bool ok = !preview.failure;
    // A trace that reports a failure turns an earlier successful call into a failing verdict.
    return {std::move(preview.lines), ok, std::string(ok ? verdict::succeeds : verdict::trace_fails), true,
            preview.left_without_code};
}

}  // namespace orv::engine
