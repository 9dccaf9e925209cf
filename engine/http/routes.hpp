// The bodies of the API routes. A route on `EngineState&` runs with the engine-state lock held by
// the router and only reads and changes memory; a route that waits (signer, node) takes the
// `SharedState&` and locks for its memory steps itself (its `EngineState&` form runs the same steps
// in a row on a state nobody else holds). The router passes the fields its table reads; a route answers a JSON value or an error,
// which the page receives as status 400 with {"error": display text}. Routes never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

using RouteResult = Result<json::Value>;

// The router's own texts.
namespace router_text {
inline constexpr std::string_view not_in_build = "not in this build";
inline constexpr std::string_view engine_lock = "engine lock";
inline constexpr std::string_view host_token_needed = "the host's token is needed";
inline constexpr std::string_view missing_id = "missing id";
inline constexpr std::string_view missing_signed = "missing signed";
inline constexpr std::string_view refused_by_origin_only = "by origin a site's connect is only refused";
inline constexpr std::string_view all_connects_refused_only = "the waiting connects together are only refused";
inline constexpr std::string_view no_token = "no token";
inline constexpr std::string_view earlier_start =
    "This is not this start's address of Orvane Wallet, perhaps an earlier start's. Open the address the run command "
    "printed after \"page:\".";
inline constexpr std::string_view unexpected_line = "engine: a request failed unexpectedly: {}\n";
}  // namespace router_text

// The "not in this build" error.
inline CoreError not_in_build() { return CoreError::input(std::string(router_text::not_in_build)); }

// ---- wallet and settings routes: each reads its own fields from the body with the readers of
// api_fields.hpp, in the order the router table lists them ----

RouteResult route_lock(SharedState& shared, const json::Value& body);              // POST api/lock
RouteResult route_quit(SharedState& shared, const json::Value& body);              // POST api/quit
RouteResult route_create(SharedState& shared, const json::Value& body);            // POST api/create
RouteResult route_create_confirm(SharedState& shared, const json::Value& body);    // POST api/create/confirm
RouteResult route_unlock(SharedState& shared, const json::Value& body);            // POST api/unlock
RouteResult route_reveal(SharedState& shared, const json::Value& body);            // POST api/reveal
RouteResult route_remove(SharedState& shared, const json::Value& body);            // POST api/remove
RouteResult route_change_settings(EngineState& state, const json::Value& body);    // POST api/settings
RouteResult route_change_settings(SharedState& shared, const json::Value& body);
RouteResult route_backed_up(SharedState& shared, const json::Value& body);         // POST api/backed-up
RouteResult route_bridge_on(EngineState& state, const json::Value& body);          // POST api/bridge/on
RouteResult route_bridge_on(SharedState& shared, const json::Value& body);
RouteResult route_forget_site(EngineState& state, const json::Value& body);        // POST api/bridge/sites/remove
RouteResult route_forget_site(SharedState& shared, const json::Value& body);
RouteResult route_update_open(SharedState& shared, const json::Value& body);       // POST api/update/open
RouteResult route_update_check(EngineState& state, const json::Value& body);       // POST api/update/check
RouteResult route_update_download(EngineState& state, const json::Value& body);    // POST api/update/download
RouteResult route_enrol_cancel(EngineState& state, const json::Value& body);       // POST api/biometric/enrol/cancel
// POST api/import: `mode`, `data` required, `password` optional ("" when absent).
RouteResult create_or_import_wallet(SharedState& shared, std::string_view mode, const SecretString& data,
                                    const SecretString& password);

// ---- the state view and website requests ----

RouteResult route_state(EngineState& state);            // GET api/state: the state document
RouteResult route_bridge_pending(EngineState& state);   // GET api/bridge/pending
RouteResult route_bridge_outcomes(EngineState& state);  // GET api/bridge/outcomes: the kept outcomes, newest first
// POST api/bridge/decide: {"answered": whether the answer was taken}. `digest`, when the page gives
// it, is the digest of the request as the page showed it: a yes to a request that reads otherwise
// now is not taken.
RouteResult route_bridge_decide(EngineState& state, std::uint64_t id, bool yes,
                                const std::optional<std::string>& digest = std::nullopt);
// POST api/bridge/decide with `origin` in place of `id`: every connect ask of the origin, on the
// page or in line, refused at once; {"answered": whether one waited}. A yes goes only by id, to a
// request the user has seen.
RouteResult route_bridge_refuse_origin(EngineState& state, const json::Value& body);
// POST api/bridge/decide with `all_connects` true: every connect ask waiting, on the page or in
// line, refused at once; {"answered": whether one waited, "refused": how many connects}.
RouteResult route_bridge_refuse_all_connects(EngineState& state, const json::Value& body);

// ---- sending ----

RouteResult track_transaction(SharedState& shared, std::string_view text);  // GET api/tx/{text}
RouteResult quote_payment(SharedState& shared, std::string_view to, std::string_view amount);
RouteResult send_quoted(SharedState& shared, std::string_view quote_id, const std::optional<std::string>& nonce);
RouteResult export_envelope(EngineState& state, std::string_view quote_id);
RouteResult import_envelope(SharedState& shared, const json::Value& signed_envelope);

// ---- host services: confirmations and Windows Hello ----

RouteResult describe_challenge(EngineState& state, std::string_view nonce);  // host token
RouteResult open_reveal_challenge(EngineState& state, std::string_view purpose);
RouteResult confirm_challenge(EngineState& state, std::string_view nonce);   // host token
RouteResult record_host_status(EngineState& state, bool available, std::string_view kind,
                               std::string_view message);                   // host token
RouteResult record_host_report(EngineState& state, std::string_view op, bool ok, std::string_view code,
                               std::string_view message);                   // host token
RouteResult finish_enrolment(EngineState& state, std::string_view kind);    // host token
RouteResult take_enrolment(EngineState& state, std::string_view token);     // host token
RouteResult begin_enrolment(EngineState& state, const SecretString& password);
RouteResult begin_enrolment(SharedState& shared, const SecretString& password);
RouteResult remove_biometric(SharedState& shared);  // the sealed file deleted without the state lock

// ---- authority views ----

RouteResult build_draw_view(EngineState& state, const std::optional<std::string>& key,
                            std::optional<std::uint64_t> at);
RouteResult build_draw_view(SharedState& shared, const std::optional<std::string>& key,
                            std::optional<std::uint64_t> at);
RouteResult quote_registry_action(SharedState& shared, std::string_view action, const json::Value& body);
// POST api/receipts/verify: `lines` read by the router; the route reads them, then `pool_key` and
// `member_key` from the body.
RouteResult route_receipts_verify(EngineState& state, std::string_view lines, const json::Value& body);

}  // namespace orv::engine
