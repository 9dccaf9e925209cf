/*
 * Tests drive the page port's handler and its JSON API router with in-memory HttpRequest values,
 * and read back status, content type, body and headers. Each test builds its own Page, so no state
 * carries from one test to the next. Page gives a temporary ui folder and a SharedState holding
 * the host token. Most cases go through handle_page_request or PageHandler::handle. The header
 * tests also feed raw request text to RequestReader, to see the answers given before the handler
 * runs.
 */
#include "engine/http/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/u256.hpp"
#include "engine/bridge/request_queue.hpp"

#include "engine/http/api_fields.hpp"
#include "engine/http/page_files.hpp"
#include "engine/state.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Thirty-two characters, so the prefix is "/t/0123456789abcdef0123456789abcdef/". The tests derive
// near misses from it: the same text in upper case, the last character changed from f to e, and
// the token without its closing slash.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
// Stored as the state's host_token; a host-only route passes only when the request's x-orvane-host
// header matches it whole.
constexpr std::string_view kHostToken = "fedcba9876543210fedcba9876543210";

// A shared state with a ui folder holding a few files, and the page handler's prefix.
struct Page {
    TempDir dir;
    // The page token's prefix; Page::api prepends it, so its rest is the path after the token.
    std::string prefix = page_prefix(kToken);
    std::unique_ptr<SharedState> shared;

    Page() {
        // The sub folder serves both a nested file and a directory path that must not be served.
        fs::create_directories(dir / "ui" / "sub");
        testing::write_file(dir / "ui" / "index.html", "<p>wallet</p>");
        // The cases below expect "app.JS" as octet-stream but the dotless file "js" as JavaScript,
        // so the type lookup is case-sensitive.
        testing::write_file(dir / "ui" / "app.JS", "x");
        testing::write_file(dir / "ui" / "js", "y");
        // A regular file inside the folder whose name holds "..", which the cases still expect to
        // be refused.
        testing::write_file(dir / "ui" / "a..b", "z");
        testing::write_file(dir / "ui" / "sub" / "style.css", "body{}");
        // Lies outside the ui folder; it is the target of the traversal case and of the link that
        // leads out.
        testing::write_file(dir / "secret.txt", "outside");
#ifndef _WIN32
        // (Windows' links need a privilege, and the C++ library makes none there.)
        fs::create_symlink(dir / "secret.txt", dir / "ui" / "out");
        // One link leads out of the folder and one stays inside it, so the cases can expect a 404
        // for the first and the file for the second.
        fs::create_symlink(dir / "ui" / "sub" / "style.css", dir / "ui" / "in.css");
#endif
        // Data and ui sit side by side under the temporary folder.
        EngineState state = initial_engine_state(dir / "data", default_settings());
        state.ui_dir = dir / "ui";
        state.host_token = std::string(kHostToken);
        // Held by unique_ptr so a handler test can wrap the same object in a shared_ptr that does
        // not own it.
        shared = std::make_unique<SharedState>(std::move(state));
    }

    HttpResponse ask(const std::string& method, const std::string& path, const std::string& body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The path is passed as given, query included; the router cuts it at the first '?' itself.
        return handle_page_request(prefix, *shared, HttpRequest{method, path, std::move(headers), body});
    }
    HttpResponse api(const std::string& method, const std::string& rest, const std::string& body = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
        return ask(method, prefix + rest, body, std::move(headers));
    }
};

// The compact form of the router's error answers, for comparing whole bodies.
std::string error_body(std::string_view text) { return json::write_compact(json::Value{{"error", text}}); }

TEST(PageServer, OutsideThePrefixIsNoToken) {
    Page page;
    const std::string upper = "/t/" + std::string("0123456789ABCDEF0123456789ABCDEF") + "/";
    // The bare prefix without its slash fails because the prefix ends in "/". The upper-case token
    // and the token one character off fail the exact comparison.
    for (const std::string& path : std::vector<std::string>{"/", "/t/", "/t/" + std::string(kToken), upper, upper + "api/state",
                                   "/t/0123456789abcdef0123456789abcdee/", "/index.html"}) {
        // No headers are sent, so none of these counts as a browser's navigation and each gets the
        // JSON refusal.
        const HttpResponse r = page.ask("GET", path);
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, R"({"error":"no token"})") << path;
        EXPECT_EQ(r.content_type, "application/json");
    }
}

