#include "engine/threads.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <string>
#include <thread>

#include "core/chain/records.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/bridge/send_review.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/held_journal.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/send/sending.hpp"
#include "engine/shutdown.hpp"
#include "engine/signer_link.hpp"
#include "engine/text_fill.hpp"
#include "platform/detached.hpp"
#include "platform/system.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

namespace {

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

// Unlocked in the signer, as the last status said.
bool cached_unlocked(const EngineState& state) {
    const json::Value& s = state.cached_signer_status;
    if (!s.is_object()) return false;
    const auto it = s.find("unlocked");
    return it != s.end() && it->is_boolean() && it->get<bool>();
}

// Strictly longer than the setting's minutes since the last API request.
bool idle_too_long(const EngineState& state, Instant now) {
    const std::uint64_t minutes = state.settings.idle_lock_min;
    if (minutes == 0 || now <= state.last_activity) return false;
    const auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - state.last_activity).count();
    constexpr std::uint64_t ns_per_minute = 60'000'000'000ULL;
    if (minutes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / ns_per_minute) return false;
    return static_cast<std::uint64_t>(idle) > minutes * ns_per_minute;
}

bool idle_lock_due(const EngineState& state, Instant now) {
    return !state.watch && cached_unlocked(state) && idle_too_long(state, now);
}

}  // namespace

void idle_lock_tick(SharedState& shared, Instant now) {
    {
        auto state = shared.lock_to_read();
        if (!state || !idle_lock_due(**state, now)) return;
    }
    SignerLink& link = shared.signer_link();
    (void)signer_call(link, "lock", json::Value::object());
    if (auto state = shared.lock()) drop_open_quotes(**state);
    auto status = read_signer_status(link);
    if (!status) return;  // the old status stays, so the lock is tried again
    if (auto state = shared.lock()) fold_signer_status(**state, std::move(*status));
}

Status spawn_detached(std::function<void()> body) {
    if (platform::run_detached(std::move(body))) return {};
    return fail(CoreError::from_io(IoError{0, std::string(thread_text::spawn_failed)}));
}

void refresher_tick(SharedState& shared, Instant now) {
    try {
        {
            auto state = shared.lock();
            if (!state) return;
            drop_stale_requests(*(*state)->request_queue, now);
        }
        refresh_chain(shared);
        // Another program may have used the nonce a waiting payment card names.
        read_card_counts(shared);
        // A journal held open at start is read once let go, before anything is written into it.
        read_held_journal(shared);
        // A payment answered "nonce too low" is settled once the chain shows which payment used it.
        settle_turns(shared);
        // The payments sent since the last tick go from the journal into history.json here, off
        // the road of any request.
        fold_history_journal(shared);
        keep_signed_bytes(shared);
    } catch (const std::exception& e) {
        log_line(fill(thread_text::tick_failed, {e.what()}));
    }
}

void keep_signed_bytes(SharedState& shared) {
    std::vector<Sent> held;
    std::filesystem::path data_dir;
    if (auto state = shared.lock_to_read()) {
        data_dir = (*state)->data_dir;
        for (const std::size_t i : (*state)->history.followed())
            if (!(*state)->history[i].raw.empty()) held.push_back((*state)->history[i]);
        for (const auto& [hash, back] : (*state)->taken_back)
            if (!back.raw.empty()) held.push_back(back);
    }
    const auto in_place = [&](const Sent& s) { return !hash_names_file(s.hash) || signed_bytes_in_place(data_dir, s); };
    if (std::all_of(held.begin(), held.end(), in_place)) return;
    // The whole history places every followed payment's bytes as the state has them now.
    std::optional<StagedFile> whole;
    if (auto state = shared.lock_to_read()) whole = stage_file(**state, DataFile::history);
    if (whole) (void)write_staged(*whole);
}

Instant next_refresh(Instant beat, Instant now) {
    Instant next = beat + refresher_period;
    if (next > now) return next;
    // A tick that overran its turn is not made up: the beat goes on from now.
    return next + ((now - next) / refresher_period + 1) * refresher_period;
}

void run_refresher(std::shared_ptr<SharedState> shared) {
    Instant beat = mono_now();
    for (;;) {
        beat = next_refresh(beat, mono_now());
        // A refresh asked for sooner starts the beat again from now.
        if (shared->sleep_until_refresh(beat)) beat = mono_now();
        refresher_tick(*shared, mono_now());
    }
}

