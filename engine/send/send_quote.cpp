#include "engine/send/send_quote.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/chain/envelope.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/crypto/random.hpp"
#include "core/text.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/send/gas_floor.hpp"
#include "engine/send/open_sum.hpp"
#include "engine/send/payments.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/json_forms.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

std::uint64_t gas_with_margin(std::uint64_t estimate) {
    // estimate = 10q + r, so estimate × 12 ÷ 10 = 12q + 12r ÷ 10, without the product overflowing.
    const std::uint64_t q = estimate / 10, r = estimate % 10;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (q > (kMax - 12 * r / 10) / 12) return kMax;
    return 12 * q + 12 * r / 10;
}

namespace {

constexpr std::uint64_t kPaymentGas = 21000;
constexpr unsigned kFeeDigits = 9;
constexpr std::string_view kEllipsis = "\u2026";

// The address that signs: the watched one, or the one the signer last reported.
Result<Address> quote_sender(const EngineState& state) {
    if (auto wallet = wallet_address(state)) return *wallet;
    return fail(CoreError::refused(std::string(quote_text::no_wallet)));
}

std::string new_quote_id() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    return hex_encode(bytes);
}

// At most 10 characters as they are, else the first 6, "…" and the last 4.
std::string reason_recipient(const std::string& text) {
    if (text.size() <= 10) return text;
    return text.substr(0, 6) + std::string(kEllipsis) + text.substr(text.size() - 4);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Whether the block answered carries no work, where a chain settles a payment by the minutes of
// work on top of it. A block that gives no difficulty counts as 0, as tracking counts it.
bool carries_no_work(const Result<json::Value>& block) {
    if (!block || !block->is_object()) return false;
    const auto it = block->find("difficulty");
    if (it == block->end()) return true;
    if (!it->is_string()) return false;
    const auto difficulty = from_quantity(it->get_ref<const std::string&>());
    return difficulty && is_zero(*difficulty);
}

}  // namespace

std::string confirmation_detail(std::string_view recipient, std::string_view value, std::uint64_t nonce,
                                std::uint64_t chain_id, std::span<const std::uint8_t> data) {
    std::string detail =
        fill(quote_text::detail, {lower_ascii(recipient), value, std::to_string(nonce), std::to_string(chain_id)});
    if (!data.empty()) {
        // Two appends: GCC 12 warns (-Wrestrict) of a false overlap in ":" + a temporary at -O2.
        detail += ':';
        detail += hex_encode(keccak256(data));
    }
    return detail;
}

std::optional<U256> max_fee_of(const Transaction& tx) {
    return std::visit(
        [](const auto& t) -> std::optional<U256> {
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, LegacyTx>)
                return checked_mul(from_u64(t.gas_limit), t.gas_price);
            else
                return checked_mul(from_u64(t.gas_limit), t.max_fee_per_gas);
        },
        tx);
}

std::string envelope_detail(const UnsignedEnvelope& envelope) {
    return std::visit(
        [](const auto& t) {
            return confirmation_detail(t.to ? to_checksum(*t.to) : std::string(), to_decimal(t.value), t.nonce,
                                       t.chain_id, t.data);
        },
        envelope.transaction);
}

void prune_quotes(QuoteMap& quotes, Instant now) {
    std::erase_if(quotes, [&](const auto& entry) { return at_least(now, entry.second.created, quote_life); });
}

void prune_dropped_quotes(DroppedQuotes& dropped, Instant now) {
    std::erase_if(dropped, [&](const auto& entry) { return at_least(now, entry.second, quote_life); });
}

Result<QuoteBasis> plan_quote(const EngineState& state) {
    auto sender = quote_sender(state);
    if (!sender) return fail(std::move(sender.error()));
    const NodeBasis node = node_basis(state);
    return QuoteBasis{*sender, node, state.chain, state.wallet_epoch,
                      turn_ask(state, *sender, state.chain.chain_id, node.genesis)};
}

namespace {

// The quote's readings as calls of one batch, each with where its answer is.
struct QuoteCalls {
    std::vector<rpc::Call> calls;
    std::size_t nonce = 0, base_fee = 0, tip = 0, tried = 0, trace = 0, block = 0;
    std::optional<std::size_t> estimate;
    TurnSlots turns;