// A browser that opens an address of the port as its page without this start's token (the bare
// address a person types, an earlier start's page) is told so in words; everything else without
// the token, scripts' requests, frames and the API above all, keeps the JSON error.
TEST(PageServer, ABrowsersNavigationWithoutTheTokenIsToldInWords) {
    Page page;
    const std::string other = "/t/0123456789abcdef0123456789abcdee/";
    const std::string upper = "/t/0123456789ABCDEF0123456789ABCDEF/";
    using HeadLines = std::vector<std::pair<std::string, std::string>>;
    const HeadLines opened = {{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}};
    struct Case {
        std::string method;
        std::string path;
        HeadLines headers;
        bool words;
    };
    // The header values are compared without regard to case, so "NAVIGATE" and "Document" still
    // count. When a header repeats, only its first value is read: "empty" then "document" is no
    // navigation. Only a GET can get the page in words, so POST and HEAD with the same headers
    // keep the JSON error.
    const Case cases[] = {
        // A person's navigations: the bare address, any path without this start's token.
        {"GET", "/", opened, true},
        {"GET", "/index.html", opened, true},
        {"GET", "/t/", opened, true},
        {"GET", "/t//", opened, true},
        {"GET", "/t/" + std::string(kToken), opened, true},
        {"GET", "/?host=windows", opened, true},
        {"GET", other, opened, true},
        {"GET", other + "api/state", opened, true},
        {"GET", upper, opened, true},
        {"GET", other, {{"sec-fetch-mode", "NAVIGATE"}, {"sec-fetch-dest", "Document"}}, true},
        {"GET", "/", {{"accept", "text/html"}, {"sec-fetch-dest", "document"}, {"sec-fetch-mode", "navigate"}}, true},
        // Anything else: a fetch, a frame, a navigation's other methods, a head that says less.
        {"GET", "/", {{"sec-fetch-mode", "navigate"}}, false},
        {"GET", "/", {{"sec-fetch-dest", "document"}}, false},
        {"GET", "/", {{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "iframe"}}, false},
        {"GET", "/", {{"sec-fetch-mode", "cors"}, {"sec-fetch-dest", "document"}}, false},
        {"GET", "/", {{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "empty"}, {"sec-fetch-dest", "document"}}, false},
        {"GET", other + "api/state", {{"sec-fetch-mode", "cors"}, {"sec-fetch-dest", "empty"}}, false},
        {"GET", other, {{"accept", "Text/HTML,application/xhtml+xml,*/*;q=0.8"}}, false},
        {"GET", other, {}, false},
        {"POST", "/", opened, false},
        {"HEAD", other, opened, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + json::Value(c.headers).dump());
        const HttpResponse r = page.ask(c.method, c.path, {}, c.headers);
        EXPECT_EQ(r.status, 403);
        if (c.words) {
            EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
            EXPECT_NE(r.body.find("<p>This is not this start's address of Orvane Wallet, perhaps an earlier start's. Open the "
                                  "address the run command printed after \"page:\".</p>"),
                      std::string::npos);
            // The page in words must not give away this start's token.
            EXPECT_EQ(r.body.find(kToken), std::string::npos);
        } else {
            EXPECT_EQ(r.content_type, "application/json");
            EXPECT_EQ(r.body, R"({"error":"no token"})");
        }
    }
    // This start's own page is served whatever the browser sends.
    EXPECT_EQ(page.api("GET", "", {}, opened).body, "<p>wallet</p>");
}

