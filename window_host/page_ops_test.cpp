// The page operations over the fake backend with the engine's answers scripted.
#include "window_host/page_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

#include "testing/fake_host_platform.hpp"
#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/sealed_file.hpp"
#include "window_host/page_messages.hpp"

namespace orv::host {
namespace {

using platform::HttpFailure;
using platform::HttpReply;
using platform::VerificationOutcome;
using platform::VerifierAvailability;
using testing::FakeHostPlatform;

// The fake's HTTP handler strips this prefix from each path to find the route the answers map is
// keyed by.
const std::string prefix = "/t/0123456789abcdef0123456789abcdef/";
const std::string ops_page_url = "http://127.0.0.1:5000" + prefix;
// Matches the biometric_file named in the HOST line below, so the ops look for the sealed file
// here.
const std::string sealed_path = "/data/biometric.json";
// Thirty-two lower-case hex digits, the only form op_confirm lets through to the engine.
const std::string nonce = "0123456789abcdef0123456789abcdef";
const std::string ok_outcome = R"({"ok":true,"code":"","message":""})";
// The method's kind as this build's host names it to the engine; its words are the verification
// tests' own.
const std::string ops_kind = texts::verifier_kind;

// The message is inserted without escaping, so it fits only texts with no quote or backslash.
std::string failed_outcome(const char* code, const std::string& message) {
    return std::string(R"({"ok":false,"code":")") + code + R"(","message":")" + message + "\"}";
}

// A host whose HOST line named the sealed file; verification passes and every engine route
// answers {"ok":true} unless a test says otherwise.
struct Ops {
    FakeHostPlatform os;
    HostCore core{os};
    // Keyed by "METHOD route"; a route with no entry gets 200 {"ok":true}.
    std::map<std::string, HttpReply> answers;  // by "METHOD route", the query left out

