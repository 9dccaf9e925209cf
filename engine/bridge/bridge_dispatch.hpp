// What a website may do through the bridge, method by method: refused methods, answers from the
// wallet's own state, read-only calls passed to the node, and the methods that reveal the
// address, sign or send, which need a connected site and the user's yes in the wallet window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "engine/state.hpp"

namespace orv::engine {

// The dispatcher's own answers to websites.
namespace dispatch_text {
inline constexpr std::string_view websites_off = "websites are not allowed to connect (Settings in Orvane Wallet)";
inline constexpr std::string_view no_wallet = "no wallet on this machine yet";
inline constexpr std::string_view connect_first = "connect first (eth_requestAccounts)";
inline constexpr std::string_view locked = "the wallet is locked; nothing was signed";
inline constexpr std::string_view locked_or_watch = "the wallet is locked or watch-only; nothing was signed";
inline constexpr std::string_view changed_while_signing = "the wallet was locked or changed while signing; nothing was sent";
inline constexpr std::string_view changed_while_signing_message =
    "the wallet was locked or changed while signing; nothing was signed";
inline constexpr std::string_view wallet_changed = "the wallet changed while this request waited; ask again";
inline constexpr std::string_view declined = "the person declined";
inline constexpr std::string_view no_answer = "no answer in the wallet window";
inline constexpr std::string_view not_offered = "{} is not offered by this wallet";
inline constexpr std::string_view one_network = "this wallet is on one network; others are not added from a website";
inline constexpr std::string_view engine_busy = "engine busy";
inline constexpr std::string_view prompts_full = "too many requests wait in the wallet window; ask again later";
inline constexpr std::string_view connect_pending = "this site's request to connect already waits in the wallet window";
inline constexpr std::string_view connect_line_full = "too many sites wait to connect; ask again later";
inline constexpr std::string_view watch_needs_address = "wallet_watchAsset needs options.address";
}  // namespace dispatch_text

// Why the wallet never offers a method, for the methods it refuses outright.
std::optional<std::string_view> refused_method_reason(std::string_view method);
// The methods passed to the node unchanged, with no connection and no prompt.
bool read_only_method(std::string_view method);
// The methods the engine answers alone, from its state: neither the node nor the user is asked.
bool engine_answers_alone(std::string_view method);
// The methods whose calls need no node call: those the engine answers alone, and
// eth_requestAccounts, which is answered from the state or by the user.
bool needs_no_node(std::string_view method);

// One JSON-RPC call of a website whose origin passed the bridge's check, answered with one
// answer object; never fails. It holds the state lock only for short spans, never while the user
// is asked or a read-only call is at the node.
// Once `site_left` says the website has closed its connection, its prompts leave the page and
// nothing more is prepared, signed or sent for it.
// `step_aside`, when given, is called once the call's ask waits for the user's answer (shown, or
// in the connect line), so that the request gives back its party's places meanwhile.
json::Value dispatch_bridge_call(SharedState& shared, std::string_view origin, const json::Value& call,
                                 const std::function<bool()>& site_left = nullptr,
                                 const std::function<void()>& step_aside = nullptr);

// Whether the user connected the site (its origin is in sites.json).
bool site_connected(SharedState& shared, std::string_view origin);

// One call as the dispatcher first reads it, with one short hold of the state lock: answered at
// once when the engine answers it alone (a refusal, the chain id, the accounts, an unknown
// method), else a read-only call for the node at `node_url`, else (`node_url` empty) a call for
// the wallet, which `dispatch_bridge_call` answers.
struct ScreenedCall {
    json::Value id;
    std::string method;
    std::optional<json::Value> answer;
    std::string node_url;
    std::string party;  // the website party its node calls are made for (`node_party`)
};
// With `reading`, the call is screened from it rather than from a hold of the lock of its own.
struct SiteReading;
ScreenedCall screen_bridge_call(SharedState& shared, std::string_view origin, const json::Value& call,
                                const SiteReading* reading = nullptr);
// The same for a read-only call read in parts, without its params: its id and its method's name
// (every other call is screened whole, since some are answered from their params).
ScreenedCall screen_bridge_call(SharedState& shared, std::string_view origin, json::Value id, std::string method,
                                const SiteReading* reading = nullptr);
// What the calls of a website are screened from, read in one short hold of the state lock: a
// batch screens its calls with one reading, read again after a call that may change what it read
// (one for the wallet); none when the state is unusable.
std::shared_ptr<const SiteReading> read_for_site(SharedState& shared, std::string_view origin);

}  // namespace orv::engine
