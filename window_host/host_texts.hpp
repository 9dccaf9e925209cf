// The window host's own words, in one place.
#pragma once

namespace orv::host::texts {

inline constexpr const char* product_title = "Orvane Wallet";
inline constexpr const char* enrol_prompt = "Turn on Windows Hello for your wallet";

// Command line.
inline constexpr const char* version_line = "Orvane Wallet 0.0.1 (window host)\r\n";
inline constexpr const char* help_text =
    "Orvane Wallet 0.0.1 (window host)\r\n"
    "Usage: \"Orvane Wallet.exe\" [--version | --help]\r\n"
    "Without flags it starts orvane-wallet-engine.exe next to it (with the page and the signer beside it) "
    "and shows the wallet in a WebView2 window.\r\n";

// Window status.
inline constexpr const char* status_starting = "starting the engine";
inline constexpr const char* status_engine_missing =
    "orvane-wallet-engine.exe or orvane-signer.exe is missing next to this program. Run the installer again.";
inline constexpr const char* status_engine_stopped =
    "The engine stopped. Close this window and open Orvane Wallet again.";
inline constexpr const char* status_stopping = "Stopping";
// Both name WebView2: an ENGINE line that finds one of them opens the page in the browser instead.
inline constexpr const char* status_runtime_missing =
    "The WebView2 runtime is not installed. The dashboard opens in your browser; install the runtime from "
    "microsoft.com for the app window.";
inline constexpr const char* status_controller_failed =
    "The app window could not start WebView2. The dashboard opens in your browser.";

// Tray.
inline constexpr const char* tray_menu_line = "Orvane Wallet";
inline constexpr const char* tray_starting = "Orvane Wallet: starting";
inline constexpr const char* tray_stopping = "Orvane Wallet: stopping";
inline constexpr const char* tray_stopped = "Orvane Wallet: stopped";
inline constexpr const char* tray_set_up = "Orvane Wallet: set up";
inline constexpr const char* tray_home = "Orvane Wallet: {} ORV, node {}, block {}";
inline constexpr const char* tray_locked = "Orvane Wallet: locked, node {}, block {}";
inline constexpr const char* node_synced = "synced";
inline constexpr const char* menu_open = "Open Orvane Wallet";
inline constexpr const char* menu_lock = "Lock";
inline constexpr const char* menu_quit = "Quit Orvane Wallet";
inline constexpr const char* balloon_title = "Orvane Wallet keeps mining";
inline constexpr const char* balloon_text = "The window is in the tray. Right-click the icon to pause or quit.";

// Web view.
inline constexpr const char* pill_stopping_script = "document.getElementById('pill-text').textContent='stopping'";

// Page operations.
inline constexpr const char* op_not_started = "The wallet window could not start this request. Try again.";

// Error bodies the engine client makes itself.
inline constexpr const char* body_bad_engine_url = "{\"error\":\"bad engine url\"}";
inline constexpr const char* body_winhttp = "{\"error\":\"winhttp\"}";
inline constexpr const char* body_no_answer = "{\"error\":\"no answer from the engine\"}";

}  // namespace orv::host::texts
