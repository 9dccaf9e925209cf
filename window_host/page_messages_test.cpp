/*
 * Checks the page message channel end to end: ids are read strictly, every operation except
 * "status" is reported to the engine before its reply reaches the page, each message waits on a
 * worker of its own, and a worker that cannot start is answered at once. PageHost records reports
 * and replies in one list, so order is part of what is checked. The fake platform's workers and
 * event queue only move when a test calls run_workers and deliver, so each test decides when the
 * worker runs and when its reply is handed to the page.
 */
#include "window_host/page_messages.hpp"

#include <gtest/gtest.h>

#include "window_host/host_test_fixture.hpp"
#include "window_host/json_flat.hpp"

namespace orv::host {
namespace {

using namespace test;

// Only requests to this path are recorded as reports; any other engine route gets a plain
// {"ok":true} and is left out of the events.
const std::string report_path = "/t/" + token + "/api/biometric/report";

// The page host with every report and reply written down in the order they happen.
struct PageHost : ReadyHost {
    // Holds "report <body>" and "reply <json>" entries in the order they happened.
    std::vector<std::string> events;
    PageHost() {
        os.http = [this](const platform::HttpRequest& r) {
            if (r.path != report_path) return platform::HttpReply{{}, 200, R"({"ok":true})"};
            // A reply already queued when the report arrives means the page was answered first, so
            // a marker is recorded that makes the ordering tests fail.
            if (os.queued_events() != 0) events.push_back("the reply came first");
            events.push_back("report " + r.body);
            return platform::HttpReply{{}, 200, R"({"ok":true})"};
        };
    }
    // A message straight from the engine's page, its worker run, its reply handed to the page.
    void message(const std::string& text) {
        // The message arrives as if posted by the page at this URL; it is only queued here,
        // nothing runs yet.
        core.on_web_message(page_url + "?host=windows", text);
        // Running the queued worker is where the operation and its report to the engine happen.
        os.run_workers();
        // Hands the queued reply to the core, which is what writes the "post json: " log lines
        // read below.
        os.deliver(core);
        // substr(11) drops the 11-character "post json: " prefix, leaving the reply text itself.
        for (const auto& entry : os.log)
            if (entry.starts_with("post json: ")) events.push_back("reply " + entry.substr(11));
        // Clearing the log keeps a later message from recording this message's replies a second
        // time.
        os.log.clear();
    }
    // The pointers point into os.requests and stay valid only while no request is added.
    std::vector<const platform::HttpRequest*> reports() const {
        std::vector<const platform::HttpRequest*> out;
        for (const auto& r : os.requests)
            if (r.path == report_path) out.push_back(&r);
        return out;
    }
};

TEST(PageMessage, IdsAreNumbersOfAtMostEighteenDigits) {
    struct Case {
        std::string text;
        std::string id;
    } cases[] = {
        {R"({"id":7,"op":"status"})", "7"},
        {R"({"id":"7","op":"status"})", "7"},
        {R"({"id":-12})", "-12"},
        {R"({"id":0})", "0"},
        {R"({"id":123456789012345678})", "123456789012345678"},
        {R"({"id":-123456789012345678})", "-123456789012345678"},
        {R"({"id":1234567890123456789})", ""},
        {R"({"id":"-"})", ""},
        {R"({"id":"--1"})", ""},
        {R"({"id":1.5})", ""},
        {R"({"id":1e3})", ""},
        {R"({"id":"0x10"})", ""},
        {R"({"id":true})", ""},
        {R"({"id":null})", ""},
        {R"({"id":"7,\"ok\":true"})", ""},
        {R"({"id":"7}"})", ""},
        {R"({"id":" 7"})", ""},
        {R"({"id":"+7"})", ""},
        {R"({"id":"007"})", ""},
        {R"({"id":"-01"})", ""},
        {R"({"id":"00"})", ""},
        {R"({"id":"10"})", "10"},
        {R"({"id":"-0"})", "-0"},
        {R"({"op":"status"})", ""},
        {"not json", ""},
    };
    // Each case prints its input text on failure, so a rejected id is easy to trace back.
    for (const auto& c : cases) EXPECT_EQ(read_page_message(c.text).id, c.id) << c.text;
    auto m = read_page_message(R"({"op":"confirm","nonce":"n\u0041","token":"t1","extra":1})");
    EXPECT_EQ(m.op, "confirm");
    EXPECT_EQ(m.nonce, "nA");
    EXPECT_EQ(m.token, "t1");
}

TEST(PageMessage, RoundTripReportsToTheEngineBeforeThePageIsAnswered) {
    PageHost h;
    // Op names are case-sensitive, so "Status" is unknown; the string id "7" comes back as the
    // number 7.
    h.message(R"({"id":"7","op":"Status"})");
    EXPECT_EQ(h.events, (std::vector<std::string>{
                            R"(report {"op":"Status","ok":false,"code":"bad_op","message":"unknown op Status"})",
                            R"(reply {"id":7,"ok":false,"code":"bad_op","message":"unknown op Status"})",
                        }));
    auto reports = h.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->method, "POST");
    // Each report carries the host token header and a JSON content type, each header ending in
    // CRLF.
    EXPECT_EQ(reports[0]->headers, "X-Orvane-Host: " + host_token + "\r\nContent-Type: application/json\r\n");
}

