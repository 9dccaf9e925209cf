// The wallet routes: creating, importing, unlocking, locking, revealing and removing the wallet
// through the signer, and quitting. The signer's answers go to the page unchanged; after a
// request that changes the vault or its lock the cached status is read again, so that api/state
// shows the change at once.
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <string>
#include <system_error>
#include <utility>

#include "core/chain/address.hpp"
#include "core/clock.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/wallet/biometric.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/http/routes.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/wallet/state_view.hpp"
#include "engine/text_fill.hpp"
#include "engine/threads.hpp"

namespace orv::engine {

namespace {

namespace wallet_text {
constexpr std::string_view wallet_exists = "a wallet already exists on this machine";
constexpr std::string_view unknown_mode = "unknown import mode {}";
constexpr std::string_view watch_has_nothing = "a watch-only wallet has no words and no key here";
}  // namespace wallet_text

// What a wallet route decided under the state lock: an answer at once, or one signer operation
// that runs without it, then what is folded back in under the lock when the operation succeeded.
struct SignerAsk {
    std::string op;
    json::Value params;
    bool then_status = true;                         // read the status again after it
    std::function<void(EngineState&)> fold_success;  // may be empty
};
using Plan = std::variant<RouteResult, SignerAsk>;

RouteResult wipe_and_fail(RouteResult& result, CoreError error) {
    json::wipe_value(*result);
    return fail(std::move(error));
}

// Runs a plan on a state nobody else holds (start-up, tests): every step in a row.
RouteResult run_plan(EngineState& state, Plan plan) {
    if (auto* answer = std::get_if<RouteResult>(&plan)) return std::move(*answer);
    SignerAsk& ask = std::get<SignerAsk>(plan);
    auto result = signer_call(state.signer, ask.op, std::move(ask.params));
    if (!result) return result;
    if (ask.fold_success) ask.fold_success(state);
    if (!ask.then_status) return result;
    if (auto refreshed = refresh_signer_status(state); !refreshed) return wipe_and_fail(result, refreshed.error());
    return result;
}

CoreError engine_lock_error() { return CoreError::refused(std::string(router_text::engine_lock)); }

// Decides under the lock, calls the signer (and reads its status) without it, folds under it.
RouteResult run_plan(SharedState& shared, const std::function<Plan(EngineState&)>& decide) {
    std::optional<Plan> plan;
    {
        auto state = shared.lock();
        if (!state) return fail(engine_lock_error());
        plan = decide(**state);
    }
    if (auto* answer = std::get_if<RouteResult>(&*plan)) return std::move(*answer);
    SignerAsk& ask = std::get<SignerAsk>(*plan);
    SignerLink& link = shared.signer_link();
    auto result = signer_call(link, ask.op, std::move(ask.params));
    if (!result) return result;
    std::optional<Result<SignerStatusReading>> status;
    if (ask.then_status) status = read_signer_status(link);
    {
        auto state = shared.lock();
        if (!state) return wipe_and_fail(result, engine_lock_error());
        if (ask.fold_success) ask.fold_success(**state);
        if (status && *status) fold_signer_status(**state, std::move(**status));
    }
    if (status && !*status) return wipe_and_fail(result, status->error());
    return result;
}

json::Value password_params(const SecretString& password) {
    json::Value params = json::Value::object();
    params["password"] = password.view();
    return params;
}

Status refuse_unless_welcome(const EngineState& state) {
    if (choose_phase(state) != phase_name::welcome)
        return fail(CoreError::refused(std::string(wallet_text::wallet_exists)));
    return {};
}

// Connected websites belong to the wallet they saw: when it goes or another comes, they are
// forgotten, so that no site gets a new address without asking. A failed save keeps them out of
// memory all the same.
void forget_sites(EngineState& state) {
    if (state.sites.empty()) return;
    state.sites.clear();
    (void)save_sites(state.data_dir, state.sites);
}

// Deletes the sealed Windows Hello file when unlock by Windows Hello was enrolled, since it holds
// the password of a vault that is gone; a failed delete is ignored.
RouteResult import_watch(EngineState& state, std::string_view data) {
    auto address = parse_address(data);
    if (!address) return fail(std::move(address.error()));
    WatchFile watch{.watch_only = true, .address = *address, .created_unix = unix_now()};
    if (auto saved = save_watch_file(state.data_dir, watch); !saved) return fail(std::move(saved.error()));
    state.watch = watch;
    ++state.wallet_epoch;
    return json::Value{{"address", to_checksum(watch.address)}};
}

}  // namespace

namespace {

Plan plan_lock(EngineState&, const json::Value&) {
    return SignerAsk{"lock", json::Value::object(), true, [](EngineState& s) { drop_open_quotes(s); }};
}

Plan plan_unlock(EngineState&, const json::Value& body) {
    auto password = required_secret_field(body, "password");
    if (!password) return RouteResult(fail(std::move(password.error())));
    return SignerAsk{"unlock", password_params(*password), true, {}};
}

Plan plan_create(EngineState& state, const json::Value& body) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return RouteResult(fail(std::move(welcome.error())));
    auto password = required_secret_field(body, "password");
    if (!password) return RouteResult(fail(std::move(password.error())));
    json::Value params = password_params(*password);
    params["chain_id"] = state.chain.chain_id;
    return SignerAsk{"create", std::move(params), true, forget_sites};
}

Plan plan_create_confirm(EngineState&, const json::Value& body) {
    const json::Value* checks = find_field(body, "checks");
    json::Value params = json::Value::object();
    params["checks"] = checks != nullptr ? *checks : json::Value::array();
    return SignerAsk{"confirm_words", std::move(params), true, {}};
}

Plan plan_import(EngineState& state, std::string_view mode, const SecretString& data, const SecretString& password) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return RouteResult(fail(std::move(welcome.error())));
    if (mode == "watch") {
        auto result = import_watch(state, data.view());
        if (result) forget_sites(state);
        return result;
    }
    if (mode == "seed" || mode == "key") {
        json::Value params = password_params(password);
        params["chain_id"] = state.chain.chain_id;
        params[mode == "seed" ? "phrase" : "key"] = data.view();
        return SignerAsk{mode == "seed" ? "import_phrase" : "import_key", std::move(params), true, forget_sites};
    }
    return RouteResult(fail(CoreError::input(fill(wallet_text::unknown_mode, {mode}))));
}

