// Stand-ins for the pieces whose SDK headers this build does not have (the WebView2 SDK and the
// Windows Hello interop): the web view reports that the window could not start one, so the page
// opens in the default browser, and Windows Hello reports that it cannot be checked.
#include "platform/win32/host_platform_win32.hpp"

namespace orv::platform {

// The request is taken and its outcome reported from the event loop, as a controller that could
// not be made: this build has no web view at all, so installing the runtime would change nothing
// and the window must not advise it.
bool Win32HostPlatform::create_webview(const std::optional<std::string>&) {
    return PostMessageW(window_, wm_webview_outcome, 0, 0) != FALSE;
}
void Win32HostPlatform::webview_navigate(const std::string&) {}
void Win32HostPlatform::webview_execute_script(const std::string&) {}
void Win32HostPlatform::webview_post_json(const std::string&) {}
void Win32HostPlatform::webview_fit_to_window() {}

VerifierAvailability Win32HostPlatform::verifier_availability() { return VerifierAvailability::error; }
Verification Win32HostPlatform::verify_user(const std::string&) { return {VerificationOutcome::failure, {}}; }

}  // namespace orv::platform
