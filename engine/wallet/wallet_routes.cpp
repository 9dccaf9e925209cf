// The wallet routes: creating, importing, unlocking, locking, revealing and removing the wallet
// through the signer, and quitting. The signer's answers go to the page unchanged; after a
// request that changes the vault or its lock the cached status is read again, so that api/state
// shows the change at once.
#include <filesystem>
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

// One signer operation, then the status again; the operation's answer, or the first failure.
RouteResult call_then_refresh(EngineState& state, std::string_view op, json::Value params) {
    auto result = signer_call(state.signer, op, std::move(params));
    if (!result) return result;
    if (auto refreshed = refresh_signer_status(state); !refreshed) {
        json::wipe_value(*result);
        return fail(std::move(refreshed.error()));
    }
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
    return json::Value{{"address", to_checksum(watch.address)}};
}

}  // namespace

RouteResult route_lock(EngineState& state, const json::Value&) {
    auto result = signer_call(state.signer, "lock", json::Value::object());
    if (!result) return result;
    state.quotes.clear();
    if (auto refreshed = refresh_signer_status(state); !refreshed) return fail(std::move(refreshed.error()));
    return result;
}

RouteResult route_unlock(EngineState& state, const json::Value& body) {
    auto password = required_secret_field(body, "password");
    if (!password) return fail(std::move(password.error()));
    return call_then_refresh(state, "unlock", password_params(*password));
}

RouteResult route_create(EngineState& state, const json::Value& body) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return fail(std::move(welcome.error()));
    auto password = required_secret_field(body, "password");
    if (!password) return fail(std::move(password.error()));
    json::Value params = password_params(*password);
    params["chain_id"] = state.chain.chain_id;
    auto result = call_then_refresh(state, "create", std::move(params));
    if (result) forget_sites(state);
    return result;
}

RouteResult route_create_confirm(EngineState& state, const json::Value& body) {
    const json::Value* checks = find_field(body, "checks");
    json::Value params = json::Value::object();
    params["checks"] = checks != nullptr ? *checks : json::Value::array();
    return call_then_refresh(state, "confirm_words", std::move(params));
}

RouteResult create_or_import_wallet(EngineState& state, std::string_view mode, const SecretString& data,
                                    const SecretString& password) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return fail(std::move(welcome.error()));
    if (mode == "watch") {
        auto result = import_watch(state, data.view());
        if (result) forget_sites(state);
        return result;
    }
    if (mode == "seed" || mode == "key") {
        json::Value params = password_params(password);
        params["chain_id"] = state.chain.chain_id;
        params[mode == "seed" ? "phrase" : "key"] = data.view();
        auto result = call_then_refresh(state, mode == "seed" ? "import_phrase" : "import_key", std::move(params));
        if (result) forget_sites(state);
        return result;
    }
    return fail(CoreError::input(fill(wallet_text::unknown_mode, {mode})));
}

RouteResult route_reveal(EngineState& state, const json::Value& body) {
    if (state.watch) return fail(CoreError::refused(std::string(wallet_text::watch_has_nothing)));
    const json::Value* nonce = find_field(body, "nonce");
    if (nonce != nullptr && nonce->is_string() && !nonce->get_ref<const std::string&>().empty()) {
        if (auto used = use_confirmation(state, nonce->get_ref<const std::string&>(), "reveal", ""); !used)
            return fail(std::move(used.error()));
        return signer_call(state.signer, "reveal_unlocked", json::Value{{"host_confirmed", true}});
    }
    auto password = required_secret_field(body, "password");
    if (!password) return fail(std::move(password.error()));
    return signer_call(state.signer, "reveal", password_params(*password));
}

RouteResult route_remove(EngineState& state, const json::Value& body) {
    if (state.watch) {
        std::error_code ec;
        std::filesystem::remove(state.data_dir / kWatchFile, ec);  // a file already gone is no failure
        if (ec) return fail(CoreError::os_error(ec.value()));
        state.watch.reset();
        forget_sites(state);
        return json::Value{{"removed", true}};
    }
    auto password = required_secret_field(body, "password");
    if (!password) return fail(std::move(password.error()));
    auto result = signer_call(state.signer, "remove", password_params(*password));
    if (!result) return result;
    forget_sites(state);
    drop_sealed_file(state);
    state.biometric.needs_enrol = false;
    if (auto refreshed = refresh_signer_status(state); !refreshed) return fail(std::move(refreshed.error()));
    return result;
}

RouteResult route_backed_up(EngineState& state, const json::Value&) {
    return call_then_refresh(state, "set_backed_up", json::Value::object());
}

RouteResult route_quit(EngineState& state, const json::Value&) {
    (void)signer_call(state.signer, "lock", json::Value::object());
    // Answering "ok" while nothing will end the process would tell the page a lie.
    if (auto timer = spawn_quit_timer(); !timer) return fail(std::move(timer.error()));
    return json::Value{{"ok", true}};
}

}  // namespace orv::engine