    // Without the HOST line the configured sealed path stays empty, which op_enrol answers with
    // "unavailable".
    explicit Ops(bool with_host_line = true) {
        if (with_host_line) {
            core.configure_hello(R"({"biometric_file":")" + sealed_path + R"(","token":"fedcba9876543210fedcba9876543210"})",
                                 ops_page_url);
            // configure_hello queues a status report; running it and clearing the requests leaves
            // calls() with only the operation's own requests.
            os.run_workers();  // the status report
            os.requests.clear();
        }
        os.availability = VerifierAvailability::available;
        os.verification = {VerificationOutcome::verified, ""};
        os.http = [this](const platform::HttpRequest& r) {
            std::string route = r.path.substr(prefix.size());
            // For "/t/<hex>/api/biometric/challenge?nonce=..." the route becomes
            // "api/biometric/challenge".
            route = route.substr(0, route.find('?'));
            auto it = answers.find(r.method + " " + route);
            return it != answers.end() ? it->second : HttpReply{HttpFailure::none, 200, R"({"ok":true})"};
        };
    }
    // Every request as "METHOD path-and-query body".
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        // A GET has an empty body, so its entry ends in a space, as the expected strings in
        // OpConfirm do.
        for (const auto& r : os.requests) out.push_back(r.method + " " + r.path.substr(prefix.size()) + " " + r.body);
        return out;
    }
    // A sealed file as enrol writes it, sealed for `user`.
    void seal_file(const std::string& secret, const std::string& user = "alice") {
        auto saved = os.user;
        // Sealing under another user, such as "bob", gives a box that the ops cannot open as the
        // default user; the tests expect "invalidated" for it.
        os.user = user;
        SealedFile f;
        f.product = "Orvane Wallet";
        // The second seal call writes the box; the first only checks that sealing works, and its
        // description is cleared below.
        ASSERT_TRUE(os.seal(secret, "Orvane Wallet biometric").has_value());
        f.box = *os.seal(secret, "Orvane Wallet biometric");
        os.files[sealed_path] = sealed_file_text(f);
        // Clearing the descriptions lets a test count only the seals its operation makes.
        os.descriptions.clear();
        // The user is restored so that only the box is tied to `user`.
        os.user = saved;
    }
};

HttpReply answer(std::uint32_t status, const std::string& body) { return {HttpFailure::none, status, body}; }

// "enrolled" is true only when the sealed path is a file; a folder there counts as not enrolled,
// and status never prompts or calls the engine.
TEST(OpStatus, ReportsAvailabilityAndWhetherASealedFileIsThere) {
    const std::string not_set_up = texts::hello_not_set_up;
    const struct {
        VerifierAvailability availability;
        platform::PathKind at_path;
        std::string text;
    } cases[] = {
        {VerifierAvailability::available, platform::PathKind::file,
         R"({"ok":true,"available":true,"kind":")" + ops_kind + R"(","message":"","enrolled":true})"},
        {VerifierAvailability::available, platform::PathKind::none,
         R"({"ok":true,"available":true,"kind":")" + ops_kind + R"(","message":"","enrolled":false})"},
        {VerifierAvailability::available, platform::PathKind::folder,
         R"({"ok":true,"available":true,"kind":")" + ops_kind + R"(","message":"","enrolled":false})"},
        {VerifierAvailability::not_configured_for_user, platform::PathKind::file,
         R"({"ok":true,"available":false,"kind":")" + ops_kind + R"(","message":")" + not_set_up + R"(","enrolled":true})"},
    };
    for (const auto& c : cases) {
        Ops ops;
        ops.os.availability = c.availability;
        if (c.at_path == platform::PathKind::file) ops.os.files[sealed_path] = "{}";
        if (c.at_path == platform::PathKind::folder) ops.os.folders.insert(sealed_path);
        EXPECT_EQ(op_status(ops.core), c.text);
        EXPECT_TRUE(ops.os.requests.empty());
        EXPECT_TRUE(ops.os.prompts.empty());
    }
    // Before the HOST line: the platform's availability, and nothing enrolled.
    Ops early(false);
    early.os.availability = VerifierAvailability::error;
#ifdef _WIN32
    EXPECT_EQ(op_status(early.core),
              R"({"ok":true,"available":false,"kind":"hello","message":"Windows Hello could not be checked on this PC.","enrolled":false})");
#else
    // Without the system bus (or polkit on it) there is no verification here at all.
    EXPECT_EQ(op_status(early.core),
              R"({"ok":true,"available":false,"kind":"system","message":"System authentication could not be reached on this computer.","enrolled":false,"absent":true})");
#endif
}

TEST(OpEnrol, TakesSealsWritesAndReportsTheEnginesPassword) {
    Ops ops;
    // created is in seconds: 7654321 ms / 1000 = 7654, the value in the file's head below.
    ops.os.now_ms = 7654321;
    ops.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true,"secret":"pa\"ss\\word"})");
    // The quote in the token must arrive escaped in the take request's body.
    EXPECT_EQ(op_enrol(ops.core, "tok\"en"), ok_outcome);
    EXPECT_EQ(ops.os.prompts, std::vector<std::string>{texts::enrol_prompt});
    EXPECT_EQ(ops.calls(), (std::vector<std::string>{R"(POST api/biometric/enrol/take {"token":"tok\"en"})",
                                                     R"(POST api/biometric/enrolled {"kind":")" + ops_kind + "\"}"}));
    EXPECT_EQ(ops.os.descriptions, std::vector<std::string>{"Orvane Wallet biometric"});
    const std::string text = ops.os.files.at(sealed_path);
    const std::string head = R"({"version":1,"kind":"hello","product":"Orvane Wallet","created":7654,"box":")";
    ASSERT_TRUE(text.starts_with(head)) << text;
    ASSERT_TRUE(text.ends_with("\"}"));
    std::string secret;
    // The box is the text between the known head and the closing "}, and unsealing it must give
    // back the engine's secret, its quote and backslash intact.
    ASSERT_TRUE(ops.os.unseal(text.substr(head.size(), text.size() - head.size() - 2), secret));
    EXPECT_EQ(secret, "pa\"ss\\word");
}

