/*
 * Builds the engine's starting state, keeps it coherent when the node or wallet changes, and holds
 * it behind SharedState's mutex. A node or wallet change clears the open quotes and withdraws the
 * website requests waiting for the user, so nothing based on the old one goes on. The stage
 * functions turn the state into file text under the lock. SharedState's lock moves a generation
 * counter, lock_to_read leaves it, and both refuse once the state is marked inconsistent. A
 * separate refresh mutex with two condition variables lets the refresher be woken early and lets a
 * request wait for a refresh to fold.
 */
#include "engine/state.hpp"

#include <cstdio>
#include <string>

#include "core/chain/address.hpp"
#include "engine/bridge/request_queue.hpp"

namespace orv::engine {

std::shared_ptr<RequestQueue> new_request_queue() { return std::make_shared<RequestQueue>(); }

EngineState initial_engine_state(std::filesystem::path data_dir, Settings settings) {
    EngineState s;
    s.chain = devnet_preset();
    s.data_dir = std::move(data_dir);
    s.settings = std::move(settings);
    s.last_activity = mono_now();
    s.update = initial_update_status(s.last_activity);
    // Copied after initial_update_status, so the update status follows the user's setting from the
    // start.
    s.update.auto_download = s.settings.auto_update;
    s.policy = default_policy();
    return s;
}

void drop_open_quotes(EngineState& state) {
    state.quotes.clear();
    ++state.wallet_epoch;
}

NodeBasis node_basis(const EngineState& state) {
    return NodeBasis{state.endpoint_url, state.chain.chain_id, state.genesis};
}

void node_changed(EngineState& state) {
    // Each dropped quote's id is kept with its creation time before the map is cleared, so a later
    // use of that id can be told it went with the old node.
    for (const auto& [id, quote] : state.quotes) state.quotes_of_old_node.emplace(id, quote.created);
    state.quotes.clear();
    withdraw_requests(*state.request_queue, Withdrawal::node_changed);
}

void wallet_changed(EngineState& state) {
    drop_open_quotes(state);
    // The balance and the history scan were read for the wallet that went: in the same step they
    // go with it, so that no reader sees them under the new wallet's address.
    state.balance_known = false;
    state.balance = U256{};
    state.history_scan.reset();
    ++state.wallet_generation;
    withdraw_requests(*state.request_queue, Withdrawal::wallet_changed);
}

std::optional<Address> wallet_address(const EngineState& state) {
    // A watch record wins over the signer; a non-object status, a missing or non-string "address",
    // or one that does not parse all give none.
    if (state.watch) return state.watch->address;
    const json::Value& status = state.cached_signer_status;
    if (!status.is_object()) return std::nullopt;
    const auto it = status.find("address");
    if (it == status.end() || !it->is_string()) return std::nullopt;
    auto parsed = parse_address(it->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return *parsed;
}

SentList history_file_records(const EngineState& state) {
    SentList records = state.history.records();
    // Taken-back payments follow the history's own records, in hash order since taken_back is a
    // std::map.
    for (const auto& [hash, back] : state.taken_back) records.push_back(back);
    return records;
}

StagedFile stage_file(const EngineState& state, DataFile file) {
    switch (file) {
        case DataFile::settings: return stage_settings(state.files, state.data_dir, state.settings);
        case DataFile::sites: return stage_sites(state.files, state.data_dir, state.sites);
        case DataFile::history: return stage_history(state.files, state.data_dir, history_file_records(state));
        case DataFile::watch: break;
    }
    // watch.json is written only from a new watch record, before the state holds it.
    return stage_watch_file(state.files, state.data_dir, state.watch.value_or(WatchFile{}));
}

StagedFile stage_last_sent(const EngineState& state) {
    // Called right after an append, so the history is not empty and back() is that payment.
    return stage_sent(state.files, state.data_dir, state.history.back());
}

std::optional<SharedState::Guard> SharedState::lock() {
    std::unique_lock lock(mutex_);
    // Checked after the mutex is taken, so a mark made while this caller waited still turns it
    // away.
    if (inconsistent_.load()) return std::nullopt;
    // Moved on before the guard is handed out, so a Document built at the old generation counts as
    // stale even if the caller then changes nothing.
    generation_.fetch_add(1);
    return Guard(std::move(lock), &state_);
}

std::optional<SharedState::Guard> SharedState::lock_to_read() {
    std::unique_lock lock(mutex_);
    if (inconsistent_.load()) return std::nullopt;
    return Guard(std::move(lock), &state_);
}

bool SharedState::sleep_until_refresh(Instant when) {
    std::unique_lock lock(refresh_mutex_);
    const bool asked = refresh_cv_.wait_until(lock, when, [this] { return refresh_asked_; });
    // Cleared after every wake, so one request ends one sleep; a request made during a tick is
    // kept and ends the next sleep at once.
    refresh_asked_ = false;
    return asked;
}

void SharedState::refresh_soon() {
    {
        std::lock_guard lock(refresh_mutex_);
        refresh_asked_ = true;
    }
    refresh_cv_.notify_all();
}

std::uint64_t SharedState::refreshes_folded() {
    std::lock_guard lock(refresh_mutex_);
    return refreshes_folded_;
}

void SharedState::refresh_folded() {
    {
        std::lock_guard lock(refresh_mutex_);
        ++refreshes_folded_;
    }
    folded_cv_.notify_all();
}

bool SharedState::wait_refresh_folded(std::uint64_t seen, Instant until) {
    std::unique_lock lock(refresh_mutex_);
    // The predicate also covers a fold that landed before the wait began, so reading seen before
    // asking for the refresh never misses it.
    return folded_cv_.wait_until(lock, until, [&] { return refreshes_folded_ > seen; });
}

void SharedState::mark_inconsistent(std::string_view why) {
    // Set before the log line, so lock calls refuse from now on; guards already held run to their
    // end.
    inconsistent_.store(true);
    std::string line = "engine: the engine state is inconsistent (" + std::string(why) + "); restart the wallet\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace orv::engine
