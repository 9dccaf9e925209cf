/*
 * Runs http_get against a local ReleaseServer: a plain body, one without a Content-Length,
 * redirects, error statuses, a body that is not UTF-8, bodies on both sides of the 10 MiB limit, a
 * redirect loop, a redirect to a file URL, an ftp URL and a stalled answer. get turns each result
 * into one string that can be compared.
 */
#include "engine/update/update_http.hpp"

#include <gtest/gtest.h>

#include "testing/release_server.hpp"

namespace orv::engine {
namespace {

using testing::ReleaseFile;
using testing::ReleaseServer;

// The "ok: " prefix keeps a successful body apart from an error text, e.g. "ok: hello".
std::string get(const std::string& url, std::chrono::milliseconds deadline = release_text_deadline) {
    auto r = http_get(url, deadline);
    return r ? "ok: " + *r : format_error(r.error());
}

TEST(HttpGet, AnswersTheBodyOrTheUrlWithTheReason) {
    ReleaseServer server;
    const std::string u = server.url();
    server.put("/a", "hello");
    ReleaseFile unsized;
    unsized.body = "no length";
    unsized.with_length = false;
    server.put("/unsized", unsized);
    ReleaseFile moved;
    moved.redirect_to = "/a";
    server.put("/moved", moved);
    ReleaseFile loop;
    loop.redirect_to = "/loop";
    server.put("/loop", loop);
    ReleaseFile broken;
    broken.status = 500;
    broken.body = "oops";
    server.put("/broken", broken);
    // A body with a byte that does not form valid UTF-8.
    server.put("/latin1", "caf\xe9");
    // These two bodies sit exactly at the limit and one byte over it.
    server.put("/max", std::string(max_release_text, 'x'));
    server.put("/huge", std::string(max_release_text + 1, 'x'));
    ReleaseFile to_file;
    to_file.redirect_to = "file:///etc/hostname";
    server.put("/to-file", to_file);

    EXPECT_EQ(get(u + "/a"), "ok: hello");
    EXPECT_EQ(get(u + "/unsized"), "ok: no length");
    EXPECT_EQ(get(u + "/moved"), "ok: hello");
    EXPECT_EQ(get(u + "/missing"), u + "/missing: The requested URL returned error: 404");
    EXPECT_EQ(get(u + "/broken"), u + "/broken: The requested URL returned error: 500");
    EXPECT_EQ(get(u + "/latin1"), u + "/latin1: the answer is not UTF-8");
    EXPECT_EQ(get(u + "/huge"), u + "/huge: the answer is larger than 10 MiB");
    // The expected size is 4 more than the limit because of the "ok: " prefix.
    EXPECT_EQ(get(u + "/max").size(), 4 + max_release_text);
    const std::string looped = get(u + "/loop");
    EXPECT_TRUE(looped.starts_with(u + "/loop: Maximum (5) redirects followed")) << looped;
    EXPECT_EQ(server.count("/loop"), 6u);  // the first request and five redirects
    const std::string file = get(u + "/to-file");
    // The redirect is refused by the protocol list, so only a failure carrying the URL is checked.
    EXPECT_TRUE(file.starts_with(u + "/to-file: ")) << file;
    EXPECT_FALSE(file.starts_with(u + "/to-file: ok")) << file;
    // The ftp scheme is outside the allowed protocols, and the error still starts with the URL.
    const std::string ftp = get("ftp://127.0.0.1:1/x");
    EXPECT_TRUE(ftp.starts_with("ftp://127.0.0.1:1/x: ")) << ftp;
}

TEST(HttpGet, AStalledAnswerEndsAtTheDeadline) {
    ReleaseServer server;
    ReleaseFile stalled;
    stalled.body = "half of it";
    stalled.stall_after = 4;
    server.put("/stall", stalled);
    // The 300 ms deadline covers the whole transfer, so a partly sent body still ends with
    // libcurl's timeout text.
    const std::string got = get(server.url() + "/stall", std::chrono::milliseconds(300));
    EXPECT_TRUE(got.starts_with(server.url() + "/stall: Operation timed out")) << got;
}

}  // namespace
}  // namespace orv::engine