// Each step stops the enrolment: the calls show how far it got, prompted shows whether the dialog
// was shown, and sealed shows whether the seal was attempted.
TEST(OpEnrol, EachFailingStepEndsWithItsResult) {
    const std::string took = R"(POST api/biometric/enrol/take {"token":"tok"})";
    const struct Case {
        const char* what;
        std::function<void(Ops&)> setup;
        std::string token;
        std::string result;
        std::vector<std::string> calls;
        // The dialog comes before the take request, so every case that reaches the engine was
        // prompted.
        bool prompted;
        bool sealed;
    } cases[] = {
        {"no HOST line", nullptr, "tok", failed_outcome("unavailable", "The engine has not named the sealed file yet."), {},
         false, false},
        {"not set up", [](Ops& o) { o.os.availability = VerifierAvailability::not_configured_for_user; }, "tok",
         failed_outcome("unavailable", texts::hello_not_set_up),
         {}, false, false},
        {"dialog cancelled", [](Ops& o) { o.os.verification = {VerificationOutcome::canceled, ""}; }, "tok",
         failed_outcome("cancelled", texts::verify_cancelled), {}, true, false},
        {"no token", nullptr, "", failed_outcome("engine", "the engine did not hand over the password"), {}, true, false},
        {"take refused",
         [](Ops& o) {
             o.answers["POST api/biometric/enrol/take"] =
                 answer(400, R"j({"error":"refused: no enrolment is waiting (it may have timed out: start again)"})j");
         },
         "tok", failed_outcome("engine", "refused: no enrolment is waiting (it may have timed out: start again)"), {took}, true,
         false},
        {"take unanswered",
         [](Ops& o) { o.answers["POST api/biometric/enrol/take"] = {HttpFailure::exchange, 0, ""}; }, "tok",
         failed_outcome("engine", "no answer from the engine"), {took}, true, false},
        {"take not even sent", [](Ops& o) { o.answers["POST api/biometric/enrol/take"] = {HttpFailure::handle, 0, ""}; },
         "tok", failed_outcome("engine", "the engine did not hand over the password"), {took}, true, false},
        {"take without a secret", [](Ops& o) { o.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true})"); },
         "tok", failed_outcome("engine", "the engine did not hand over the password"), {took}, true, false},
        {"take with an empty secret",
         [](Ops& o) { o.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true,"secret":""})"); }, "tok",
         failed_outcome("engine", "the engine did not hand over the password"), {took}, true, false},
        {"sealing refused",
         [](Ops& o) {
             o.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true,"secret":"pw"})");
             o.os.seal_fails = true;
         },
         "tok", failed_outcome("seal", texts::seal_failed), {took}, true, true},
        {"write failed",
         [](Ops& o) {
             o.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true,"secret":"pw"})");
             o.os.write_fails = true;
         },
         "tok", failed_outcome("file", "The sealed file could not be written."), {took}, true, true},
        {"enrolled refused",
         [](Ops& o) {
             o.answers["POST api/biometric/enrol/take"] = answer(200, R"({"ok":true,"secret":"pw"})");
             o.answers["POST api/biometric/enrolled"] = answer(400, R"({"error":"refused: the sealed file was not written"})");
         },
         "tok", failed_outcome("engine", "the engine did not record the enrolment"),
         {took, R"(POST api/biometric/enrolled {"kind":")" + ops_kind + "\"}"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ops ops(std::string(c.what) != "no HOST line");
        // A file already in place must survive every failure before the new file is written.
        ops.os.files[sealed_path] = "the working file";
        if (c.setup) c.setup(ops);
        EXPECT_EQ(op_enrol(ops.core, c.token), c.result);
        EXPECT_EQ(ops.calls(), c.calls);
        EXPECT_EQ(ops.os.prompts.size(), c.prompted ? 1u : 0u);
        EXPECT_EQ(ops.os.descriptions.size(), c.sealed ? 1u : 0u);
        // Only a whole new file replaces the old one; a failure before that leaves it alone.
        if (std::string(c.what) != "enrolled refused") EXPECT_EQ(ops.os.files[sealed_path], "the working file");
        else EXPECT_NE(ops.os.files[sealed_path], "the working file");
    }
}

TEST(OpUnlock, OpensTheSealedFileAndPostsThePassword) {
    Ops ops;
    ops.seal_file("pa\"ss\\word");
    EXPECT_EQ(op_unlock(ops.core), ok_outcome);
    // The unlock prompt is shown once, and the password's quote and backslash are escaped in the
    // unlock body.
    EXPECT_EQ(ops.os.prompts, std::vector<std::string>{"Unlock your wallet"});
    EXPECT_EQ(ops.calls(), std::vector<std::string>{R"(POST api/unlock {"password":"pa\"ss\\word"})"});
}