    std::size_t add(rpc::Call call) {
        calls.push_back(std::move(call));
        return calls.size() - 1;
    }
};

QuoteCalls quote_calls(const Address& sender, const json::Value& call, bool with_data, const TurnAsk& turns) {
    QuoteCalls q;
    q.nonce = q.add(rpc::transaction_count_request(sender));
    q.base_fee = q.add(rpc::base_fee_request());
    q.tip = q.add(rpc::priority_fee_request());
    // A plain payment needs no estimate: its gas is fixed.
    if (with_data) q.estimate = q.add(rpc::estimate_gas_request(call));
    q.tried = q.add(rpc::call_contract_request(call));
    q.trace = q.add(rpc::trace_call_request(call));
    // The latest block's gas limit, which no payment's may exceed.
    q.block = q.add(latest_block_request());
    // Who took the turns of the sender's payments taken back, read beside its count.
    q.turns = add_turn_calls(turns, q.calls);
    return q;
}

// Asks the second calls that the first answers call for (the base fee of the latest block, the
// call against the latest block) together, and puts their answers in place of the first ones.
void ask_again(rpc::RpcClient& client, const QuoteCalls& q, const json::Value& call,
               std::vector<rpc::ValueAnswer>& answers) {
    std::vector<rpc::Call> again;
    std::vector<std::size_t> in_place_of;
    if (auto latest = rpc::base_fee_again(answers[q.base_fee].result)) {
        again.push_back(std::move(*latest));
        in_place_of.push_back(q.base_fee);
    }
    if (auto latest = rpc::call_contract_again(call, answers[q.tried].result)) {
        again.push_back(std::move(*latest));
        in_place_of.push_back(q.tried);
    }
    if (again.empty()) return;
    std::vector<rpc::ValueAnswer> more = client.request_each(again);
    for (std::size_t i = 0; i < more.size(); ++i) answers[in_place_of[i]] = std::move(more[i]);
}

}  // namespace

Result<QuoteRead> read_quote(const QuoteBasis& basis, const Address& to, const U256& value,
                             std::span<const std::uint8_t> data) {
    const json::Value call = call_object(basis.sender, to, value, data);
    const QuoteCalls q = quote_calls(basis.sender, call, !data.empty(), basis.turns);
    rpc::RpcClient client = rpc::new_rpc_client(basis.node.url);
    std::vector<rpc::ValueAnswer> answers = client.request_each(q.calls);
    ask_again(client, q, call, answers);

    auto nonce = rpc::transaction_count_from(answers[q.nonce].result);
    auto base_fee = rpc::base_fee_from(answers[q.base_fee].result);
    auto tip_fee = rpc::priority_fee_from(answers[q.tip].result);
    std::uint64_t gas_limit = kPaymentGas;
    std::optional<std::string> estimate_error;
    if (q.estimate) {
        auto estimated = rpc::gas_estimate_from(answers[*q.estimate].result);
        gas_limit = estimated ? gas_with_margin(*estimated) : 0;
        if (!estimated) estimate_error = format_error(estimated.error());
    }
    if (!nonce) return fail(std::move(nonce.error()));
    if (!base_fee) return fail(std::move(base_fee.error()));
    if (!tip_fee) return fail(std::move(tip_fee.error()));
    auto fees = rpc::fees_from(*base_fee, *tip_fee);
    if (!fees) return fail(std::move(fees.error()));

    Eip1559Tx tx{basis.chain.chain_id, *nonce, fees->max_priority_fee, fees->max_fee, gas_limit, to, value,
                 Bytes(data.begin(), data.end())};
    // A fee beyond 256 bits would read as no fee at all and make any balance look enough.
    const std::optional<U256> fee = max_fee_of(tx);
    if (!fee) return fail(CoreError::input(std::string(quote_text::fee_too_large)));
    const auto tried = rpc::call_contract_from(answers[q.tried].result);
    TurnRead turns = turns_from(basis.turns, q.turns, answers);
    find_turn_takers(client, basis.turns, turns);
    // A block limit not read is not compared, as the card's own check reads it.
    const auto block_gas_limit = block_gas_limit_from(answers[q.block].result);
    return QuoteRead{std::move(tx),
                     *fee,
                     simulation_from(tried, answers[q.trace].result, basis.sender, estimate_error),
                     carries_no_work(answers[q.base_fee].result),
                     std::move(turns),
                     block_gas_limit ? std::optional<std::uint64_t>(*block_gas_limit) : std::nullopt};
}

