// Every call the host makes to the engine: one plain HTTP/1.1 request to its page port on
// 127.0.0.1, always carrying the host token. Failures never throw; they come back as ok false
// with a body of the client's own making.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/host_platform.hpp"

namespace orv::host {

struct EngineResponse {
    bool ok = false;           // status 200 and the body's "ok" is not exactly false
    std::uint32_t status = 0;  // 0 when none was read
    std::string body;
};

struct EngineUrl {
    std::string host;
    std::uint16_t port = 80;
    std::string path;  // with its query
};

// Splits http://host[:port]/path?query; none for anything else, a host over 63 characters or a
// path over 1023.
std::optional<EngineUrl> split_engine_url(std::string_view url);

// `base_url` ends with a slash and `path` has none at its start; they are joined as they are.
EngineResponse engine_request(platform::HostPlatform& os, const std::string& base_url, const std::string& host_token,
                              const std::string& method, const std::string& path, const std::string& body);

}  // namespace orv::host
