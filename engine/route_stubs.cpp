// Routes whose bodies are not built yet. Each answers "not in this build"; building a route means
// deleting its line here.
#include "engine/routes.hpp"

namespace orv::engine {

// clang-format off
RouteResult route_lock(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_quit(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_create(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_create_confirm(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_unlock(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_reveal(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_remove(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_change_settings(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_backed_up(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_bridge_on(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_forget_site(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_update_open(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_update_check(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_update_download(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult route_enrol_cancel(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult create_or_import_wallet(EngineState&, std::string_view, const SecretString&, const SecretString&) { return fail(not_in_build()); }
RouteResult route_state(EngineState&) { return fail(not_in_build()); }
RouteResult track_transaction(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult quote_payment(EngineState&, std::string_view, std::string_view) { return fail(not_in_build()); }
RouteResult send_quoted(EngineState&, std::string_view, const std::optional<std::string>&) { return fail(not_in_build()); }
RouteResult export_envelope(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult import_envelope(EngineState&, const json::Value&) { return fail(not_in_build()); }
RouteResult describe_challenge(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult open_reveal_challenge(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult confirm_challenge(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult record_host_status(EngineState&, bool, std::string_view, std::string_view) { return fail(not_in_build()); }
RouteResult record_host_report(EngineState&, std::string_view, bool, std::string_view, std::string_view) { return fail(not_in_build()); }
RouteResult finish_enrolment(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult take_enrolment(EngineState&, std::string_view) { return fail(not_in_build()); }
RouteResult begin_enrolment(EngineState&, const SecretString&) { return fail(not_in_build()); }
RouteResult remove_biometric(EngineState&) { return fail(not_in_build()); }
RouteResult build_draw_view(EngineState&, const std::optional<std::string>&, std::optional<std::uint64_t>) { return fail(not_in_build()); }
RouteResult quote_registry_action(EngineState&, std::string_view, const json::Value&) { return fail(not_in_build()); }
RouteResult route_receipts_verify(EngineState&, std::string_view, const json::Value&) { return fail(not_in_build()); }
// clang-format on

}  // namespace orv::engine
