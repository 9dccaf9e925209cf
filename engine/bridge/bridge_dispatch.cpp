#include "engine/bridge/bridge_dispatch.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/u256.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/send/gas_floor.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/turns.hpp"
#include "engine/send/sending.hpp"
#include "engine/wallet/state_view.hpp"
#include "engine/json_forms.hpp"
#include "engine/bridge/request_params.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/bridge/send_review.hpp"
#include "engine/signer_link.hpp"
#include "engine/text_fill.hpp"
#include "rpc/client.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

struct RefusedMethod {
    std::string_view method;
    std::string_view reason;
};

constexpr std::array<RefusedMethod, 8> kRefused = {{
    {"eth_sign", "this wallet never signs a bare hash"},
    {"eth_signTypedData", "use eth_signTypedData_v4"},
    {"eth_signTypedData_v1", "use eth_signTypedData_v4"},
    {"eth_signTypedData_v3", "use eth_signTypedData_v4"},
    {"wallet_getPermissions", "permissions are per site and set in the wallet window"},
    {"wallet_requestPermissions", "permissions are per site and set in the wallet window"},
    {"eth_decrypt", "not offered"},
    {"eth_getEncryptionPublicKey", "not offered"},
}};

// Reads that need no key and reveal nothing of the wallet. eth_sendRawTransaction is among them:
// a site that already holds a signed transaction can broadcast it through any node.
constexpr std::array<std::string_view, 17> kReadOnly = {
    "eth_call",
    "eth_getCode",
    "eth_getLogs",
    "eth_gasPrice",
    "eth_feeHistory",
    "eth_getBalance",
    "eth_blockNumber",
    "eth_estimateGas",
    "eth_getStorageAt",
    "eth_getBlockByHash",
    "web3_clientVersion",
    "eth_getBlockByNumber",
    "eth_sendRawTransaction",
    "eth_getTransactionCount",
    "eth_maxPriorityFeePerGas",
    "eth_getTransactionByHash",
    "eth_getTransactionReceipt",
};

// The methods that need the wallet: the site's address, signing, sending, tokens. Every other
// method is unknown to the wallet, whether or not the site is connected.
constexpr std::array<std::string_view, 5> kWalletMethods = {
    "eth_requestAccounts", "personal_sign", "wallet_watchAsset", "eth_sendTransaction", "eth_signTypedData_v4",
};

bool wallet_method(std::string_view method) {
    for (std::string_view m : kWalletMethods)
        if (m == method) return true;
    return false;
}

// The longest token symbol kept, in characters.
constexpr std::size_t kSymbolChars = 12;

// One call as the dispatcher reads it.
struct Call {
    json::Value id;
    std::string method;
    json::Value params;
};

Call read_call(const json::Value& call) {
    Call c{nullptr, {}, json::Value::array()};
    if (!call.is_object()) return c;
    if (auto it = call.find("id"); it != call.end()) c.id = *it;
    if (auto it = call.find("method"); it != call.end() && it->is_string()) c.method = it->get<std::string>();
    if (auto it = call.find("params"); it != call.end()) c.params = *it;
    return c;
}

}  // namespace

// What one short hold of the state lock reads for the rest of the call.
struct SiteSnapshot {
    bool connected = false;
    bool websites_allowed = false;
    std::uint64_t chain_id = 0;
    std::string node_url;  // the node the wallet reads, wherever it was named
    std::optional<Address> wallet;
    std::uint64_t wallet_generation = 0;  // the wallet the site asks of
    bool open = false;
    bool watch_only = false;  // an address without a key: nothing can be signed
    std::shared_ptr<RequestQueue> queue;
    std::uint64_t removals = 0;  // the queue's count of disconnects when the site was read
    std::function<bool()> site_left;  // whether the website has closed its connection; none: it stays
    std::function<void()> step_aside;  // called once the user is asked; none: nothing to give back
};