TEST(OpUnlock, EachFailingStepEndsWithItsResult) {
    const std::string invalidated = texts::unlock_invalidated;
    const std::string unlocked = R"(POST api/unlock {"password":"pw"})";
    const struct Case {
        const char* what;
        std::function<void(Ops&)> setup;
        std::string result;
        std::vector<std::string> calls;
        bool prompted;
    } cases[] = {
        {"no file", [](Ops&) {}, failed_outcome("not_enrolled", texts::not_enrolled), {}, false},
        {"a folder", [](Ops& o) { o.os.folders.insert(sealed_path); },
         failed_outcome("not_enrolled", texts::not_enrolled), {}, false},
        {"not set up",
         [](Ops& o) {
             o.seal_file("pw");
             o.os.verification = {VerificationOutcome::not_configured_for_user, ""};
         },
         failed_outcome("not_set_up", texts::verify_not_set_up),
         {}, true},
        {"sealed by another user", [](Ops& o) { o.seal_file("pw", "bob"); }, failed_outcome("invalidated", invalidated), {}, true},
        {"damaged", [](Ops& o) { o.os.files[sealed_path] = R"({"version":1,"box":"not base64!"})"; },
         failed_outcome("invalidated", invalidated), {}, true},
        {"empty", [](Ops& o) { o.os.files[sealed_path] = ""; }, failed_outcome("invalidated", invalidated), {}, true},
        {"engine refused",
         [](Ops& o) {
             o.seal_file("pw");
             o.answers["POST api/unlock"] = answer(400, R"({"error":"refused: wrong password"})");
         },
         failed_outcome("engine", "refused: wrong password"), {unlocked}, true},
        {"engine silent",
         [](Ops& o) {
             o.seal_file("pw");
             // An engine refusal with no "error" field gives the op's own fallback text.
             o.answers["POST api/unlock"] = answer(400, "");
         },
         failed_outcome("engine", "the engine did not unlock"), {unlocked}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ops ops;
        c.setup(ops);
        const auto before = ops.os.files;
        EXPECT_EQ(op_unlock(ops.core), c.result);
        EXPECT_EQ(ops.calls(), c.calls);
        EXPECT_EQ(ops.os.prompts.size(), c.prompted ? 1u : 0u);
        // Unlocking never changes the files, whatever step fails.
        EXPECT_EQ(ops.os.files, before);
    }
}

TEST(OpConfirm, OnlyAnEngineNonceIsEverSent) {
    // Wrong length, upper-case or non-hex digits, and query or path characters are all turned down
    // before any request or prompt.
    for (const std::string& bad : {std::string("abc"), std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                   std::string(32, 'g'), nonce.substr(0, 30) + "&x", nonce.substr(0, 31) + "/",
                                   nonce.substr(0, 31) + " "}) {
        Ops ops;
        EXPECT_EQ(op_confirm(ops.core, bad), failed_outcome("bad_nonce", "That is not a valid challenge.")) << bad;
        EXPECT_TRUE(ops.os.requests.empty());
        EXPECT_TRUE(ops.os.prompts.empty());
    }
    Ops ops;
    // An empty nonce gets its own message, different from a malformed one.
    EXPECT_EQ(op_confirm(ops.core, ""), failed_outcome("bad_nonce", "No challenge."));
    EXPECT_TRUE(ops.os.requests.empty());
}

TEST(OpConfirm, EachStepInOrder) {
    // The GET's empty body leaves a trailing space in the recorded call.
    const std::string asked = "GET api/biometric/challenge?nonce=" + nonce + " ";
    const std::string confirmed = R"(POST api/biometric/confirm {"nonce":")" + nonce + "\"}";
    const std::string damaged = texts::confirm_invalidated;
    const std::string reason = R"({"ok":true,"purpose":"send","reason":"Send 0.2 ORV to 0x7099…79C8"})";
    const struct Case {
        const char* what;
        std::function<void(Ops&)> setup;
        std::string result;
        std::vector<std::string> calls;
        std::vector<std::string> prompts;
    } cases[] = {
        {"no sealed file", [&](Ops& o) { o.answers["GET api/biometric/challenge"] = answer(200, reason); }, ok_outcome,
         {asked, confirmed}, {"Send 0.2 ORV to 0x7099…79C8"}},
        {"a sealed file that opens",
         [&](Ops& o) {
             o.seal_file("pw");
             o.answers["GET api/biometric/challenge"] = answer(200, reason);
         },
         ok_outcome, {asked, confirmed}, {"Send 0.2 ORV to 0x7099…79C8"}},
        {"no reason", [](Ops&) {}, ok_outcome, {asked, confirmed}, {""}},
        {"a long reason",
         [](Ops& o) {
             o.answers["GET api/biometric/challenge"] = answer(200, R"({"ok":true,"reason":")" + std::string(100, 'r') + "\"}");
         },
         ok_outcome, {asked, confirmed}, {std::string(80, 'r')}},
        {"unknown challenge",
         [](Ops& o) {
             // A refused challenge stops before any dialog.
             o.answers["GET api/biometric/challenge"] = answer(400, R"({"error":"refused: unknown or used challenge"})");
         },
         failed_outcome("engine", "refused: unknown or used challenge"), {asked}, {}},
        {"challenge not sent", [](Ops& o) { o.answers["GET api/biometric/challenge"] = {HttpFailure::handle, 0, ""}; },
         failed_outcome("engine", "the engine does not know this challenge"), {asked}, {}},
        {"dialog cancelled", [](Ops& o) { o.os.verification = {VerificationOutcome::canceled, ""}; },
         failed_outcome("cancelled", texts::verify_cancelled), {asked}, {""}},
        {"sealed by another user", [](Ops& o) { o.seal_file("pw", "bob"); }, failed_outcome("invalidated", damaged), {asked}, {""}},
        {"a damaged file", [](Ops& o) { o.os.files[sealed_path] = "{\"box\":\"\"}"; }, failed_outcome("invalidated", damaged),
         {asked}, {""}},
        {"confirmation refused",
         [](Ops& o) {
             o.answers["POST api/biometric/confirm"] =
                 answer(400, R"({"error":"refused: the Windows Hello request timed out; try again"})");
         },
         failed_outcome("engine", "refused: the Windows Hello request timed out; try again"), {asked, confirmed}, {""}},
        {"confirmation silent", [](Ops& o) { o.answers["POST api/biometric/confirm"] = answer(200, R"({"ok":false})"); },
         failed_outcome("engine", "the engine refused the confirmation"), {asked, confirmed}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ops ops;
        c.setup(ops);
        const auto before = ops.os.files;
        EXPECT_EQ(op_confirm(ops.core, nonce), c.result);
        EXPECT_EQ(ops.calls(), c.calls);
        EXPECT_EQ(ops.os.prompts, c.prompts);
        // Confirming only reads the sealed file; the files stay as they were.
        EXPECT_EQ(ops.os.files, before);
    }
}

