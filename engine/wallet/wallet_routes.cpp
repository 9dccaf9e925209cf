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
constexpr std::string_view setting_up = "another wallet is being set up";
constexpr std::string_view unknown_mode = "unknown import mode {}";
constexpr std::string_view watch_has_nothing = "a watch-only wallet has no words and no key here";
}  // namespace wallet_text

// What a fold changed on disk, done after the lock: the data files it staged, and the files it
// let go (the sealed password of a wallet removed).
struct Saves {
    std::vector<StagedFile> files;
    std::vector<std::filesystem::path> removals;
};

void apply_saves(const Saves& saves) {
    (void)write_staged(saves.files);
    std::error_code ec;
    for (const std::filesystem::path& p : saves.removals) std::filesystem::remove(p, ec);  // never fails a route
}

// What a wallet route decided under the state lock: an answer at once, or one step that runs
// without it (a signer operation, or a write in the data folder), then what is folded back in
// under the lock.
struct SignerAsk {
    std::string op;
    json::Value params;
    bool then_status = true;                                // read the status again after it
    std::function<void(EngineState&, Saves&)> fold_success;  // may be empty
    bool setup = false;  // a create or import: it holds the set-up turn until its fold
};
struct FileStep {
    std::function<Status()> run;
    // Given what the run did; answers the route.
    std::function<RouteResult(EngineState&, const Status&, Saves&)> fold;
    std::function<void()> undo;  // when the fold refuses what the run did; may be empty
};
using Plan = std::variant<RouteResult, SignerAsk, FileStep>;

RouteResult wipe_and_fail(RouteResult& result, CoreError error) {
    json::wipe_value(*result);
    return fail(std::move(error));
}

Status refuse_unless_welcome(const EngineState& state) {
    if (choose_phase(state) != phase_name::welcome)
        return fail(CoreError::refused(std::string(wallet_text::wallet_exists)));
    return {};
}

// A set-up's turn ends with its fold, whatever the signer answered. Only one set-up runs at a
// time, so no other wallet can have come meanwhile; the fold still looks again before it counts
// the new one, since a vault beside a watch file would show one address and sign with another.
Status end_setup(EngineState& state, const SignerAsk& ask) {
    if (!ask.setup) return {};
    state.wallet_setup = false;
    if (state.watch) return fail(CoreError::refused(std::string(wallet_text::wallet_exists)));
    return {};
}

CoreError engine_lock_error() { return CoreError::refused(std::string(router_text::engine_lock)); }

RouteResult run_file_step(SharedState& shared, FileStep& step) {
    const Status done = step.run();
    Saves saves;
    RouteResult answer = fail(engine_lock_error());
    if (auto state = shared.lock()) answer = step.fold(**state, done, saves);
    if (done && !answer && step.undo) step.undo();
    apply_saves(saves);
    return answer;
}

// Decides under the lock, calls the signer (and reads its status) or writes without it, folds
// under it, and writes the files the fold changed after it.
RouteResult run_plan(SharedState& shared, const std::function<Plan(EngineState&)>& decide) {
    std::optional<Plan> plan;
    {
        auto state = shared.lock();
        if (!state) return fail(engine_lock_error());
        plan = decide(**state);
    }
    if (auto* answer = std::get_if<RouteResult>(&*plan)) return std::move(*answer);
    if (auto* step = std::get_if<FileStep>(&*plan)) return run_file_step(shared, *step);
    SignerAsk& ask = std::get<SignerAsk>(*plan);
    SignerLink& link = shared.signer_link();
    auto result = signer_call(link, ask.op, std::move(ask.params));
    std::optional<Result<SignerStatusReading>> status;
    if (result && ask.then_status) status = read_signer_status(link);
    Saves saves;
    {
        auto state = shared.lock();
        if (!state) return result ? wipe_and_fail(result, engine_lock_error()) : result;
        const Status again = end_setup(**state, ask);
        if (!result) return result;
        if (!again) return wipe_and_fail(result, again.error());
        if (ask.fold_success) ask.fold_success(**state, saves);
        if (status && *status) fold_signer_status(**state, std::move(**status));
    }
    apply_saves(saves);
    if (status && !*status) return wipe_and_fail(result, status->error());
    return result;
}

json::Value password_params(const SecretString& password) {
    json::Value params = json::Value::object();
    params["password"] = password.view();
    return params;
}

// Another wallet took the place of the old one. Connected websites belong to the wallet they
// saw: they are forgotten, so that no site gets a new address without asking (a failed save keeps
// them out of memory all the same), and what websites asked of the old one is withdrawn.
void replace_wallet(EngineState& state, Saves& saves) {
    wallet_changed(state);
    if (state.sites.empty()) return;
    state.sites.clear();
    saves.files.push_back(stage_file(state, DataFile::sites));
}