TEST(PageServer, FilesAndTheirContentTypes) {
    Page page;
    struct Case {
        std::string rest;
        int status;
        std::string type;
        std::string body;
    };
    // The query is cut before the file lookup, so the "/../" in "index.html?x=/../" never reaches
    // it. "api" lacks its slash, so it goes to the files and not the router.
    std::vector<Case> cases = {
        {"", 200, "text/html; charset=utf-8", "<p>wallet</p>"},
        {"/", 200, "text/html; charset=utf-8", "<p>wallet</p>"},
        {"?x=1", 200, "text/html; charset=utf-8", "<p>wallet</p>"},
        {"index.html?x=/../", 200, "text/html; charset=utf-8", "<p>wallet</p>"},
        {"sub/style.css", 200, "text/css; charset=utf-8", "body{}"},
        {"app.JS", 200, "application/octet-stream", "x"},
        {"js", 200, "text/javascript; charset=utf-8", "y"},
        {"//", 404, "", ""},
        {"api", 404, "", ""},
        {"a..b", 404, "", ""},
        {"../secret.txt", 404, "", ""},
        {"sub/../index.html", 404, "", ""},
        {"sub", 404, "", ""},
        {"sub\\style.css", 404, "", ""},
        {std::string("index.html\0x", 12), 404, "", ""},
        {"missing.js", 404, "", ""},
    };
#ifndef _WIN32
    cases.push_back({"in.css", 200, "text/css; charset=utf-8", "body{}"});  // a link that stays inside
    cases.push_back({"out", 404, "", ""});                                  // a link out of the folder
#endif
    for (const Case& c : cases) {
        const HttpResponse r = page.api("GET", c.rest);
        EXPECT_EQ(r.status, c.status) << c.rest;
        if (c.status == 200) {
            EXPECT_EQ(r.content_type, c.type) << c.rest;
            EXPECT_EQ(r.body, c.body) << c.rest;
        } else {
            EXPECT_EQ(r.body, R"({"error":"not found"})") << c.rest;
        }
    }
    // A file path is served whatever the method; only paths under api/ are matched by method.
    EXPECT_EQ(page.api("POST", "index.html").body, "<p>wallet</p>");  // any method gets the file
}