// Export in the window: the user picks the place, the host writes the file, and only then does the
// page hear that it was saved (with the path); the engine hears nothing of it.
TEST(OpSave, WritesWhereTheUserChoseAndOnlyThenSaysSo) {
    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> choice;
        bool write_fails;
        // Empty when the operation stops before any dialog is shown.
        std::string offered;  // the name the dialog offers; empty: no dialog
        std::string result;
    } cases[] = {
        {"orvane-unsigned-7.json", "{\"a\":1}", "/home/u/env.json", false, "orvane-unsigned-7.json",
         R"({"ok":true,"code":"","message":"/home/u/env.json"})"},
        {"../../.bashrc", "x", "/home/u/x.json", false, "orvane-wallet.json",
         R"({"ok":true,"code":"","message":"/home/u/x.json"})"},
        {"a/b.json", "x", std::nullopt, false, "orvane-wallet.json", failed_outcome("cancelled", "Nothing was saved.")},
        {"e.json", "x", "/ro/e.json", true, "e.json",
         failed_outcome("file", "The file could not be written there. Choose another place.")},
        {"e.json", "", "/home/u/e.json", false, "", failed_outcome("bad_file", "There is nothing to save.")},
    };
    for (const auto& c : cases) {
        Ops o;
        o.os.save_choice = c.choice;
        o.os.write_fails = c.write_fails;
        EXPECT_EQ(op_save(o.core, c.name, c.content), c.result) << c.name;
        // The fake logs the offered name, so this shows both whether the dialog was shown and
        // which name it offered.
        EXPECT_EQ(o.os.logged("save dialog: " + c.offered), !c.offered.empty()) << c.name;
        bool written = c.choice && !c.write_fails && !c.content.empty();
        // With no choice the lookup uses an empty path, which must not be present.
        EXPECT_EQ(o.os.files.contains(c.choice.value_or("")), written) << c.name;
        if (written) {
            EXPECT_EQ(o.os.files[*c.choice], c.content);
        }
    }
    // Through the page's message channel: the fields arrive unescaped, and nothing is reported.
    Ops o;
    o.os.save_choice = "/home/u/env.json";
    std::string reply;
    // Going through run_page_op shows the content's JSON escapes are decoded before writing and
    // that save is answered without any report to the engine.
    run_page_op(o.core, read_page_message(R"({"id":4,"op":"save","name":"n.json","content":"{\n  \"to\": \"0x1\"\n}"})"),
                [&](std::string r) { reply = std::move(r); });
    EXPECT_EQ(reply, R"({"id":4,"ok":true,"code":"","message":"/home/u/env.json"})");
    EXPECT_EQ(o.os.files["/home/u/env.json"], "{\n  \"to\": \"0x1\"\n}");
    EXPECT_TRUE(o.os.requests.empty());
}

}  // namespace
}  // namespace orv::host