Plan plan_reveal(EngineState& state, const json::Value& body) {
    if (state.watch) return RouteResult(fail(CoreError::refused(std::string(wallet_text::watch_has_nothing))));
    const json::Value* nonce = find_field(body, "nonce");
    if (nonce != nullptr && nonce->is_string() && !nonce->get_ref<const std::string&>().empty()) {
        if (auto used = use_confirmation(state, nonce->get_ref<const std::string&>(), "reveal", ""); !used)
            return RouteResult(fail(std::move(used.error())));
        return SignerAsk{"reveal_unlocked", json::Value{{"host_confirmed", true}}, false, {}};
    }
    auto password = required_secret_field(body, "password");
    if (!password) return RouteResult(fail(std::move(password.error())));
    return SignerAsk{"reveal", password_params(*password), false, {}};
}

Plan plan_remove(EngineState& state, const json::Value& body) {
    if (state.watch) {
        std::error_code ec;
        std::filesystem::remove(state.data_dir / kWatchFile, ec);  // a file already gone is no failure
        if (ec) return RouteResult(fail(CoreError::os_error(ec.value())));
        state.watch.reset();
        ++state.wallet_epoch;
        forget_sites(state);
        return RouteResult(json::Value{{"removed", true}});
    }
    auto password = required_secret_field(body, "password");
    if (!password) return RouteResult(fail(std::move(password.error())));
    return SignerAsk{"remove", password_params(*password), true, [](EngineState& s) {
                         forget_sites(s);
                         drop_sealed_file(s);
                         s.biometric.needs_enrol = false;
                     }};
}

Plan plan_backed_up(EngineState&, const json::Value&) { return SignerAsk{"set_backed_up", json::Value::object(), true, {}}; }

// Both forms of a route: on a state of its own, and on the shared state.
#define WALLET_ROUTE(name, plan)                                                                                \
    RouteResult name(EngineState& state, const json::Value& body) { return run_plan(state, plan(state, body)); } \
    RouteResult name(SharedState& shared, const json::Value& body) {                                           \
        return run_plan(shared, [&](EngineState& state) { return plan(state, body); });                         \
    }

}  // namespace

WALLET_ROUTE(route_lock, plan_lock)
WALLET_ROUTE(route_unlock, plan_unlock)
WALLET_ROUTE(route_create, plan_create)
WALLET_ROUTE(route_create_confirm, plan_create_confirm)
WALLET_ROUTE(route_reveal, plan_reveal)
WALLET_ROUTE(route_remove, plan_remove)
WALLET_ROUTE(route_backed_up, plan_backed_up)
#undef WALLET_ROUTE

RouteResult create_or_import_wallet(EngineState& state, std::string_view mode, const SecretString& data,
                                    const SecretString& password) {
    return run_plan(state, plan_import(state, mode, data, password));
}

RouteResult create_or_import_wallet(SharedState& shared, std::string_view mode, const SecretString& data,
                                    const SecretString& password) {
    RouteResult result = run_plan(shared, [&](EngineState& state) { return plan_import(state, mode, data, password); });
    // A wallet brought in may hold coins and history: read them now rather than at the next beat.
    if (result) shared.refresh_soon();
    return result;
}

RouteResult route_quit(SharedState& shared, const json::Value&) {
    (void)signer_call(shared.signer_link(), "lock", json::Value::object());
    // Answering "ok" while nothing will end the process would tell the page a lie.
    if (auto timer = spawn_quit_timer(); !timer) return fail(std::move(timer.error()));
    return json::Value{{"ok", true}};
}

}  // namespace orv::engine