void run_idle_lock(std::shared_ptr<SharedState> shared) {
    for (;;) {
        std::this_thread::sleep_for(idle_lock_period);
        try {
            if (!shared->inconsistent()) idle_lock_tick(*shared, mono_now());
        } catch (const std::exception& e) {
            log_line(fill(thread_text::tick_failed, {e.what()}));
        }
    }
}

std::optional<std::chrono::milliseconds> quit_line_bound(std::string_view line) {
    if (!line.starts_with(quit_line_word)) return std::nullopt;
    auto node = json::parse_node(line.substr(quit_line_word.size()));
    if (!node) return std::nullopt;
    struct Quit {
        std::uint64_t within_ms = 0;
    } quit;
    const std::array<json::Field<Quit>, 1> fields = {member_field("within_ms", &Quit::within_ms, json::read_u64)};
    if (!json::read_record<Quit>(*node, "Quit", fields, quit)) return std::nullopt;
    return std::min<std::chrono::milliseconds>(std::chrono::milliseconds(quit.within_ms), last_writes_bound);
}

void watch_host_stdin(std::shared_ptr<DataFileWriter> files) {
    std::string line;
    for (;;) {
        std::uint8_t buf[4096];
        const auto got = platform::read_some(0, buf);
        if (!got || *got == 0) break;
        const std::size_t n = *got;
        bool bad = false;
        for (std::size_t i = 0; i < n && !bad; ++i) {
            if (buf[i] != '\n') {
                line += static_cast<char>(buf[i]);
                continue;
            }
            bad = !is_valid_utf8(line);  // a line that is not UTF-8 counts as a failed read
            // The host ends us sooner than the end of its input allows (the session is ending).
            if (auto bound = quit_line_bound(line)) {
                log_line(fill(thread_text::quit_asked, {std::to_string(bound->count())}));
                end_engine(files, 0, *bound);
            }
            line.clear();
        }
        if (bad) break;
    }
    log_line(std::string(thread_text::host_gone));
    end_engine(files, 0);
}

void watch_end_requests(std::shared_ptr<DataFileWriter> files) {
    const platform::EndRequest request = platform::wait_for_end_request();
    log_line(fill(thread_text::end_asked, {request.what}));
    end_engine(files, request.status);
}

PortLimits page_port_limits() {
    PortLimits l;
    l.max_connections = connection_bound(4096);
    l.max_workers = 16;
    // The page's requests join no party: their heads have the whole request's time. They name no
    // sender, so that their bytes have the whole bound to themselves.
    l.times.head = l.times.request;
    l.max_unnamed_bytes = l.max_waiting_bytes;
    return l;
}

PortLimits bridge_port_limits() {
    PortLimits l;
    l.max_connections = connection_bound(4096);
    l.max_workers = max_pending_requests + (max_pending_connects + max_connects_in_line) * max_connect_asks_per_origin + 64;
    // A website's request takes an answering place only when its party's turn for a node place
    // comes, so that no answering thread waits for one behind other parties.
    l.party_places = rpc::website_node_places;
    return l;
}

void serve_forever(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                   PortLimits limits) {
    try {
        PortServer server(listener, std::move(handler), limits);
        server.run();
    } catch (const std::exception& e) {
        log_line(fill(thread_text::port_failed, {e.what()}));
    }
    std::fflush(stderr);
    std::_Exit(101);
}

void run_bridge_listener(std::shared_ptr<SharedState> shared, std::uint16_t port) {
    auto listener = platform::LoopbackListener::bind(port);
    if (!listener) {
        log_line(fill(thread_text::bridge_listen, {std::to_string(port), format_error(listener.error())}));
        return;
    }
    // The page tells the user whether websites can reach the wallet at all.
    if (auto state = shared->lock()) (*state)->bridge_listening = true;
    // The script names the port actually bound (the same unless 0 asked the system for one).
    serve_forever(*listener, std::make_shared<BridgeHandler>(std::move(shared), listener->port()),
                  bridge_port_limits());
}

void exit_after_delay(std::shared_ptr<DataFileWriter> files) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end_engine(files, 0);
}

Status spawn_quit_timer(std::shared_ptr<DataFileWriter> files) {
    return spawn_detached([files = std::move(files)] { exit_after_delay(files); });
}

}  // namespace orv::engine
