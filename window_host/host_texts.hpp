// The window host's own words, in one place. The words that name the system's own parts (the
// program's file, its web view, its user verification) come in two families: the Windows build
// speaks of Windows Hello, WebView2 and .exe files, every other build of what it really uses.
#pragma once

namespace orv::host::texts {

inline constexpr const char* product_title = "Orvane Wallet";

// Command line: "{product} {version} (window host)", the usage line and what a start does, each
// ended as this system's consoles end lines.
inline constexpr const char* version_tail = " (window host)";
#ifdef _WIN32
inline constexpr const char* line_end = "\r\n";
inline constexpr const char* help_usage = "Usage: \"Orvane Wallet.exe\" [--version | --help]";
inline constexpr const char* help_about =
    "Without flags it starts orvane-wallet-engine.exe next to it (with the page and the signer beside it) "
    "and shows the wallet in a WebView2 window.";
#else
inline constexpr const char* line_end = "\n";
inline constexpr const char* help_usage = "Usage: \"Orvane Wallet\" [--version | --help]";
inline constexpr const char* help_about =
    "Without flags it starts orvane-wallet-engine next to it (with the page and the signer beside it) "
    "and shows the wallet in a window, or in the browser where there is no display.";
#endif

// Window status.
inline constexpr const char* status_starting = "starting the engine";
#ifdef _WIN32
inline constexpr const char* status_engine_missing =
    "orvane-wallet-engine.exe or orvane-signer.exe is missing next to this program. Run the installer again.";
#else
inline constexpr const char* status_engine_missing =
    "orvane-wallet-engine or orvane-signer is missing next to this program. Install Orvane Wallet again.";
#endif
inline constexpr const char* status_engine_stopped =
    "The engine stopped. Close this window and open Orvane Wallet again.";
inline constexpr const char* status_stopping = "Stopping";
// Both name WebView2: an ENGINE line that finds one of them opens the page in the browser instead.
inline constexpr const char* status_runtime_missing =
    "The WebView2 runtime is not installed. The dashboard opens in your browser; install the runtime from "
    "microsoft.com for the app window.";
inline constexpr const char* status_controller_failed =
    "The app window could not start WebView2. The dashboard opens in your browser.";

// Shown by the system while the wallet holds the session's end.
inline constexpr const char* session_end_reason = "Orvane Wallet is saving its data before it closes.";

// Tray.
inline constexpr const char* tray_menu_line = "Orvane Wallet";
inline constexpr const char* tray_starting = "Orvane Wallet: starting";
inline constexpr const char* tray_stopping = "Orvane Wallet: stopping";
inline constexpr const char* tray_stopped = "Orvane Wallet: stopped";
inline constexpr const char* tray_set_up = "Orvane Wallet: set up";
inline constexpr const char* tray_home = "Orvane Wallet: {} ORV, node {}, block {}";
inline constexpr const char* tray_locked = "Orvane Wallet: locked, node {}, block {}";
inline constexpr const char* node_synced = "synced";
// Website requests waiting, named after the product and before the rest of the tray text.
inline constexpr const char* tray_prefix = "Orvane Wallet: ";
inline constexpr const char* tray_waiting_one = "1 website request waiting; ";
inline constexpr const char* tray_waiting_many = "{} website requests waiting; ";
inline constexpr const char* menu_open = "Open Orvane Wallet";
inline constexpr const char* menu_lock = "Lock";
inline constexpr const char* menu_quit = "Quit Orvane Wallet";
// Said once, when the window is first closed into the tray.
inline constexpr const char* balloon_title = "Orvane Wallet is still running";
#ifdef _WIN32
inline constexpr const char* balloon_text = "The window is in the tray. Right-click the icon to open, lock or quit the wallet.";
#else
inline constexpr const char* balloon_text = "The window is in the tray. The icon's menu opens, locks or quits the wallet.";
#endif

// Web view.
inline constexpr const char* pill_stopping_script = "document.getElementById('pill-text').textContent='stopping'";
// Around a JSON string: shows that text in front of the whole page, as an alert.
inline constexpr const char* front_text_script_head =
    "(()=>{let d=document.getElementById('host-status');if(!d){d=document.createElement('div');"
    "d.id='host-status';d.setAttribute('role','alert');document.body.append(d);}d.textContent=";
inline constexpr const char* front_text_script_tail = ";})()";

// Page operations.
inline constexpr const char* op_not_started = "The wallet window could not start this request. Try again.";
inline constexpr const char* save_default_name = "orvane-wallet.json";
inline constexpr const char* save_nothing = "There is nothing to save.";
inline constexpr const char* save_cancelled = "Nothing was saved.";
inline constexpr const char* save_failed = "The file could not be written there. Choose another place.";

// User verification and the sealed file. Checking availability and verifying say some things
// differently ("no fingerprint or face sensor" / "no sensor", "busy." / "busy; try again.").
// `verifier_kind` names the method to the engine, which names it to the page.
inline constexpr const char* unlock_prompt = "Unlock your wallet";
inline constexpr const char* sealed_description_suffix = " biometric";
#ifdef _WIN32
inline constexpr const char* verifier_kind = "hello";
inline constexpr const char* enrol_prompt = "Turn on Windows Hello for your wallet";
inline constexpr const char* hello_not_set_up =
    "Windows Hello is not set up on this PC. Set it up in Settings > Accounts > Sign-in options.";
inline constexpr const char* hello_disabled = "Windows Hello is disabled by policy on this PC.";
inline constexpr const char* available_no_sensor = "Windows Hello has no fingerprint or face sensor on this PC.";
inline constexpr const char* available_busy = "The Windows Hello sensor is busy.";
inline constexpr const char* available_other = "Windows Hello is not available on this PC.";
inline constexpr const char* available_unknown = "Windows Hello could not be checked on this PC.";
inline constexpr const char* verify_no_sensor = "Windows Hello has no sensor on this PC.";
inline constexpr const char* verify_not_set_up = hello_not_set_up;
inline constexpr const char* verify_busy = "The Windows Hello sensor is busy; try again.";
inline constexpr const char* verify_locked = "Windows Hello is locked after too many tries. Use the password.";
inline constexpr const char* verify_cancelled = "Windows Hello was cancelled.";
inline constexpr const char* verify_other = "Windows Hello did not succeed.";
inline constexpr const char* verify_platform_error = "Windows Hello failed: ";
inline constexpr const char* verify_failed = "Windows Hello failed.";
inline constexpr const char* seal_failed = "DPAPI could not seal the secret.";
inline constexpr const char* not_enrolled = "Windows Hello is not turned on for this wallet.";
inline constexpr const char* unlock_invalidated =
    "Windows Hello no longer opens this wallet: the sealed password could not be read. Use the password, then "
    "turn Windows Hello on again in Settings.";
inline constexpr const char* confirm_invalidated =
    "The sealed file could not be read. Turn Windows Hello on again in Settings.";
#else
// The system's own authentication through polkit: its agent asks for the user's password (or
// whatever the system's sign-in asks). Without polkit, or without a system bus to reach it, there
// is none, and the page shows none.
inline constexpr const char* verifier_kind = "system";
inline constexpr const char* enrol_prompt = "Turn on system authentication for your wallet";
inline constexpr const char* hello_not_set_up =
    "System authentication is not set up for Orvane Wallet on this computer: its polkit action is not installed.";
inline constexpr const char* hello_disabled = "System authentication is disabled by policy on this computer.";
inline constexpr const char* available_no_sensor = "This computer has no system authentication (polkit).";
inline constexpr const char* available_busy = "System authentication is busy.";
inline constexpr const char* available_other = "System authentication is not available on this computer.";
inline constexpr const char* available_unknown = "System authentication could not be reached on this computer.";
inline constexpr const char* verify_no_sensor = "This computer has no system authentication (polkit).";
inline constexpr const char* verify_not_set_up =
    "No authentication agent runs in this desktop session to ask for your password.";
inline constexpr const char* verify_busy = "System authentication is busy; try again.";
inline constexpr const char* verify_locked = "System authentication is locked after too many tries. Use the password.";
inline constexpr const char* verify_cancelled = "System authentication was cancelled.";
inline constexpr const char* verify_other = "System authentication did not succeed.";
inline constexpr const char* verify_platform_error = "System authentication failed: ";
inline constexpr const char* verify_failed = "System authentication failed.";
inline constexpr const char* seal_failed = "The keyring could not seal the secret.";
inline constexpr const char* not_enrolled = "System authentication is not turned on for this wallet.";
inline constexpr const char* unlock_invalidated =
    "System authentication no longer opens this wallet: the sealed password could not be read. Use the password, "
    "then turn system authentication on again in Settings.";
inline constexpr const char* confirm_invalidated =
    "The sealed file could not be read. Turn system authentication on again in Settings.";
#endif

// The page operations' own failures.
inline constexpr const char* no_sealed_path = "The engine has not named the sealed file yet.";
inline constexpr const char* take_failed = "the engine did not hand over the password";
inline constexpr const char* enrolled_failed = "the engine did not record the enrolment";
inline constexpr const char* unlock_failed = "the engine did not unlock";
inline constexpr const char* challenge_failed = "the engine does not know this challenge";
inline constexpr const char* confirm_failed = "the engine refused the confirmation";
inline constexpr const char* file_failed = "The sealed file could not be written.";
inline constexpr const char* no_challenge = "No challenge.";
inline constexpr const char* bad_challenge = "That is not a valid challenge.";

// Error bodies the engine client makes itself.
inline constexpr const char* body_bad_engine_url = "{\"error\":\"bad engine url\"}";
inline constexpr const char* body_winhttp = "{\"error\":\"winhttp\"}";
inline constexpr const char* body_no_answer = "{\"error\":\"no answer from the engine\"}";

}  // namespace orv::host::texts