// No other site may frame the page or learn its address (and token) from a referrer.
TEST(PageServer, FilesCarryTheSecurityHeaders) {
    Page page;
    // The empty rest serves index.html; the other two cover a nested file and a script.
    for (const std::string rest : {"", "sub/style.css", "js"}) {
        const HttpResponse r = page.api("GET", rest);
        std::map<std::string, std::string> got(r.headers.begin(), r.headers.end());
        EXPECT_NE(got["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos) << rest;
        EXPECT_NE(got["Content-Security-Policy"].find("default-src 'self'"), std::string::npos) << rest;
        EXPECT_EQ(got["X-Frame-Options"], "DENY") << rest;
        EXPECT_EQ(got["Referrer-Policy"], "no-referrer") << rest;
    }
}

// Every answer of the page port says the same: API answers and their errors, refusals, and the
// answers the server makes before the handler.
TEST(PageServer, EveryAnswerOfThePortCarriesTheSecurityHeaders) {
    Page page;
    // The no-op deleter leaves the state to Page's unique_ptr. Port 4242 is the one the Host
    // headers below name.
    const PageHandler handler(page.prefix, std::string(32, 'e'), std::shared_ptr<SharedState>(page.shared.get(), [](SharedState*) {}),
                              4242);
    // Exactly three headers must be present. page.api calls handle_page_request directly, so no
    // page key is added, and early answers carry only the page headers.
    auto has_headers = [](const HttpResponse& r) {
        std::map<std::string, std::string> got(r.headers.begin(), r.headers.end());
        return got["Content-Security-Policy"].find("frame-ancestors 'none'") != std::string::npos &&
               got["X-Frame-Options"] == "DENY" && got["Referrer-Policy"] == "no-referrer" && r.headers.size() == 3;
    };
    struct Case {
        std::string what;
        HttpResponse answer;
        std::uint16_t status;
    };
    // The reader must stop at Answer before any handler call, and its early answer is the case.
    auto early = [&](std::string_view head) {
        RequestReader reader(handler);
        EXPECT_EQ(reader.feed(head), RequestReader::Step::Answer) << head;
        return reader.early_answer();
    };
    // A POST without the token is refused from its request line. A GET waits for its head. The
    // earlier start's page with a foreign Host gets 403, not 421: screen_head checks the token
    // before the host. The test expects a declared length of 2000000 to be refused with 400 before
    // any body is read.
    const Case cases[] = {
        {"a file", page.api("GET", "index.html"), 200},
        {"an API answer", page.api("GET", "api/settings"), 200},
        {"an API error", page.api("POST", "api/unlock", "{"), 400},
        {"a file not found", page.api("GET", "missing.js"), 404},
        {"outside the token, from the handler", page.ask("GET", "/t/other/api/state"), 403},
        {"outside the token, from the request line", early("POST /nothing HTTP/1.1\r\n"), 403},
        {"outside the token, from the head", early("GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n"), 403},
        {"the bare address opened, from the head", early("GET / HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n"
                                                          "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n"), 403},
        {"an earlier start's page, from the head", early("GET /t/other/ HTTP/1.1\r\nHost: evil.example:4242\r\n"
                                                         "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n"), 403},
        {"another host", early("GET " + page.prefix + " HTTP/1.1\r\nHost: evil.example:4242\r\n\r\n"), 421},
        {"a body too large", early("POST " + page.prefix + "api/unlock HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n"
                                   "Content-Length: 2000000\r\n\r\n"), 400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.answer.status, c.status) << c.what;
        EXPECT_TRUE(has_headers(c.answer)) << c.what;
    }
    // A request to the port by its own name goes on to the handler.
    RequestReader reader(handler);
    // A Host of localhost on the right port passes both screens, and the request goes on to the
    // handler.
    EXPECT_EQ(reader.feed("GET " + page.prefix + " HTTP/1.1\r\nHost: localhost:4242\r\n\r\n"), RequestReader::Step::Ready);
}

// The page trusts an answer only when it names the engine that served the page; the key goes with
// every API answer behind the token, errors included, and with nothing a stranger can ask for.
TEST(PageServer, ApiAnswersBehindTheTokenCarryThePageKey) {
    Page page;
    const std::string key(32, 'e');
    // This state has no ui folder, so the bare prefix answers 404, unkeyed because it is not under
    // api/.
    PageHandler handler(page.prefix, key,
                        std::make_shared<SharedState>(initial_engine_state(page.dir / "data2", default_settings())), 4242);
    struct Case {
        std::string method;
        std::string path;
        int status;
        bool keyed;
    };
    // A path under api/ behind the token is keyed even when it fails: an unknown route and an
    // empty transaction hash both give 400 with the key. "api" without its slash, and every path
    // without this start's token, are not keyed.
    const std::vector<Case> cases = {
        {"GET", page.prefix + "api/state", 200, true},
        {"GET", page.prefix + "api/state?x=1", 200, true},
        {"POST", page.prefix + "api/activity", 200, true},
        {"POST", page.prefix + "api/nothing", 400, true},
        {"GET", page.prefix + "api/tx/", 400, true},
        {"GET", page.prefix, 404, false},
        {"GET", page.prefix + "api", 404, false},
        {"GET", "/t/" + std::string(32, '0') + "/api/state", 403, false},
        {"GET", "/api/state", 403, false},
    };
    for (const Case& c : cases) {
        const HttpResponse r = handler.handle(HttpRequest{c.method, c.path, {}, {}});
        EXPECT_EQ(r.status, c.status) << c.path;
        std::vector<std::string> keys;
        for (const auto& [name, value] : r.headers)
            if (name == page_key_header) keys.push_back(value);
        // Exactly one key header is expected on keyed answers, and none on the rest.
        EXPECT_EQ(keys, c.keyed ? std::vector<std::string>{key} : std::vector<std::string>{}) << c.method << " " << c.path;
    }
}

TEST(PageServer, NoUiFolderServesNothing) {
    TempDir dir;
    SharedState shared(initial_engine_state(dir.path(), default_settings()));
    // The state's ui_dir was never set, so serve_page_file gets no folder and answers 404.
    const HttpResponse r = handle_page_request(page_prefix(kToken), shared, HttpRequest{"GET", page_prefix(kToken), {}, {}});
    EXPECT_EQ(r.status, 404);
}

TEST(Router, FrameErrors) {
    Page page;
    struct Case {
        std::string method;
        std::string rest;
        std::string body;
        std::string error;
    };
    // An unmatched method or path keeps the router's first value, "not in this build". "get" and
    // "api/Lock" fail the exact comparison. "api/tx" lacks the slash that marks tracking. A body
    // of one space is not empty, so it is parsed and fails before the lock. An array body has no
    // fields, so "to" is missing. The id must be a non-negative JSON integer: 3.0, -1 and "3" all
    // fail. Any origin field, even a number, sends the request to the refusal by origin. Host-only
    // routes are refused before their bodies are read.
    const std::vector<Case> cases = {
        {"PUT", "api/state", "", "not in this build"},
        {"HEAD", "api/state", "", "not in this build"},
        {"get", "api/state", "", "not in this build"},
        {"POST", "api/state", "", "not in this build"},
        {"GET", "api/lock", "", "not in this build"},
        {"GET", "api/tx", "", "not in this build"},
        {"POST", "api/lock/", "", "not in this build"},
        {"POST", "api/Lock", "", "not in this build"},
        {"POST", "api/activity", " ", "EOF while parsing a value at line 1 column 1"},
        {"POST", "api/send/quote", "[]", "missing to"},
        {"POST", "api/send/quote", R"({"to":"0x1"})", "missing amount"},
        {"POST", "api/send/quote", R"({"to":5,"amount":"1"})", "missing to"},
        {"POST", "api/send", "{}", "missing quote_id"},
        {"POST", "api/import", R"({"data":"x"})", "missing mode"},
        {"POST", "api/import", R"({"mode":"phrase"})", "missing data"},
        {"POST", "api/bridge/decide", R"({"id":3.0,"yes":true})", "missing id"},
        {"POST", "api/bridge/decide", R"({"id":-1})", "missing id"},
        {"POST", "api/bridge/decide", R"({"id":"3"})", "missing id"},
        {"POST", "api/bridge/decide", R"({"id":3,"origin":5})", "missing origin"},
        {"POST", "api/bridge/decide", R"({"origin":"https://a.example","yes":true})",
         "by origin a site's connect is only refused"},
        {"POST", "api/envelope/import", "{}", "missing signed"},
        {"POST", "api/envelope/import", R"({"signed":"{"})", "EOF while parsing an object at line 1 column 1"},
        {"POST", "api/authority/quote", "{}", "missing action"},
        {"POST", "api/receipts/verify", R"({"pool_key":"k"})", "missing lines"},
        {"POST", "api/envelope/export", "{}", "missing quote_id"},
        {"POST", "api/biometric/enrol/begin", "{}", "missing password"},
        {"GET", "api/biometric/challenge?nonce=ab", "", "refused: the host's token is needed"},
        {"POST", "api/biometric/status", "{}", "refused: the host's token is needed"},
        {"POST", "api/biometric/report", "{}", "refused: the host's token is needed"},
        {"POST", "api/biometric/confirm", "{}", "refused: the host's token is needed"},
        {"POST", "api/biometric/enrolled", "{}", "refused: the host's token is needed"},
        {"POST", "api/biometric/enrol/take", "{}", "refused: the host's token is needed"},
    };
    for (const Case& c : cases) {
        // Every frame error is a 400 with the compact error body.
        const HttpResponse r = page.api(c.method, c.rest, c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.rest;
        EXPECT_EQ(r.body, error_body(c.error)) << c.method << " " << c.rest << " " << c.body;
    }
}

TEST(Router, AnswersOfTheRoutesThisBuildHas) {
    Page page;
    const HttpResponse activity = page.api("POST", "api/activity");
    EXPECT_EQ(activity.status, 200);
    EXPECT_EQ(activity.body, R"({"ok":true})");
    const HttpResponse settings = page.api("GET", "api/settings?x=1");
    EXPECT_EQ(settings.status, 200);
    // The query after "api/settings" is cut before routing.
    EXPECT_EQ(settings.body, json::write_compact(encode_settings_json(default_settings())));
}

TEST(Router, EveryActionThatGetsTheLockMarksActivityAndReadsDoNot) {
    Page page;
    const Instant before = mono_now();
    auto reset = [&] {
        // Sets the activity stamp an hour before the start of the test, so any stamp during a case
        // is at or after `before`.
        auto s = page.shared->lock();
        (*s)->last_activity = before - std::chrono::hours(1);
    };
    struct Case {
        std::string method, rest, body;
        bool marks;
    };
    // Any request that is not a GET stamps activity once the lock is taken, even with no route. A
    // body that fails to parse is refused before the lock. GET api/state takes only the read lock
    // and never stamps. GET api/tx/ is a GET, so note_activity skips it.
    const std::vector<Case> cases = {
        {"PUT", "api/nothing", "", true},
        {"POST", "api/lock", "{}", true},
        {"POST", "api/activity", "not json", false},  // refused before the lock
        {"GET", "api/state", "", false},              // the page's poll keeps nobody's wallet open
        {"GET", "api/tx/0x00", "", false},
    };
    for (const Case& c : cases) {
        reset();
        page.api(c.method, c.rest, c.body);
        auto s = page.shared->lock();
        if (c.marks)
            EXPECT_GE((*s)->last_activity, before) << c.method << " " << c.rest;
        else
            EXPECT_LT((*s)->last_activity, before) << c.method << " " << c.rest;
    }
}

// api/state answers the bytes built at the last change; any change, and any website request
// that comes or goes under the queue's own lock, gives a new document at once.
TEST(Router, TheStateDocumentIsBuiltOncePerChangeAndNeverStale) {
    Page page;
    const std::string first = page.api("GET", "api/state").body;
    EXPECT_EQ(page.api("GET", "api/state").body, first);
    // The second read is served from the cached bytes; the cache holds the same text.
    EXPECT_EQ(page.shared->document().bytes, first);

    // The write goes through the mutable lock. Balance is not among the other values the document
    // is compared on, so the rebuild that follows comes from the state's generation.
    if (auto state = page.shared->lock()) {
        (*state)->balance_known = true;
        (*state)->balance = from_u64(7);
    }
    const std::string changed = page.api("GET", "api/state").body;
    EXPECT_NE(changed, first);
    EXPECT_NE(changed.find(R"("balance_wei":"7")"), std::string::npos) << changed;

    std::shared_ptr<RequestQueue> queue;
    if (auto state = page.shared->lock_to_read()) queue = (*state)->request_queue;
    // A short answer wait lets ask_user return on its own, without an answer from the test.
    queue->answer_wait = std::chrono::milliseconds(300);
    std::thread asker([&] { (void)ask_user(*queue, "https://example.test", AskConnect{}); });
    while (pending_requests(*queue).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The pending ids are part of the cache comparison, so the new request shows at once without
    // any change of generation.
    const std::string asked = page.api("GET", "api/state").body;
    EXPECT_NE(asked.find("example.test"), std::string::npos);
    asker.join();  // the wait ran out: the request is gone
    // Once the request is gone, the pending list differs from the cached one, so the document is
    // rebuilt to the same bytes as before the request.
    EXPECT_EQ(page.api("GET", "api/state").body, changed);
}

TEST(Router, HostRoutesPassWithTheHostTokenOnly) {
    Page page;
    const auto with = [&](std::string token) {
        // The header name is lower case, as find_host_header reads it.
        return page.api("POST", "api/biometric/status", "{}", {{"x-orvane-host", std::move(token)}}).body;
    };
    EXPECT_EQ(with(std::string(kHostToken)), R"({"ok":true})");  // reaches its route
    // A token one character longer or shorter is refused: the whole text must match.
    EXPECT_EQ(with(std::string(kHostToken) + "0"), error_body("refused: the host's token is needed"));
    EXPECT_EQ(with(std::string(kHostToken).substr(1)), error_body("refused: the host's token is needed"));
    EXPECT_EQ(with(""), error_body("refused: the host's token is needed"));
    {
        auto s = page.shared->lock();
        (*s)->host_token.clear();
    }
    // The test expects an empty header to be refused even once the stored host token is empty.
    EXPECT_EQ(with(""), error_body("refused: the host's token is needed"));
}

TEST(Router, AnInconsistentStateRefusesTheApiAndHidesTheFiles) {
    Page page;
    // An inconsistent state makes both lock kinds fail. The API answers "engine lock", and the
    // page files answer 404 because page_answer cannot read the ui folder.
    page.shared->mark_inconsistent("a test");
    EXPECT_EQ(page.api("GET", "api/state").body, error_body("refused: engine lock"));
    EXPECT_EQ(page.api("POST", "api/activity").body, error_body("refused: engine lock"));
    EXPECT_EQ(page.api("GET", "").status, 404);
    EXPECT_EQ(page.api("GET", "x").body, R"({"error":"not found"})");
}

TEST(Router, AnythingUnexpectedIsAnsweredAndTheEngineGoesOn) {
    Page page;
    const HttpRequest request{"POST", page.prefix + "api/x", {}, "{}"};
    // The route throws from inside the frame, while the state lock is held.
    auto thrown = run_api_frame(*page.shared, request, [](EngineState&, const json::Value&) -> RouteResult {
        throw std::runtime_error("a route broke");
    });
    ASSERT_FALSE(thrown);
    // The exception's text becomes the error, unchanged.
    EXPECT_EQ(format_error(thrown.error()), "a route broke");
    EXPECT_FALSE(page.shared->inconsistent());
    // The guard returns inside the lock's scope, so the lock is released and the next request gets
    // it.
    EXPECT_EQ(page.api("POST", "api/activity").body, R"({"ok":true})");  // the lock was released
}

TEST(ApiFields, Readers) {
    // "e" is an empty string, "n" a number, and "f" the text "true", not a boolean.
    const json::Value body = {{"s", "text"}, {"e", ""}, {"n", 5}, {"t", true}, {"f", "true"}};
    EXPECT_EQ(*required_text_field(body, "s"), "text");
    // An empty string still counts as present; only a missing field or one that is not a string
    // reports "missing".
    EXPECT_EQ(*required_text_field(body, "e"), "");
    EXPECT_EQ(format_error(required_text_field(body, "n").error()), "missing n");
    EXPECT_EQ(format_error(required_text_field(json::Value::array(), "s").error()), "missing s");
    EXPECT_EQ(optional_string_field(body, "s"), "text");
    // A field that is not a string reads as empty text.
    EXPECT_EQ(optional_string_field(body, "n"), "");
    EXPECT_TRUE(flag_field(body, "t"));
    // Only a JSON true sets a flag; the text "true" does not.
    EXPECT_FALSE(flag_field(body, "f"));
    EXPECT_FALSE(flag_field(body, "none"));
    EXPECT_EQ(parse_quantity_opt("0x10"), from_u64(16));
    EXPECT_EQ(parse_quantity_opt("0xzz"), std::nullopt);
    EXPECT_EQ(parse_quantity_opt(""), std::nullopt);
    const HttpRequest r{"GET", "/", {{"x-other", "a"}, {"x-orvane-host", "first"}, {"x-orvane-host", "second"}}, {}};
    // With the header given twice, the first value is the one read.
    EXPECT_EQ(find_host_header(r), "first");
    EXPECT_EQ(find_host_header(HttpRequest{}), std::nullopt);
}

TEST(ApiFields, SecretTextsCompareWhole) {
    EXPECT_TRUE(same_secret_text("abc", "abc"));
    EXPECT_TRUE(same_secret_text("", ""));
    EXPECT_FALSE(same_secret_text("abc", "abd"));
    // Lengths must match, and an embedded NUL counts as a character.
    EXPECT_FALSE(same_secret_text("abc", std::string_view("abc\0", 4)));
    EXPECT_FALSE(same_secret_text("abc", "ab"));
}

}  // namespace
}  // namespace orv::engine