namespace {

Site* find_site(EngineState& state, std::string_view origin) {
    for (Site& site : state.sites)
        if (site.origin == origin) return &site;
    return nullptr;
}

std::optional<SiteSnapshot> take_snapshot(SharedState& shared, std::string_view origin) {
    auto state = shared.lock();
    if (!state) return std::nullopt;
    EngineState& s = **state;
    SiteSnapshot snap;
    if (Site* site = find_site(s, origin)) {
        site->last_seen_unix = unix_now();  // reaches sites.json with its next write
        snap.connected = true;
    }
    snap.websites_allowed = s.settings.bridge_on;
    snap.chain_id = s.chain.chain_id;
    snap.node_url = s.endpoint_url;
    snap.wallet = wallet_address(s);
    snap.wallet_generation = s.wallet_generation;
    snap.open = wallet_is_open(s);
    snap.watch_only = s.watch.has_value();
    snap.queue = s.request_queue;
    snap.removals = s.request_queue->removals.load();
    return snap;
}

json::Value busy(const json::Value& id) { return rpc_error(id, bridge_code::busy, dispatch_text::engine_busy); }
json::Value failed(const json::Value& id, const CoreError& e) {
    return rpc_error(id, bridge_code::failed, format_error(e));
}
// A failure of a road through the node: the node's own error as it came when the node answered
// one (a revert keeps its reason and data), else the failure's text.
json::Value node_failed(const json::Value& id, const CoreError& e, const rpc::RpcClient& client) {
    if (client.last_node_error().is_object()) return rpc_node_error(id, client.last_node_error());
    return failed(id, e);
}

// The answer when the user did not say yes: a refusal; nothing before the wait ran out; no place
// to show the request, or the origin's own connect already waiting (busy: ask again, since nobody
// refused it); the connect line full (a limit, since the request was never in it); or the site gone.
json::Value not_approved(const json::Value& id, std::optional<bool> answer, Unanswered why) {
    if (answer) return rpc_error(id, bridge_code::declined, dispatch_text::declined);
    switch (why) {
    case Unanswered::no_place: return rpc_error(id, bridge_code::prompts_full, dispatch_text::prompts_full);
    case Unanswered::connect_pending: return rpc_error(id, bridge_code::prompts_full, dispatch_text::connect_pending);
    case Unanswered::line_full: return rpc_error(id, bridge_code::limit, dispatch_text::connect_line_full);
    case Unanswered::site_left: return rpc_error(id, bridge_code::failed, bridge_text::website_left);
    case Unanswered::timed_out: break;
    }
    return rpc_error(id, bridge_code::declined, dispatch_text::no_answer);
}

// The answer for a request the engine withdrew before the user answered it.
json::Value withdrawn_answer(const json::Value& id, Withdrawal why) {
    switch (why) {
    case Withdrawal::wallet_changed: return rpc_error(id, bridge_code::not_allowed, dispatch_text::wallet_changed);
    case Withdrawal::node_changed: return rpc_error(id, bridge_code::not_allowed, send_text::node_changed);
    case Withdrawal::site_removed: break;
    }
    return rpc_error(id, bridge_code::not_allowed, dispatch_text::connect_first);
}

// The user's answer to a request: none when the user said yes, else the answer the site gets
// (the user's no, no answer in time, no place for it, the site gone, or the engine's withdrawal).
// `place`: the one taken before the request was prepared; none: taken now.
// `answered`: after a yes to a payment, the request as it was approved.
std::optional<json::Value> refusal(const Call& call, std::string_view origin, Ask ask, const SiteSnapshot& snap,
                                  std::optional<PromptPlace> place = std::nullopt,
                                  PendingRequest* answered = nullptr) {
    std::optional<Withdrawal> withdrawn;
    Unanswered why = Unanswered::timed_out;
    // What needs the connection is never shown once the site was disconnected after it was read.
    if (!place && !std::holds_alternative<AskConnect>(ask)) place = take_place(*snap.queue, origin, snap.removals);
    // No node place or answering place is held for the user's time: the request steps aside once
    // its ask waits.
    const auto answer = place ? ask_user(std::move(*place), std::move(ask), &withdrawn, snap.site_left, &why,
                                         snap.step_aside, answered)
                              : ask_user(*snap.queue, origin, std::move(ask), &withdrawn, snap.site_left, &why,
                                         snap.step_aside, answered);
    if (withdrawn) return withdrawn_answer(call.id, *withdrawn);
    if (answer != true) return not_approved(call.id, answer, why);
    return std::nullopt;
}

// Another wallet came since the site asked (and went past the withdrawal on its way to the page).
// Checked in the same hold of the lock as whatever the yes then reads of the wallet.
bool asked_of_another_wallet(const EngineState& state, const SiteSnapshot& snap) {
    return state.wallet_generation != snap.wallet_generation;
}

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json::Value* first_element(const json::Value& params) {
    return params.is_array() && !params.empty() ? &params.front() : nullptr;
}

// The first characters of a text, counted as Unicode scalar values.
std::string first_chars(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size() && chars < count; ++chars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

// Switching answers 4902 for another chain, as sites expect of a chain the wallet does not know;
// adding a chain answers 4001, since 4902 there would read as "add this chain first".
json::Value switch_chain(const Call& call, std::uint64_t chain_id) {
    const json::Value* chain = nullptr;
    if (const json::Value* first = first_element(call.params)) chain = member(*first, "chainId");
    if (chain != nullptr && chain->is_string()) {
        auto number = from_quantity(chain->get_ref<const std::string&>());
        if (number && to_u64(*number) == chain_id) return rpc_result(call.id, nullptr);
    }
    const bool adding = call.method == "wallet_addEthereumChain";
    return rpc_error(call.id, adding ? bridge_code::declined : bridge_code::other_chain, dispatch_text::one_network);
}

// The signed transaction a site hands on, when its one parameter is hex bytes.
std::optional<Bytes> raw_transaction(const json::Value& params) {
    const json::Value* first = first_element(params);
    if (first == nullptr || !first->is_string() || params.size() != 1) return std::nullopt;
    auto bytes = hex_decode(first->get_ref<const std::string&>());
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::move(*bytes);
}

json::Value forward_to_node(std::string party, const Call& call, const std::string& node_url) {
    // A website's answer is bounded like a whole batch's.
    rpc::RpcClient client(node_url, rpc::Timeouts{}, max_website_answer_bytes);
    client.for_website(std::move(party));
    // A broadcast is judged by the hash of its bytes: the site gets that hash whenever the
    // transaction may have gone, and the node's refusal only when it did not.
    if (call.method == "eth_sendRawTransaction") {
        if (auto raw = raw_transaction(call.params)) {
            auto sent = rpc::send_raw_transaction(client, *raw);
            if (!sent) return node_failed(call.id, sent.error(), client);
            return rpc_result(call.id, hex_encode(sent->hash));
        }
    }
    auto result = client.request(call.method, call.params);
    if (!result) return node_failed(call.id, result.error(), client);
    return rpc_result(call.id, std::move(*result));
}

json::Value request_accounts(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    if (snap.connected) return rpc_result(call.id, accounts_answer(snap.wallet));
    if (auto refused = refusal(call, origin, AskConnect{}, snap)) return *refused;
    std::optional<StagedFile> sites;
    {
        auto state = shared.lock();
        if (!state) return busy(call.id);  // nothing could be recorded, so the site is not told it is connected
        EngineState& s = **state;
        // The wallet may have changed since the yes: the site is connected only to the one it asked of.
        if (asked_of_another_wallet(s, snap)) return withdrawn_answer(call.id, Withdrawal::wallet_changed);
        // Another request from this site may have been approved while this one waited.
        if (find_site(s, origin) == nullptr) {
            Site site;
            site.origin = std::string(origin);
            site.connected_unix = unix_now();
            site.last_seen_unix = unix_now();
            s.sites.push_back(std::move(site));
            sites = stage_file(s, DataFile::sites);
        }
    }
    if (sites) (void)write_staged(*sites);  // the site stays connected in memory either way
    return rpc_result(call.id, accounts_answer(snap.wallet));
}

// A watch-only wallet holds no key: a request to sign or send that reads well is refused before
// the node or the user is asked anything for it.
std::optional<json::Value> cannot_sign(const Call& call, const SiteSnapshot& snap) {
    if (!snap.watch_only) return std::nullopt;
    return rpc_error(call.id, bridge_code::not_allowed, dispatch_text::locked_or_watch);
}

// None when the wallet the signer answered for is still the one whose epoch was read before it
// was asked; else the answer that carries no signature.
std::optional<json::Value> moved_while_signing(SharedState& shared, const Call& call, std::uint64_t epoch) {
    auto state = shared.lock_to_read();
    if (!state) return busy(call.id);
    if ((*state)->wallet_epoch != epoch)
        return rpc_error(call.id, bridge_code::not_allowed, dispatch_text::changed_while_signing_message);
    return std::nullopt;
}

json::Value personal_sign(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    auto request = parse_message_request(call.params);
    if (!request) return rpc_error(call.id, bridge_code::bad_params, format_error(request.error()));
    if (auto cannot = cannot_sign(call, snap)) return *cannot;
    if (auto refused = refusal(call, origin, AskSignMessage{request->text, request->bytes}, snap)) return *refused;
    std::uint64_t epoch = 0;
    {
        auto state = shared.lock_to_read();
        if (!state) return busy(call.id);
        if (asked_of_another_wallet(**state, snap)) return withdrawn_answer(call.id, Withdrawal::wallet_changed);
        if (!snap.open && !wallet_is_open(**state))
            return rpc_error(call.id, bridge_code::not_allowed, dispatch_text::locked);
        epoch = (*state)->wallet_epoch;
    }
    auto signed_message = signer_call(shared.signer_link(), "sign_message", {{"message", hex_encode(request->message)}});
    if (!signed_message) return failed(call.id, signed_message.error());
    if (auto moved = moved_while_signing(shared, call, epoch)) return *moved;
    const json::Value* signature = member(*signed_message, "signature");
    return rpc_result(call.id, signature != nullptr ? *signature : json::Value());
}

json::Value watch_asset(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    const json::Value* options = nullptr;
    if (const json::Value* first = first_element(call.params)) options = member(*first, "options");
    if (options == nullptr) options = member(call.params, "options");
    const json::Value* address_text = options != nullptr ? member(*options, "address") : nullptr;
    const std::optional<Address> address = address_text != nullptr && address_text->is_string()
                                               ? address_or_none(address_text->get_ref<const std::string&>())
                                               : std::nullopt;
    if (!address) return rpc_error(call.id, bridge_code::bad_params, dispatch_text::watch_needs_address);
    const json::Value* symbol_text = member(*options, "symbol");
    const std::string symbol = first_chars(
        symbol_text != nullptr && symbol_text->is_string() ? symbol_text->get<std::string>() : "?", kSymbolChars);

    std::optional<Withdrawal> withdrawn;
    Unanswered why = Unanswered::timed_out;
    const auto answer = ask_user(take_place(*snap.queue, origin, snap.removals), AskWatchAsset{*address, symbol},
                                 &withdrawn, snap.site_left, &why, snap.step_aside);
    if (withdrawn) return withdrawn_answer(call.id, *withdrawn);
    if (!answer && why != Unanswered::timed_out) return not_approved(call.id, answer, why);
    if (answer != true) return rpc_result(call.id, false);
    StagedFile settings;
    {
        auto state = shared.lock();
        if (!state) return busy(call.id);  // nothing was recorded, so the site is not told it was
        EngineState& s = **state;
        if (asked_of_another_wallet(s, snap)) return withdrawn_answer(call.id, Withdrawal::wallet_changed);
        s.settings.tokens.push_back(watched_token_json(WatchedToken{*address, std::string(origin), symbol}));
        settings = stage_file(s, DataFile::settings);
    }
    (void)write_staged(settings);  // the token stays shown in memory either way
    return rpc_result(call.id, true);
}

// What became of an approved payment: the answer its site gets and, for the page, the payment's
// hash once it was signed and, when it did not go, whose words say why.
struct SendEnd {
    json::Value answer;
    std::optional<std::string> hash{};
    bool node_refused = false;  // the node answered the broadcast with a refusal
    std::string words{};
};

// An end before anything was broadcast: the site's answer says why.
SendEnd not_sent(json::Value answer) {
    std::string words;
    if (const json::Value* error = member(answer, "error"))
        if (const json::Value* message = member(*error, "message"); message != nullptr && message->is_string())
            words = message->get<std::string>();
    return SendEnd{std::move(answer), std::nullopt, false, std::move(words)};
}

// An error's own text, without the kind's prefix its display puts before it.
std::string error_words(const CoreError& e) {
    return e.kind == ErrorKind::Io || e.kind == ErrorKind::Json ? format_error(e) : e.text;
}

// Signs the approved envelope, checks what the signer answered, broadcasts it to the node it was
// prepared on and records it with the origin that asked, the signer and the node waited for
// without the state lock. The answer carries the transaction hash as "0x" and 64 hex digits; a
// refusal of the node's, the node's error object with the wallet's words after its message.
SendEnd sign_and_send(SharedState& shared, std::string_view origin, const Call& call,
                      const UnsignedEnvelope& envelope, std::uint64_t wallet_epoch, const NodeBasis& node,
                      std::optional<Instant> deadline) {
    auto signed_envelope = sign_quoted(shared.signer_link(), envelope);
    if (!signed_envelope) return not_sent(failed(call.id, signed_envelope.error()));
    {
        auto state = shared.lock_to_read();
        if (!state) return not_sent(busy(call.id));
        // Locked or another wallet while the signer worked: the approval was for what went.
        if ((*state)->wallet_epoch != wallet_epoch)
            return not_sent(failed(call.id, CoreError::refused(std::string(dispatch_text::changed_while_signing))));
        if (node_basis(**state) != node) return not_sent(withdrawn_answer(call.id, Withdrawal::node_changed));
    }
    // A fresh client: its only node error can be the broadcast's. One the node did not confirm
    // may have gone: it is followed like any other.
    if (deadline && mono_now() >= *deadline) return not_sent(failed(call.id, send_gave_up()));
    auto client = rpc::new_rpc_client(node.url);
    client.set_deadline(deadline);
    // Its record names the site that asked for it, for the wallet's history.
    json::Value refusal;
    auto sent = send_payment(shared, client, envelope, *signed_envelope, node, origin, &refusal);
    // Followed, but the node said another payment used its turn: the site and the card are told so.
    if (sent && !refusal.is_object()) {
        const std::string hash = hex_encode(sent->hash);
        return SendEnd{rpc_result(call.id, hash), hash};
    }
    // Named by the hash of its bytes, which the wallet may yet find. The node's refusal is told
    // in the words the site gets.
    SendEnd end = refusal.is_object() ? not_sent(rpc_node_error(call.id, refusal))
                                      : SendEnd{node_failed(call.id, sent.error(), client), std::nullopt, false,
                                                error_words(sent.error())};
    end.hash = hex_encode(keccak256(signed_envelope->raw));
    end.node_refused = refusal.is_object();
    return end;
}

const std::uint64_t& nonce_of(const Transaction& tx) {
    return std::visit([](const auto& t) -> const std::uint64_t& { return t.nonce; }, tx);
}

// After the user's yes: the payment goes as its card names it (ended), or, when its nonce is no
// longer the one the wallet gives (the node counts past it: something else sent from this account
// meanwhile; or a refused payment's turn came free or was taken), its card built anew with the
// nonce the wallet gives now, to be asked again.
struct AfterYes {
    std::optional<SendEnd> end;
    std::optional<AskSendTransaction> again;
};

AfterYes ended_before_sending(json::Value answer) { return {not_sent(std::move(answer)), std::nullopt}; }

// The node did not answer a read before the payment left: the site gets the failure's own words
// and then that nothing was sent, which the page's outcome says.
AfterYes unanswered_before_sending(const Call& call, const CoreError& e) {
    std::string said = format_error(e);
    while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
    json::Value answer = rpc_error(call.id, bridge_code::failed, said + ". " + std::string(send_text::no_answer));
    return {SendEnd{std::move(answer), std::nullopt, false, std::string(send_text::no_answer)}, std::nullopt};
}

// A refused payment that reached the network after all, which the approved card did not name: the
// user approved a payment without knowing it would be a second one.
json::Value not_approved_so(const Call& call, const std::string& came_back) {
    return rpc_error(call.id, bridge_code::failed, fill(turn_text::not_approved_so, {came_back}));
}

AfterYes send_approved(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap,
                       rpc::RpcClient& client, AskSendTransaction approved) {
    SendCard& card = *approved.card;
    HeldNonce hold(shared, card.hold);
    std::uint64_t epoch = 0;
    TurnAsk turns;
    {
        auto state = shared.lock();
        if (!state) return ended_before_sending(busy(call.id));
        if (asked_of_another_wallet(**state, snap))
            return ended_before_sending(withdrawn_answer(call.id, Withdrawal::wallet_changed));
        if (!wallet_is_open(**state) || (*state)->watch)
            return ended_before_sending(rpc_error(call.id, bridge_code::not_allowed, dispatch_text::locked_or_watch));
        // Prepared on another node than the one in use: its nonce and fees belong to the old one.
        if (node_basis(**state) != card.node)
            return ended_before_sending(withdrawn_answer(call.id, Withdrawal::node_changed));
        epoch = (*state)->wallet_epoch;
        turns = turn_ask(**state, *snap.wallet, card.node.chain_id, card.node.genesis);
        if (auto came_back = came_back_unnamed(**state, card))
            return ended_before_sending(not_approved_so(call, *came_back));
        // A yes the page's decision did not hold a nonce for holds it now, when it is still the
        // card's.
        if (!card.hold) {
            if (card_nonce(**state, card) != nonce_of(card.envelope.transaction)) {
                renew_shown_card(**state, approved);
                return {std::nullopt, std::move(approved)};
            }
            hold.adopt(hold_card_nonce(**state, card));
        }
    }
    // The node is asked once more, in one batch: its count, for another program may have sent from
    // this account while the user looked, which the wallet's own records cannot know; and the
    // refused payments, which it may show by now.
    json::Value count_error;
    auto read = read_pending_turns(client, turns, &count_error);
    if (!read && count_error.is_object()) return ended_before_sending(rpc_node_error(call.id, count_error));
    if (!read && unanswered(read.error(), count_error, client.last_unreached()))
        return unanswered_before_sending(call, read.error());
    if (!read) return ended_before_sending(failed(call.id, read.error()));
    std::vector<StagedFile> returned;
    std::optional<std::string> came_back;
    bool moved = false;
    {
        auto state = shared.lock();
        if (!state) return ended_before_sending(busy(call.id));
        // The refused payments the node shows come back first; then the nonce the wallet gives
        // this card, its own hold let go and taken again in the same hold of the lock.
        returned = fold_turns(**state, read->turns);
        hold.let_go(**state);
        card.hold.reset();
        card.node_count = read->pending;
        card.turns = std::move(read->turns);
        came_back = came_back_unnamed(**state, card);
        if (!came_back) {
            moved = card_nonce(**state, card) != nonce_of(card.envelope.transaction);
            if (moved) renew_shown_card(**state, approved);
            else hold.adopt(hold_card_nonce(**state, card));
        }
    }
    // A failed write is kept and written again, and shown on the page.
    if (!returned.empty()) (void)write_staged(returned);
    if (came_back) return ended_before_sending(not_approved_so(call, *came_back));
    if (moved) return {std::nullopt, std::move(approved)};
    SendEnd end = sign_and_send(shared, origin, call, card.envelope, epoch, card.node, client.timeouts().deadline);
    if (end.hash && end.answer.contains("result")) note_paid_again(shared, card.words.came_back_hashes, *end.hash);
    return {std::move(end), std::nullopt};
}

// Sets down what became of the approved payment of request `id`, for the page.
json::Value settled(RequestQueue& queue, std::uint64_t id, SendEnd end) {
    const OutcomeState state = end.answer.contains("result") ? OutcomeState::sent
                               : end.node_refused              ? OutcomeState::refused
                                                               : OutcomeState::not_sent;
    settle_outcome(queue, id, state, std::move(end.hash), std::move(end.words));
    return std::move(end.answer);
}

// The wallet's refused payments that may still be mined, read with its count in one batch and
// folded in (those the node shows come back), for the card's nonce and words. Nothing to read when
// nothing is taken back: the node's count is the one the envelope was prepared with.
Status read_card_turns(SharedState& shared, rpc::RpcClient& client, SendCard& card) {
    const CoreError engine_busy = CoreError::refused(std::string(dispatch_text::engine_busy));
    card.node_count = nonce_of(card.envelope.transaction);
    TurnAsk ask;
    {
        auto state = shared.lock_to_read();
        if (!state) return fail(engine_busy);
        ask = turn_ask(**state, card.envelope.from, card.node.chain_id, card.node.genesis);
    }
    if (ask.empty()) return {};
    auto read = read_pending_turns(client, ask);
    if (!read) return fail(std::move(read.error()));
    std::vector<StagedFile> returned;
    {
        auto state = shared.lock();
        if (!state) return fail(engine_busy);
        returned = fold_turns(**state, read->turns);
    }
    // A failed write is kept and written again, and shown on the page.
    if (!returned.empty()) (void)write_staged(returned);
    card.node_count = read->pending;
    card.turns = std::move(read->turns);
    return {};
}

json::Value send_transaction(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    auto request = parse_send_request(call.params, *snap.wallet);
    if (!request) return rpc_error(call.id, bridge_code::bad_params, format_error(request.error()));
    if (auto chain = check_request_chain(*request, snap.chain_id); !chain)
        return rpc_error(call.id, bridge_code::bad_params, format_error(chain.error()));
    // Coins that nobody could ever move again are never offered: the site and the page are told.
    if (auto lost = coins_lost(*request)) {
        refused_outcome(*snap.queue, origin, lost->text);
        return rpc_error(call.id, bridge_code::bad_params, lost->text);
    }
    if (auto cannot = cannot_sign(call, snap)) return *cannot;
    const CoreError engine_busy = CoreError::refused(std::string(dispatch_text::engine_busy));
    NodeBasis node;
    ChainPreset chain;
    {
        auto state = shared.lock_to_read();
        if (!state) return failed(call.id, engine_busy);
        node = node_basis(**state);
        chain = (*state)->chain;
    }
    // A request that could not be shown costs the node nothing: its place is taken first, and
    // given back on every road that does not reach the page.
    PromptPlace place = take_place(*snap.queue, origin, snap.removals);
    if (!place) return not_approved(call.id, std::nullopt, Unanswered::no_place);
    // The node is read without the state lock, as is the user's answer waited for. A call the node
    // refuses to estimate goes back to the site with the node's own error. Once the site has gone,
    // its next node call is not made.
    auto client = rpc::new_rpc_client(node.url);
    client.for_website(node_party(origin, snap.connected), snap.site_left);
    Result<UnsignedEnvelope> prepared = prepare_dapp_envelope(client, chain, *snap.wallet, *request);
    if (!prepared) return node_failed(call.id, prepared.error(), client);
    AskSendTransaction ask;
    ask.card = SendCard{std::move(*prepared), *request, node};
    // A refused payment's turn, and one that reached the network after all, are named before the yes.
    if (auto read = read_card_turns(shared, client, *ask.card); !read) return node_failed(call.id, read.error(), client);
    const UnsignedEnvelope& envelope = ask.card->envelope;
    // The site's call tried and previewed from the node's own trace, as the page's payments are,
    // with the gas limit it would carry: a call that runs out of it fails in its block too.
    const std::uint64_t gas = std::visit([](const auto& t) { return t.gas_limit; }, envelope.transaction);
    const Simulation sim = simulate_call(
        client, call_object(*snap.wallet, request->to, request->value, request->data, gas), *snap.wallet);
    auto block_limit = latest_block_gas_limit(client);
    if (!block_limit) return node_failed(call.id, block_limit.error(), client);
    ask.sentences = envelope.sentences;
    add_send_review(shared, client, envelope, *request, ask);
    if (const auto* tx = std::get_if<Eip1559Tx>(&envelope.transaction)) ask.differs = differs_from_request(*request, *tx);
    // The site's gas limit is kept as it named it; one the node must refuse is flagged, not sent,
    // and so are coins a creation would leave where nobody could move them.
    check_card(ask, sim, *block_limit);
    // The card names the nonce the wallet gives, which the node's count alone does not: the
    // wallet's own payments the node does not show yet hold theirs, and a refused payment's turn
    // goes to this one until the chain shows who took it. It is given anew while the card waits,
    // as other payments take or leave nonces.
    {
        auto state = shared.lock_to_read();
        if (!state) return failed(call.id, engine_busy);
        renew_card(**state, ask);
    }

    // A yes is taken only while the site is there (the page is told otherwise): what it approved
    // goes out, also should the site leave meanwhile. The payment goes as the card the user
    // approved names it; a card whose nonce went meanwhile is shown again, with the one it now gets.
    for (;;) {
        AskSendTransaction shown = ask;
        PendingRequest answered;
        if (auto refused = refusal(call, origin, std::move(ask), snap, std::move(place), &answered)) return *refused;
        const auto* approved = std::get_if<AskSendTransaction>(&answered.ask);
        // From the yes, as from the page's Send: one deadline for the signer and every node call.
        client.set_deadline(mono_now() + send_time_limit);
        AfterYes after = send_approved(shared, origin, call, snap, client,
                                       approved != nullptr && approved->card ? *approved : shown);
        client.set_deadline(std::nullopt);
        if (after.end) return settled(*snap.queue, answered.id, std::move(*after.end));
        forget_outcome(*snap.queue, answered.id);
        ask = std::move(*after.again);
        place = take_place(*snap.queue, origin, snap.removals);
        if (!place) return not_approved(call.id, std::nullopt, Unanswered::no_place);
    }
}

// The typed data as the signer gets it: the second param, read from its text when it is one.
json::Value typed_value(const json::Value& params) {
    if (!params.is_array() || params.size() < 2) return nullptr;
    const json::Value& typed = params[1];
    if (!typed.is_string()) return typed;
    auto parsed = json::parse(typed.get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : json::Value();
}

json::Value sign_typed_data(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    auto request = parse_typed_data_request(call.params, *snap.wallet, snap.chain_id);
    if (!request) return rpc_error(call.id, bridge_code::bad_params, format_error(request.error()));
    if (auto cannot = cannot_sign(call, snap)) return *cannot;
    json::Value typed = typed_value(call.params);
    json::Value lines = request->lines;
    if (auto refused = refusal(call, origin, AskSignTypedData{request->lines, request->chain_id, request->addresses}, snap))
        return *refused;
    std::uint64_t epoch = 0;
    {
        // No lock test here: a locked signer refuses by itself.
        auto state = shared.lock_to_read();
        if (!state) return busy(call.id);
        if (asked_of_another_wallet(**state, snap)) return withdrawn_answer(call.id, Withdrawal::wallet_changed);
        epoch = (*state)->wallet_epoch;
    }
    auto signed_data =
        signer_call(shared.signer_link(), "sign_typed", {{"lines", std::move(lines)}, {"typed", std::move(typed)}});
    if (!signed_data) return failed(call.id, signed_data.error());
    if (auto moved = moved_while_signing(shared, call, epoch)) return *moved;
    const json::Value* signature = member(*signed_data, "signature");
    return rpc_result(call.id, signature != nullptr ? *signature : json::Value());
}

// What the dispatcher reads of a call before the node or the wallet: the answer when the engine
// gives it alone, else the snapshot the rest of the call goes on with.
struct FirstReading {
    Call call;
    std::optional<json::Value> answer;
    const SiteSnapshot* snap = nullptr;  // the one given, or `taken`
    std::shared_ptr<const SiteSnapshot> taken;
};

std::shared_ptr<const SiteSnapshot> shared_snapshot(SharedState& shared, std::string_view origin) {
    auto snap = take_snapshot(shared, origin);
    return snap ? std::make_shared<const SiteSnapshot>(std::move(*snap)) : nullptr;
}

// `named`: the call names its method (a text). `given`: the snapshot to read, none to take one.
FirstReading first_reading(SharedState& shared, std::string_view origin, Call read, bool named,
                           const SiteSnapshot* given = nullptr) {
    FirstReading r{std::move(read), std::nullopt, given, nullptr};
    const Call& call = r.call;
    const std::string_view m = call.method;
    const std::optional<std::string_view> refused = named ? refused_method_reason(m) : std::nullopt;
    if (named && !refused && given == nullptr) {
        r.taken = shared_snapshot(shared, origin);
        r.snap = r.taken.get();
    }
    // Not a request at all: no object, or no method name in it.
    if (!named) {
        r.answer = rpc_error(call.id, bridge_code::invalid_request, bridge_text::not_a_request);
    } else if (refused) {
        r.answer = rpc_error(call.id, bridge_code::method_not_found, *refused);
    } else if (!r.snap) {
        r.answer = busy(call.id);
    } else if (!r.snap->websites_allowed) {
        r.answer = rpc_error(call.id, bridge_code::not_allowed, dispatch_text::websites_off);
    } else if (m == "eth_chainId") {
        r.answer = rpc_result(call.id, to_quantity(from_u64(r.snap->chain_id).bytes));
    } else if (m == "net_version") {
        r.answer = rpc_result(call.id, std::to_string(r.snap->chain_id));
    } else if (m == "eth_accounts") {
        r.answer = rpc_result(call.id, accounts_answer(r.snap->connected ? r.snap->wallet : std::nullopt));
    } else if (m == "wallet_switchEthereumChain" || m == "wallet_addEthereumChain") {
        r.answer = switch_chain(call, r.snap->chain_id);
    } else if (!read_only_method(m) && !wallet_method(m)) {
        r.answer = rpc_error(call.id, bridge_code::method_not_found, fill(dispatch_text::not_offered, {call.method}));
    }
    return r;
}

FirstReading first_reading(SharedState& shared, std::string_view origin, const json::Value& value,
                           const SiteSnapshot* given = nullptr) {
    const json::Value* method = member(value, "method");
    return first_reading(shared, origin, read_call(value), method != nullptr && method->is_string(), given);
}

// A method that needs the wallet, after the first reading.
json::Value wallet_call(SharedState& shared, std::string_view origin, const Call& call, const SiteSnapshot& snap) {
    const std::string& m = call.method;
    if (!snap.wallet) return rpc_error(call.id, bridge_code::not_allowed, dispatch_text::no_wallet);
    if (m == "eth_requestAccounts") return request_accounts(shared, origin, call, snap);
    if (!snap.connected) return rpc_error(call.id, bridge_code::not_allowed, dispatch_text::connect_first);
    // An account other than the wallet's is one the user never let the site use.
    if (auto other = other_account(m, call.params, *snap.wallet))
        return rpc_error(call.id, bridge_code::not_allowed, format_error(*other));
    if (m == "personal_sign") return personal_sign(shared, origin, call, snap);
    if (m == "wallet_watchAsset") return watch_asset(shared, origin, call, snap);
    if (m == "eth_sendTransaction") return send_transaction(shared, origin, call, snap);
    return sign_typed_data(shared, origin, call, snap);
}

}  // namespace

std::optional<std::string_view> refused_method_reason(std::string_view method) {
    for (const RefusedMethod& r : kRefused)
        if (r.method == method) return r.reason;
    return std::nullopt;
}

bool read_only_method(std::string_view method) {
    for (std::string_view m : kReadOnly)
        if (m == method) return true;
    return false;
}

bool engine_answers_alone(std::string_view method) { return !read_only_method(method) && !wallet_method(method); }

bool needs_no_node(std::string_view method) { return method == "eth_requestAccounts" || engine_answers_alone(method); }

namespace {

ScreenedCall screened(FirstReading reading, std::string_view origin) {
    ScreenedCall out{std::move(reading.call.id), std::move(reading.call.method), std::move(reading.answer), {}, {}};
    if (reading.snap) out.party = node_party(origin, reading.snap->connected);
    if (!out.answer && read_only_method(out.method)) out.node_url = reading.snap->node_url;
    return out;
}

}  // namespace

struct SiteReading {
    std::shared_ptr<const SiteSnapshot> snap;
};

std::shared_ptr<const SiteReading> read_for_site(SharedState& shared, std::string_view origin) {
    auto snap = shared_snapshot(shared, origin);
    return snap ? std::make_shared<const SiteReading>(SiteReading{std::move(snap)}) : nullptr;
}

ScreenedCall screen_bridge_call(SharedState& shared, std::string_view origin, const json::Value& value,
                                const SiteReading* reading) {
    return screened(first_reading(shared, origin, value, reading != nullptr ? reading->snap.get() : nullptr), origin);
}

ScreenedCall screen_bridge_call(SharedState& shared, std::string_view origin, json::Value id, std::string method,
                                const SiteReading* reading) {
    // The params are not read before the node or the wallet: a call for the wallet is read whole.
    return screened(first_reading(shared, origin, Call{std::move(id), std::move(method), json::Value()}, true,
                                  reading != nullptr ? reading->snap.get() : nullptr),
                    origin);
}

json::Value dispatch_bridge_call(SharedState& shared, std::string_view origin, const json::Value& value,
                                 const std::function<bool()>& site_left, const std::function<void()>& step_aside) {
    FirstReading reading = first_reading(shared, origin, value);
    if (reading.answer) return std::move(*reading.answer);
    if (read_only_method(reading.call.method))
        return forward_to_node(node_party(origin, reading.snap->connected), reading.call, reading.snap->node_url);
    SiteSnapshot snap = *reading.snap;
    snap.site_left = site_left;
    snap.step_aside = step_aside;
    return wallet_call(shared, origin, reading.call, snap);
}

bool site_connected(SharedState& shared, std::string_view origin) {
    auto state = shared.lock_to_read();
    return state && find_site(**state, origin) != nullptr;
}

}  // namespace orv::engine
