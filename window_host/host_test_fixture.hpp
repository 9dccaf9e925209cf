// A host over the fake backend with its web view ready, the engine's page address known and the
// host configured, and the engine answering every request with {"ok":true}. No engine child runs,
// so nothing but the test queues workers or events.
#pragma once

#include <string>

#include "testing/fake_host_platform.hpp"
#include "window_host/host_core.hpp"

namespace orv::host::test {

inline const std::string token = "0123456789abcdef0123456789abcdef";
inline const std::string origin = "http://127.0.0.1:5000";
inline const std::string page_url = origin + "/t/" + token + "/";
inline const std::string host_token = "fedcba9876543210fedcba9876543210";
inline const std::string engine_line = R"(ENGINE {"pid":42,"url":")" + page_url + R"("})";
inline const std::string host_json = R"({"biometric_file":"/data/biometric.json","token":")" + host_token + R"("})";
inline const std::string host_line = "HOST " + host_json;
// The engine's file beside the sealed file that leads a browser to the page.
inline const std::string page_file = "file:///data/open.html";

struct ReadyHost {
    testing::FakeHostPlatform os;
    HostCore core{os};

    ReadyHost() {
        os.webview_request_ok = true;
        os.http = [](const platform::HttpRequest&) { return platform::HttpReply{{}, 200, R"({"ok":true})"}; };
        os.attach(core);
        core.start_up();
        core.on_webview_controller(true);
        core.on_posted({platform::PostedKind::engine_line, engine_line});
        core.configure_hello(host_json, page_url);
        os.run_workers();  // whatever the configuration starts on its own
        os.requests.clear();
        os.worker_apartments.clear();
        os.log.clear();
    }
};

}  // namespace orv::host::test
