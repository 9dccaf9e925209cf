// The update code's HTTP client: small GETs of release texts held in memory, and streamed GETs of
// packages into a file. http and https only, at most 5 redirects, nothing else added.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orv::engine {

namespace http_text {
inline constexpr std::string_view too_large = "the answer is larger than 10 MiB";
inline constexpr std::string_view not_utf8 = "the answer is not UTF-8";
inline constexpr std::string_view no_client = "the HTTP client could not be started";
}  // namespace http_text

// The largest release text (manifest, sums list, signature) read.
inline constexpr std::size_t max_release_text = std::size_t{10} << 20;
inline constexpr std::chrono::milliseconds release_text_deadline{30'000};
inline constexpr std::chrono::milliseconds package_deadline{600'000};
inline constexpr std::size_t download_block = 65'536;

// One GET of a release text. A transport error, a timeout, a status of 400 or more, a body over
// 10 MiB or a body that is not UTF-8 fails with "{url}: {reason}".
Result<std::string> http_get(const std::string& url, std::chrono::milliseconds deadline = release_text_deadline);

// Where a streamed GET puts its body. `begin` is called once before the first block (also for an
// empty body) with the answer's status and its Content-Length when it gave one; `block` with
// each block of at most 64 KiB. An error from either ends the transfer and is returned unchanged.
struct StreamSink {
    std::function<Status(long status, std::optional<std::uint64_t> content_length)> begin;
    std::function<Status(std::span<const char> block)> block;
};

// One streamed GET, with "Range: bytes={range_from}-" when a start is given. Transport errors,
// timeouts and statuses of 400 or more fail with "{url}: {reason}"; `status` receives the answer's
// status whenever one came, so that callers can tell a 416 apart.
Status http_stream(const std::string& url, std::optional<std::uint64_t> range_from, std::chrono::milliseconds deadline,
                   StreamSink& sink, long& status);

}  // namespace orv::engine