Result<json::Value> fold_quote(EngineState& state, const QuoteBasis& basis, QuoteRead read, Instant now,
                               std::vector<StagedFile>& returned) {
    // The nonce and fees were read for this wallet on this node and chain.
    auto sender = quote_sender(state);
    if (!sender || *sender != basis.sender || node_basis(state) != basis.node || state.chain != basis.chain ||
        state.wallet_epoch != basis.wallet_epoch)
        return fail(CoreError::refused(std::string(quote_text::changed)));
    // The node's count may lag behind what this wallet sent (a replica behind a load balancer, a
    // payment it has not shown yet): the wallet's own open payments hold their nonces. A refused
    // payment's turn goes to this one; the refused payments the node shows come back first.
    NextTurn next = next_turn(state, basis.sender, basis.chain.chain_id, basis.node.genesis, read.tx.to, read.tx.nonce,
                              read.turns);
    returned = std::move(next.returned);
    read.tx.nonce = next.nonce;
    const std::optional<std::string> turn = next.words.text();
    const Eip1559Tx& tx = read.tx;
    const Address to = tx.to.value_or(Address{});
    const U256& value = tx.value;
    UnsignedEnvelope envelope = build_unsigned_envelope(state.chain.name, basis.sender, tx);
    const Simulation& simulation = read.simulation;
    const U256 total = saturating_add(value, read.fee);
    const bool sendable = simulation.ok || tx.gas_limit != 0;
    std::string quote_id = new_quote_id();
    const Coverage cover = coverage(state, basis.sender, basis.chain.chain_id, basis.node.genesis,
                                    Spend{tx.nonce, value, read.fee});
    const std::string recipient = to_checksum(to);
    const std::span<const std::uint8_t> data = tx.data;
    // The host shows the reason: with call data it names the call (its selector and length). The
    // amount confirmed is the amount sent, every digit of it.
    const std::string amount = format_amount_exact(value);
    const std::string reason = clip_line(
        data.empty() ? fill(quote_text::reason, {amount, reason_recipient(recipient)})
                     : fill(quote_text::call_reason,
                            {amount, reason_recipient(recipient),
                             hex_encode(data.first(std::min<std::size_t>(data.size(), 4))), std::to_string(data.size())}));
    const std::string detail = confirmation_detail(recipient, to_decimal(value), tx.nonce, tx.chain_id, data);
    std::string confirm_nonce = open_challenge(state, "send", detail, reason, now);

    json::Value answer{
        {"confirm_needed", state.biometric.enrolled},
        {"confirm_nonce", confirm_nonce},
        {"confirm_reason", reason},
        {"display_to", short_address(to)},
        {"fee_max_orv", format_amount_up(read.fee, kFeeDigits)},  // bounds: never read below
        {"fee_max_wei", to_decimal(read.fee)},
        // Never paid before from this wallet: a look-alike of a known address shows up as new.
        {"first_send", !paid_before(state.history, basis.sender, to)},
        {"no_work", read.no_work ? json::Value(std::string(quote_text::no_work)) : json::Value(nullptr)},
        {"nonce", tx.nonce},
        {"quote_id", quote_id},
        {"sendable", sendable},
        {"sentences", encode_string_list_json(envelope.sentences)},
        {"simulation", simulation_json(simulation)},
        {"to", recipient},  // whole, for the review: a shortened one hides a look-alike
        {"total_max_orv", format_amount_up(total, kFeeDigits)},
        {"total_max_wei", to_decimal(total)},
        // What it means for the payments the node refused: one that went after all, or the turn
        // this one takes.
        {"turn", turn ? json::Value(*turn) : json::Value(nullptr)},
        {"value_orv", amount},
        {"value_wei", to_decimal(value)},
        {"watch_only", state.watch.has_value()},
    };
    // Whether the balance covers it, and what the account may still pay beside its payments on
    // their way.
    add_cover_keys(answer, cover);
    // A gas limit the node must refuse (below its floor, above what a block holds) is named, and
    // Send refuses it, as a website card's yes is refused.
    if (auto refused = gas_refused(tx, read.block_gas_limit)) answer["gas_short"] = *refused;
    prune_quotes(state.quotes, now);
    prune_dropped_quotes(state.quotes_of_old_node, now);
    if (sendable)
        state.quotes.insert_or_assign(std::move(quote_id),
                                      OpenQuote{std::move(envelope), now, confirm_nonce, basis.node,
                                                std::move(next.words.came_back_hashes), read.block_gas_limit});
    return answer;
}

Result<json::Value> build_quote(SharedState& shared, const Address& to, const U256& value,
                                std::span<const std::uint8_t> data) {
    // A quote names the chain it is for: one asked before the node in use was read waits for it.
    if (!wait_for_node_read(shared)) return fail(CoreError::refused(std::string(node_being_read)));
    std::optional<Result<QuoteBasis>> basis;
    if (auto state = shared.lock_to_read()) basis = plan_quote(**state);
    if (!basis) return fail(CoreError::refused(std::string(router_text::engine_lock)));
    if (!*basis) return fail(std::move(basis->error()));
    return finish_quote(shared, **basis, to, value, data);
}

Result<json::Value> finish_quote(SharedState& shared, const QuoteBasis& basis, const Address& to, const U256& value,
                                 std::span<const std::uint8_t> data) {
    auto read = read_quote(basis, to, value, data);
    if (!read) return fail(std::move(read.error()));
    std::vector<StagedFile> returned;
    std::optional<Result<json::Value>> answer;
    if (auto state = shared.lock()) answer = fold_quote(**state, basis, std::move(*read), mono_now(), returned);
    // A failed write is kept and written again, and shown on the page.
    if (!returned.empty()) (void)write_staged(returned);
    if (!answer) return fail(CoreError::refused(std::string(router_text::engine_lock)));
    return std::move(*answer);
}

RouteResult quote_payment(SharedState& shared, std::string_view to, std::string_view amount) {
    auto recipient = parse_address(to);
    if (!recipient) return fail(std::move(recipient.error()));
    if (trim(amount).starts_with('-')) return fail(CoreError::input(std::string(quote_text::negative)));
    auto value = parse_amount(amount);
    if (!value) return fail(std::move(value.error()));
    return build_quote(shared, *recipient, *value, {});
}

}  // namespace orv::engine
