// The engine's long-lived threads around the shared state: the refresher, the idle lock, the
// standard-input watcher, the bridge listener, the quit timer, and the accept loop both ports run.
// (The follow's worker that sends payments again is the chain follow's own, engine/chain/resend.hpp.)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "engine/http/http.hpp"
#include "engine/http/port_server.hpp"
#include "engine/mono_clock.hpp"
#include "engine/state.hpp"
#include "platform/listener.hpp"

namespace orv::engine {

namespace thread_text {
inline constexpr std::string_view spawn_failed = "failed to spawn thread";
inline constexpr std::string_view host_gone = "engine: the host is gone; exiting\n";
inline constexpr std::string_view end_asked = "engine: asked to end ({}); exiting\n";
inline constexpr std::string_view quit_asked = "engine: the host asks it to end within {} ms; exiting\n";
inline constexpr std::string_view bridge_listen = "bridge: could not listen on 127.0.0.1:{}: {}\n";
inline constexpr std::string_view port_failed = "engine: the port could not be served: {}\n";
inline constexpr std::string_view tick_failed = "engine: a background tick failed unexpectedly: {}\n";
}  // namespace thread_text

// How often the refresher wakes.
inline constexpr std::chrono::seconds refresher_period{5};

// Runs the function on a new detached thread; "failed to spawn thread" when none can be made.
Status spawn_detached(std::function<void()> body);

// One refresher tick at `now`: expires website requests, refreshes the chain, folds the
// payments' journal into history.json and keeps the signed-bytes files; the node is waited for
// without the state lock.
void refresher_tick(SharedState& shared, Instant now);
// A followed payment's signed-bytes file that is gone or no longer holds the bytes the engine has
// (removed or changed by another program) is written again, by a whole history write; the files
// are read without the state lock.
void keep_signed_bytes(SharedState& shared);

// How often the idle lock is looked at: on a thread of its own, so that no node call, broadcast or
// disk write of the refresher's delays it.
inline constexpr std::chrono::seconds idle_lock_period{1};
// Locks a wallet idle for longer than the setting allows at `now`: the signer's `lock`, the open
// quotes dropped, the status read again (a failed read keeps the old one, so the lock is tried
// again). The signer is waited for without the state lock.
void idle_lock_tick(SharedState& shared, Instant now);
// Every `idle_lock_period`, for ever; skipped while the state is marked inconsistent.
[[noreturn]] void run_idle_lock(std::shared_ptr<SharedState> shared);

// When the tick after the one due at `beat` is due, seen at `now`: 5 s later, so that the time a
// tick waits on the node does not slow the pace; a turn that has already passed is skipped.
Instant next_refresh(Instant beat, Instant now);
// Every 5 s (sleeping first), and at once when a refresh is asked for: one tick, skipped while
// the state is marked inconsistent.
[[noreturn]] void run_refresher(std::shared_ptr<SharedState> shared);

// The line by which the window host ends the engine within a time of its choosing (the
// session's end leaves it only seconds): `QUIT {"within_ms":N}`.
inline constexpr std::string_view quit_line_word = "QUIT ";
// That line's time, at most the way out's own bound; none for any other line.
std::optional<std::chrono::milliseconds> quit_line_bound(std::string_view line);

// Reads standard input until it ends or fails, or a QUIT line comes, then ends the process with
// status 0, once what failed saves kept has been tried again (`end_engine`, within the QUIT
// line's time).
[[noreturn]] void watch_host_stdin(std::shared_ptr<DataFileWriter> files);
// Waits for a request from outside to end (a terminating signal, a console event; caught from
// start-up on) and ends the process the same way, with the request's status.
[[noreturn]] void watch_end_requests(std::shared_ptr<DataFileWriter> files);

// The page port's bounds: its handlers are short, apart from the node and signer waits of a few
// routes.
PortLimits page_port_limits();
// The bridge port's: a thread may wait for the user on a website's prompt, so there are more of
// them than prompts may wait at once, and the node calls of other websites still go on.
PortLimits bridge_port_limits();

// Serves the port for ever: an event loop reads the requests, a bounded pool of threads answers
// them. When the loop cannot be set up, one line on standard error, and the process ends.
[[noreturn]] void serve_forever(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                                PortLimits limits);

// Binds the bridge port and serves it; returns only when the port cannot be opened.
void run_bridge_listener(std::shared_ptr<SharedState> shared, std::uint16_t port);

// Ends the process with status 0 after 200 ms, the same way.
[[noreturn]] void exit_after_delay(std::shared_ptr<DataFileWriter> files);
// Starts `exit_after_delay` on a detached thread.
Status spawn_quit_timer(std::shared_ptr<DataFileWriter> files);

}  // namespace orv::engine
