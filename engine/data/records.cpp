/*
 * Answers what the engine asks of a payment record: whether it is still followed, whether it is at
 * rest, whether it was refused first, and since when. It also resets a record read from damage to
 * a plain waiting one without bytes, and builds the API's JSON forms of settings, watched tokens,
 * sites and strings. The time helpers fall back to `sent_unix` when the later stamp is 0, so
 * records written before those stamps were kept still give a time.
 */
#include "engine/data/records.hpp"

#include "core/chain/chain.hpp"

namespace orv::engine {

bool payment_followed(const Sent& sent) {
    // A state whose row is marked followed counts whatever its bytes. A payment in a block counts
    // only while its bytes are kept or known lost, so clearing both ends its following.
    return payment_state_row(sent.state).followed || (payment_in_block(sent.state) && (!sent.raw.empty() || sent.bytes_lost));
}

bool payment_at_rest(const Sent& sent) {
    // A take-back is at rest only once `dropped_unix` is set; with 0 it is not.
    return sent.state == PaymentState::dropped || (sent.state == PaymentState::taken_back && sent.dropped_unix != 0);
}

std::uint64_t rest_since(const Sent& sent) { return sent.dropped_unix != 0 ? sent.dropped_unix : sent.sent_unix; }

// A `turn_used` text alone counts as a first refusal, even with `refused_unix` 0.
bool refused_first(const Sent& sent) { return sent.refused_unix != 0 || !sent.turn_used.empty(); }

std::uint64_t refused_at(const Sent& sent) { return sent.refused_unix != 0 ? sent.refused_unix : sent.sent_unix; }

void let_go_of_bytes(Sent& sent) {
    sent.raw.clear();
    // Cleared with `raw` so that `payment_followed` no longer counts an in-block payment through
    // `bytes_lost`.
    sent.bytes_lost = false;
}

void hold_damaged(Sent& sent) {
    sent.damaged = true;
    // Every member that placed it in a block, a drop or a lent nonce is reset; `lent` false keeps
    // its nonce its own.
    sent.state = PaymentState::open;
    sent.block = 0;
    sent.block_hash.clear();
    sent.lent = false;
    // All three stamps go to 0, so `payment_at_rest` is false and a drop wait starts from nothing.
    sent.passed_unix = sent.passed_checked_unix = sent.dropped_unix = 0;
    // Its chain may be what damage changed: it is looked for by its hash on the chain in use, as
    // records that did not name their chain always were.
    sent.chain_id = 0;
    sent.genesis.clear();
    // The bytes go last, so it is never sent again; `damaged` stays true.
    let_go_of_bytes(sent);
}

Settings default_settings() {
    Settings s;
    // `front()` requires the preset to list at least one URL.
    s.rpc = devnet5_preset().rpc.front();
    return s;
}

json::Value watched_token_json(const WatchedToken& token) {
    json::Value v = json::Value::object();
    v["address"] = to_checksum(token.address);
    v["origin"] = token.origin;
    v["symbol"] = token.symbol;
    return v;
}

json::Value encode_settings_json(const Settings& s) {
    json::Value v = json::Value::object();
    v["ask_on_open"] = s.ask_on_open;
    v["auto_update"] = s.auto_update;
    v["bridge_on"] = s.bridge_on;
    v["idle_lock_min"] = s.idle_lock_min;
    v["rpc"] = s.rpc;
    v["rpc_named"] = s.rpc_named;
    v["theme"] = s.theme;
    v["tokens"] = json::Value::array();
    // Stored tokens are pushed as the JSON values they are, in stored order.
    for (const json::Value& t : s.tokens) v["tokens"].push_back(t);
    return v;
}

json::Value encode_sites_json(const std::vector<Site>& sites) {
    json::Value list = json::Value::array();
    for (const Site& s : sites) {
        json::Value o = json::Value::object();
        o["connected_unix"] = s.connected_unix;
        o["last_seen_unix"] = s.last_seen_unix;
        o["origin"] = s.origin;
        list.push_back(std::move(o));
    }
    return list;
}

json::Value encode_string_json(std::string_view text) { return json::Value(std::string(text)); }

json::Value encode_opt_string_json(const std::optional<std::string>& text) {
    // An absent string becomes JSON null, not an empty string.
    if (!text) return nullptr;
    return json::Value(*text);
}

}  // namespace orv::engine