TEST(PageMessage, UnknownOpsAndBadIds) {
    struct Case {
        std::string text;
        std::string report;
        std::string reply;
    } cases[] = {
        {"not json", R"({"op":"","ok":false,"code":"bad_op","message":"unknown op "})",
         R"({"id":0,"ok":false,"code":"bad_op","message":"unknown op "})"},
        {R"({"id":"1,\"ok\":true","op":"x"})", R"({"op":"x","ok":false,"code":"bad_op","message":"unknown op x"})",
         R"({"id":0,"ok":false,"code":"bad_op","message":"unknown op x"})"},
        {R"({"id":-3,"op":"a\"b\\c"})", R"({"op":"a\"b\\c","ok":false,"code":"bad_op","message":"unknown op a\"b\\c"})",
         R"({"id":-3,"ok":false,"code":"bad_op","message":"unknown op a\"b\\c"})"},
        {R"({"id":99999999999999999999,"op":"STATUS"})",
         R"({"op":"STATUS","ok":false,"code":"bad_op","message":"unknown op STATUS"})",
         R"({"id":0,"ok":false,"code":"bad_op","message":"unknown op STATUS"})"},
    };
    // A rejected id is answered as 0: the embedded ',"ok":true' and the 20-digit id both end up as
    // "id":0, while the quote and backslash in the op stay escaped in the report and in the reply.
    for (const auto& c : cases) {
        PageHost h;
        h.message(c.text);
        EXPECT_EQ(h.events, (std::vector<std::string>{"report " + c.report, "reply " + c.reply})) << c.text;
    }
}

TEST(PageMessage, StatusIsAnsweredButNotReported) {
    PageHost h;
    // With no id at all, the reply starts with "id":0.
    h.message(R"({"op":"status"})");
    EXPECT_TRUE(h.reports().empty());
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_TRUE(h.events[0].starts_with(R"(reply {"id":0,)")) << h.events[0];
}

// Whatever the operation answers, the engine hears the same outcome the page gets.
TEST(PageMessage, OperationsAreReportedWithTheirOwnOutcome) {
    // The expected report is rebuilt from the reply, so the test holds whatever result each
    // operation gives without the fake's setup.
    for (std::string op : {"enrol", "unlock", "confirm"}) {
        PageHost h;
        h.message(R"({"id":12,"op":")" + op + R"(","nonce":"","token":""})");
        ASSERT_EQ(h.events.size(), 2u) << op;
        ASSERT_TRUE(h.events[0].starts_with("report ")) << op;
        std::string report = h.events[0].substr(7), reply = h.events[1].substr(6);
        ASSERT_TRUE(reply.starts_with(R"({"id":12,"ok":)")) << reply;
        // With a reply of {"id":12,"ok":false,...}, removing the 9-character {"id":12, leaves
        // "ok":false,..., and adding "{" back turns it into a plain result object.
        std::string result = "{" + reply.substr(std::string(R"({"id":12,)").size());
        std::string ok = json_string_field(result, "ok") == "true" ? "true" : "false";
        EXPECT_EQ(report, R"({"op":")" + op + R"(","ok":)" + ok + R"(,"code":")" +
                              json_escape(json_string_field(result, "code")) + R"(","message":")" +
                              json_escape(json_string_field(result, "message")) + R"("})");
    }
}

TEST(PageMessage, MessagesRunEachOnAWorkerOfItsOwn) {
    PageHost h;
    h.core.on_web_message(page_url, R"({"id":1,"op":"x"})");
    h.core.on_web_message(page_url, R"({"id":2,"op":"y"})");
    // Two messages give two queued workers, with no engine request and no reply until the workers
    // are run.
    EXPECT_EQ(h.os.queued_workers(), 2u);
    EXPECT_TRUE(h.os.requests.empty());  // nothing runs on the user-interface thread
    EXPECT_EQ(h.os.queued_events(), 0u);
}

TEST(PageMessage, AWorkerThatCannotStartIsAnsweredAtOnce) {
    PageHost h;
    h.os.workers_fail = true;
    std::vector<std::string> replies;
    // When the worker cannot start, the reply reaches the callback before dispatch_page_message
    // returns, and the engine is never asked.
    dispatch_page_message(h.core, R"({"id":5,"op":"unlock"})", [&](std::string r) { replies.push_back(r); });
    EXPECT_EQ(replies, std::vector<std::string>{R"({"id":5,"ok":false,"code":"failed","message":"The wallet window )"
                                                R"(could not start this request. Try again."})"});
    EXPECT_TRUE(h.os.requests.empty());
}

TEST(PageMessage, ResultObjects) {
    EXPECT_EQ(op_result_json(true, "", ""), R"({"ok":true,"code":"","message":""})");
    // Quotes and the newline in the message are escaped.
    EXPECT_EQ(op_result_json(false, "failed", "Windows Hello failed: \"x\"\n"),
              R"({"ok":false,"code":"failed","message":"Windows Hello failed: \"x\"\n"})");
}

}  // namespace
}  // namespace orv::host
