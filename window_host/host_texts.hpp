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
// Website requests waiting, named after the product and before the rest of the tray text.
inline constexpr const char* tray_prefix = "Orvane Wallet: ";
inline constexpr const char* tray_waiting_one = "1 website request waiting; ";
inline constexpr const char* tray_waiting_many = "{} website requests waiting; ";
inline constexpr const char* menu_open = "Open Orvane Wallet";
inline constexpr const char* menu_lock = "Lock";
inline constexpr const char* menu_quit = "Quit Orvane Wallet";
inline constexpr const char* balloon_title = "Orvane Wallet keeps mining";
inline constexpr const char* balloon_text = "The window is in the tray. Right-click the icon to pause or quit.";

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
inline constexpr const char* unlock_prompt = "Unlock your wallet";
inline constexpr const char* sealed_description_suffix = " biometric";
inline constexpr const char* hello_not_set_up =
    "Windows Hello is not set up on this PC. Set it up in Settings > Accounts > Sign-in options.";
inline constexpr const char* hello_disabled = "Windows Hello is disabled by policy on this PC.";
inline constexpr const char* available_no_sensor = "Windows Hello has no fingerprint or face sensor on this PC.";
inline constexpr const char* available_busy = "The Windows Hello sensor is busy.";
inline constexpr const char* available_other = "Windows Hello is not available on this PC.";
inline constexpr const char* available_unknown = "Windows Hello could not be checked on this PC.";
inline constexpr const char* verify_no_sensor = "Windows Hello has no sensor on this PC.";
inline constexpr const char* verify_busy = "The Windows Hello sensor is busy; try again.";
inline constexpr const char* verify_locked = "Windows Hello is locked after too many tries. Use the password.";
inline constexpr const char* verify_cancelled = "Windows Hello was cancelled.";
inline constexpr const char* verify_other = "Windows Hello did not succeed.";
inline constexpr const char* verify_platform_error = "Windows Hello failed: ";
inline constexpr const char* verify_failed = "Windows Hello failed.";

// The page operations' own failures.
inline constexpr const char* no_sealed_path = "The engine has not named the sealed file yet.";
inline constexpr const char* take_failed = "the engine did not hand over the password";
inline constexpr const char* enrolled_failed = "the engine did not record the enrolment";
inline constexpr const char* unlock_failed = "the engine did not unlock";
inline constexpr const char* challenge_failed = "the engine does not know this challenge";
inline constexpr const char* confirm_failed = "the engine refused the confirmation";
inline constexpr const char* seal_failed = "DPAPI could not seal the secret.";
inline constexpr const char* file_failed = "The sealed file could not be written.";
inline constexpr const char* not_enrolled = "Windows Hello is not turned on for this wallet.";
inline constexpr const char* unlock_invalidated =
    "Windows Hello no longer opens this wallet: the sealed password could not be read. Use the password, then "
    "turn Windows Hello on again in Settings.";
inline constexpr const char* confirm_invalidated =
    "The sealed file could not be read. Turn Windows Hello on again in Settings.";
inline constexpr const char* no_challenge = "No challenge.";
inline constexpr const char* bad_challenge = "That is not a valid challenge.";

// Error bodies the engine client makes itself.
inline constexpr const char* body_bad_engine_url = "{\"error\":\"bad engine url\"}";
inline constexpr const char* body_winhttp = "{\"error\":\"winhttp\"}";
inline constexpr const char* body_no_answer = "{\"error\":\"no answer from the engine\"}";

}  // namespace orv::host::texts