// A create or import may start: no wallet, and no other set-up under way. It holds the set-up
// turn from here until its fold.
Status take_setup_turn(EngineState& state) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return welcome;
    if (state.wallet_setup) return fail(CoreError::refused(std::string(wallet_text::setting_up)));
    state.wallet_setup = true;
    return {};
}

// watch.json is written without the lock; the fold counts the wallet only if no vault came meanwhile.
Plan import_watch(EngineState& state, std::string_view data) {
    auto address = parse_address(data);
    if (!address) return RouteResult(fail(std::move(address.error())));
    if (auto turn = take_setup_turn(state); !turn) return RouteResult(fail(std::move(turn.error())));
    WatchFile watch{.watch_only = true, .address = *address, .created_unix = unix_now()};
    StagedFile file = stage_watch_file(state.files, state.data_dir, watch);
    const std::filesystem::path path = state.data_dir / kWatchFile;
    return FileStep{
        [file] { return write_staged(file); },
        [watch](EngineState& s, const Status& written, Saves& saves) -> RouteResult {
            s.wallet_setup = false;
            if (!written) return fail(written.error());
            if (choose_phase(s) != phase_name::welcome)
                return fail(CoreError::refused(std::string(wallet_text::wallet_exists)));
            s.watch = watch;
            replace_wallet(s, saves);
            return json::Value{{"address", to_checksum(watch.address)}};
        },
        [path] {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }};
}

}  // namespace

namespace {

Plan plan_lock(EngineState&, const json::Value&) {
    return SignerAsk{"lock", json::Value::object(), true, [](EngineState& s, Saves&) { drop_open_quotes(s); }};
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
    if (auto turn = take_setup_turn(state); !turn) return RouteResult(fail(std::move(turn.error())));
    json::Value params = password_params(*password);
    params["chain_id"] = state.chain.chain_id;
    return SignerAsk{"create", std::move(params), true, replace_wallet, true};
}

Plan plan_create_confirm(EngineState&, const json::Value& body) {
    const json::Value* checks = find_field(body, "checks");
    json::Value params = json::Value::object();
    params["checks"] = checks != nullptr ? *checks : json::Value::array();
    return SignerAsk{"confirm_words", std::move(params), true, {}};
}

Plan plan_import(EngineState& state, std::string_view mode, const SecretString& data, const SecretString& password) {
    if (auto welcome = refuse_unless_welcome(state); !welcome) return RouteResult(fail(std::move(welcome.error())));
    if (mode == "watch") return import_watch(state, data.view());
    if (mode == "seed" || mode == "key") {
        if (auto turn = take_setup_turn(state); !turn) return RouteResult(fail(std::move(turn.error())));
        json::Value params = password_params(password);
        params["chain_id"] = state.chain.chain_id;
        params[mode == "seed" ? "phrase" : "key"] = data.view();
        return SignerAsk{mode == "seed" ? "import_phrase" : "import_key", std::move(params), true, replace_wallet,
                         true};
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
        const std::filesystem::path path = state.data_dir / kWatchFile;
        const WatchFile watch = *state.watch;
        return FileStep{[path]() -> Status {
                            std::error_code ec;
                            std::filesystem::remove(path, ec);  // a file already gone is no failure
                            if (ec) return fail(CoreError::os_error(ec.value()));
                            return {};
                        },
                        [watch](EngineState& s, const Status& removed, Saves& saves) -> RouteResult {
                            if (!removed) return fail(removed.error());
                            if (s.watch && s.watch->address == watch.address) {
                                s.watch.reset();
                                replace_wallet(s, saves);
                            }
                            return json::Value{{"removed", true}};
                        },
                        {}};
    }
    auto password = required_secret_field(body, "password");
    if (!password) return RouteResult(fail(std::move(password.error())));
    return SignerAsk{"remove", password_params(*password), true, [](EngineState& s, Saves& saves) {
                         replace_wallet(s, saves);
                         if (auto sealed = drop_sealed_file(s)) saves.removals.push_back(std::move(*sealed));
                         s.biometric.needs_enrol = false;
                     }};
}

Plan plan_backed_up(EngineState&, const json::Value&) { return SignerAsk{"set_backed_up", json::Value::object(), true, {}}; }

#define WALLET_ROUTE(name, plan)                                                  \
    RouteResult name(SharedState& shared, const json::Value& body) {             \
        return run_plan(shared, [&](EngineState& state) { return plan(state, body); }); \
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
    if (auto timer = spawn_quit_timer(shared.data_files()); !timer) return fail(std::move(timer.error()));
    return json::Value{{"ok", true}};
}

}  // namespace orv::engine
