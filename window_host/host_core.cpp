#include "window_host/host_core.hpp"

#include "core/version.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/host_texts.hpp"

namespace orv::host {

std::string version_text() {
    return std::string(texts::product_title) + " " + std::string(wallet_version) + texts::version_tail + texts::line_end;
}

std::string help_text() {
    return version_text() + texts::help_usage + texts::line_end + texts::help_about + texts::line_end;
}

bool HostCore::handle_host_command_line() {
    auto args = os_.arguments();
    if (!args) return false;
    std::string text;
    for (const auto& a : *args) {
        if (a == "--version" || a == "-V") text = version_text();
        if (a == "--help" || a == "-h" || a == "/?") text = help_text();
    }
    if (text.empty()) return false;
    os_.write_console(text);
    return true;
}

int HostCore::host_main() {
    if (!start_up()) return 0;
    os_.run_event_loop(*this);
    state_.engine.reset();
    os_.release_single_instance();
    os_.end_engine_turn();
    return 0;
}

bool HostCore::start_up() {
    if (handle_host_command_line()) return false;
    if (os_.claim_single_instance() == platform::InstanceClaim::already_running) {
        os_.bring_first_instance_forward();
        return false;
    }
    // A copy that is quitting gave up its claim but may still be ending its engine, which holds the
    // data folder until its last saves are written: this start waits for it. Past the wait the
    // engine is started anyway, and says so if the folder is still taken.
    (void)os_.take_engine_turn(earlier_copy_wait_ms);
    os_.create_main_window(texts::product_title, 1120, 820);
    state_.main_window = true;
    os_.show_window();
    os_.tray_add(texts::tray_starting);
    if (!start_engine()) {
        state_.status_text = texts::status_engine_missing;
        os_.invalidate_window();
        os_.message_box(texts::status_engine_missing, texts::product_title);
    }
    create_webview();
    return true;
}

void HostCore::on_posted(platform::PostedEvent event) {
    switch (event.kind) {
    case platform::PostedKind::engine_line: handle_engine_line(event.text); break;
    case platform::PostedKind::engine_ended: handle_engine_end(); break;
    case platform::PostedKind::page_reply:
        if (state_.webview) os_.webview_post_json(event.text);
        break;
    case platform::PostedKind::activate:
        os_.show_window();
        os_.bring_to_front();
        break;
    }
}

void HostCore::on_close() {
    // Without its engine this copy can do nothing more; the next start brings a new one.
    if (state_.engine_stopped && !state_.quitting) return quit();
    // Where no tray is shown a hidden window could never come back while everything kept running:
    // closing it ends the wallet, as Quit does.
    if (!os_.tray_shown()) return quit();
    os_.hide_window();
    // Once the page is in the browser, the window in the tray is no news.
    if (state_.balloon_shown || state_.page_in_browser) return;
    os_.tray_balloon(texts::balloon_title, texts::balloon_text);
    state_.balloon_shown = true;
}

void HostCore::on_destroy() {
    os_.tray_remove();
    os_.end_event_loop();
}

void HostCore::on_resize() {
    if (state_.webview) os_.webview_fit_to_window();
}

void HostCore::on_paint() { os_.paint_status(state_.status_text); }

void HostCore::on_tray(platform::TrayMouse mouse) {
    using platform::TrayMouse;
    if (mouse == TrayMouse::left_up || mouse == TrayMouse::left_double) {
        os_.show_window();
        os_.bring_to_front();
    } else if (mouse == TrayMouse::right_up || mouse == TrayMouse::context_menu) {
        os_.tray_show_menu({
            {id_tray_open, texts::menu_open, false},
            {id_tray_lock, texts::menu_lock, false},
            {0, "", false},
            {0, state_.tray_text, true},
            {0, "", false},
            {id_tray_quit, texts::menu_quit, false},
        });
    }
}

void HostCore::on_command(int id) {
    if (id == id_tray_open) {
        os_.show_window();
        os_.bring_to_front();
    } else if (id == id_tray_lock) {
        os_.start_worker([this] { lock_from_tray(); }, platform::Apartment::none);
    } else if (id == id_tray_quit) {
        quit();
    }
}

void HostCore::on_timer(int id) {
    if (id == quit_timer) quit_timer_tick();
}

// Quit closes the engine's input, which makes it end itself; the timer ends it by force when it
// has not gone within the grace period. A new start may begin at once: it waits for the engine
// turn, which this copy keeps until its engine has gone.
void HostCore::quit(std::optional<std::uint32_t> within_ms) {
    if (state_.quitting) return;
    state_.quitting = true;
    state_.quit_started = os_.tick_ms();
    state_.status_text = texts::status_stopping;
    set_tray_status(texts::tray_stopping);
    if (state_.webview) os_.webview_execute_script(texts::pill_stopping_script);
    os_.release_single_instance();
    if (state_.engine && !state_.engine_stopped) {
        if (within_ms) (void)state_.engine->write_input(quit_line(*within_ms));
        state_.engine->close_input();
        os_.set_timer(quit_timer, quit_tick_ms);
        return;
    }
    os_.destroy_window();
}

// Windows first asks whether the session may end: the answer comes at once, with the reason
// the end is held set, and nothing ends yet, since the end may still be cancelled. Once it is
// said to end, the wallet quits as Quit does, in the time Windows leaves, and answers when its
// engine has written its last saves; a cancelled end leaves the wallet running.
void HostCore::on_session_ending() { os_.hold_session_end(texts::session_end_reason); }

void HostCore::on_session_end(bool ending) {
    if (ending) {
        quit(session_end_within_ms);
        wait_for_engine_end(session_end_wait_ms);
    }
    os_.let_session_end();
}

void HostCore::wait_for_engine_end(std::uint64_t ms) {
    if (!state_.engine) return;
    const std::uint64_t started = os_.tick_ms();
    while (!state_.engine->exit_code() && os_.tick_ms() - started < ms) os_.sleep_ms(50);
}

void HostCore::quit_timer_tick() {
    if (!state_.engine) return close_window_now();
    auto code = state_.engine->exit_code();
    if (code) return close_window_now();
    if (state_.engine_stopped || os_.tick_ms() - state_.quit_started > quit_grace_ms) {
        state_.engine->terminate(1);
        close_window_now();
    }
}

void HostCore::close_window_now() {
    os_.kill_timer(quit_timer);
    os_.end_engine_turn();  // the engine has ended, by itself or by force
    os_.destroy_window();
}

}  // namespace orv::host
