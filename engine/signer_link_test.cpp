/*
 * Checks signer_call against the real signer and against scripted signers written by
 * testing::write_script_signer. Each scripted answer is a line in which {id} stands for the
 * request's id and {prev} for an earlier one, while EXIT and HANG make the script stop or stall.
 * The tests cover request lines, id numbering, how answers map to results or refusals, stale and
 * foreign answers, timeouts, a stopped child, a failed start, and the status cache.
 */
#include "engine/signer_link.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/data/data_files.hpp"
#include "engine/state.hpp"
#include "testing/engine_process.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;

// Splits at newlines; a last line without a newline is kept, and a final newline adds no empty
// entry.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::string text = testing::read_file(p);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Starts a scripted signer that gives the listed answers, one per call, in order.
SignerLink scripted(const TempDir& dir, const std::vector<std::string>& answers) {
    auto s = testing::write_script_signer(dir.path(), answers);
    auto link = start_signer(s.program, false);
    EXPECT_TRUE(link.has_value());
    return std::move(*link);
}

// Runs with the light key derivation flag set; ids go 1 and 2 for open and status, and the refused
// unlock takes 3.
TEST(SignerLink, RealSignerOpensThenReportsStatusWithIdsFromOne) {
    TempDir dir;
    auto link = start_signer(testing::signer_program(), true);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->next_id(), 1u);
    auto opened = signer_call(*link, "open", json::Value{{"path", (dir / "vault.json").string()}});
    ASSERT_TRUE(opened) << format_error(opened.error());
    auto status = signer_call(*link, "status", json::Value::object());
    ASSERT_TRUE(status) << format_error(status.error());
    EXPECT_EQ((*status)["has_vault"], false);
    EXPECT_EQ((*status)["unlocked"], false);
    EXPECT_EQ(link->next_id(), 3u);
    auto wrong = signer_call(*link, "unlock", json::Value{{"password", "nope"}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::Refused);
    EXPECT_EQ(link->next_id(), 4u);  // a failed call uses its id up too
    EXPECT_TRUE(link->pid().has_value());
}

// The log shows keys sorted, the caller's own id and op replaced, and array or string params sent
// as an empty object.
TEST(SignerLink, RequestLinesHaveSortedKeysAndTheLinksOwnIdAndOp) {
    TempDir dir;
    auto s = testing::write_script_signer(dir.path());
    auto link = start_signer(s.program, false);
    ASSERT_TRUE(link);
    ASSERT_TRUE(signer_call(*link, "unlock", json::Value{{"password", "pw"}}));
    ASSERT_TRUE(signer_call(*link, "confirm_words", json::Value{{"checks", json::Value::array()}}));
    ASSERT_TRUE(signer_call(*link, "status", json::Value::array({1, 2})));
    ASSERT_TRUE(signer_call(*link, "status", "text"));
    ASSERT_TRUE(signer_call(*link, "lock", json::Value{{"id", 99}, {"op", "remove"}}));
    EXPECT_EQ(lines_of(s.requests_log), (std::vector<std::string>{
                                            R"({"id":1,"op":"unlock","password":"pw"})",
                                            R"({"checks":[],"id":2,"op":"confirm_words"})",
                                            R"({"id":3,"op":"status"})",
                                            R"({"id":4,"op":"status"})",
                                            R"({"id":5,"op":"lock"})",
                                        }));
}

// Covers a result, a missing result giving null, a non-boolean ok, empty and non-string errors, a
// trailing CR, two objects on one line, and a 20000-character result.
TEST(SignerLink, AnswersBecomeResultsOrRefusals) {
    struct Case {
        std::string answer;
        std::string expect;  // the result's compact text, or "error: " and the display text
    };
    const std::vector<Case> cases = {
        {R"({"id":{id},"ok":true,"result":{"a":1}})", R"({"a":1})"},
        {R"({"id":{id},"ok":true})", "null"},
        {R"({"id":{id},"ok":"true","result":1})", "error: refused: signer error"},
        {R"({"id":{id},"ok":false,"error":""})", "error: refused: "},
        {R"({"id":{id},"ok":false,"error":5})", "error: refused: signer error"},
        {R"({"id":{id},"ok":false,"error":"refused: wrong password"})", "error: refused: refused: wrong password"},
        {"{\"id\":{id},\"ok\":true,\"result\":2}\r", "2"},
        {R"({"id":{id},"ok":true} {"id":{id}})", "error: trailing characters at line 1 column 20"},
        {R"({"id":{id},"ok":true,"result":")" + std::string(20000, 'x') + "\"}", "\"" + std::string(20000, 'x') + "\""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        auto link = scripted(dir, {c.answer});
        auto r = signer_call(link, "status", json::Value::object());
        const std::string got = r ? json::write_compact(*r) : "error: " + format_error(r.error());
        // Only a prefix is compared, so an expected error text may give just its start.
        EXPECT_EQ(got.substr(0, c.expect.size()), c.expect) << c.answer.substr(0, 80);
    }
}

// The first scripted answer holds two lines, a stale one and then the right one.
TEST(SignerLink, StaleAnswersAreDroppedAndOthersFailTheCall) {
    TempDir dir;
    // 1: a stale line before the right one; 2: an answer to a later request; 3: no id at all.
    auto link = scripted(dir, {"{\"id\":{prev},\"ok\":true,\"result\":\"old\"}\n{\"id\":{id},\"ok\":true,\"result\":\"new\"}",
                               R"({"id":9,"ok":true})", R"({"ok":true})"});
    auto first = signer_call(link, "status", json::Value::object());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "new");
    auto later = signer_call(link, "status", json::Value::object());
    ASSERT_FALSE(later);
    EXPECT_EQ(format_error(later.error()), "refused: the signer answered another request");
    auto no_id = signer_call(link, "status", json::Value::object());
    ASSERT_FALSE(no_id);
    EXPECT_EQ(format_error(no_id.error()), "refused: the signer answered another request");
    // The two refused calls did not mark the link dead, so the next call still succeeds.
    EXPECT_TRUE(signer_call(link, "status", json::Value::object()));  // the link goes on
}

// The stale line is dropped, then the stall runs past the 300 ms limit; the later call fails at
// once without waiting again.
TEST(SignerLink, AHungSignerFailsTheCallAfterTheBoundAndEveryLaterOneAtOnce) {
    TempDir dir;
    auto link = scripted(dir, {"{\"id\":{prev},\"ok\":true}\nHANG"});
    link.set_answer_limit(std::chrono::milliseconds(300));
    auto hung = signer_call(link, "unlock", json::Value{{"password", "pw"}});
    ASSERT_FALSE(hung);
    EXPECT_EQ(format_error(hung.error()), "refused: the signer did not answer in time; restart the wallet");
    auto later = signer_call(link, "status", json::Value::object());
    ASSERT_FALSE(later);
    EXPECT_EQ(format_error(later.error()), "refused: the signer did not answer in time; restart the wallet");
}

// A child that exits and a default-constructed link with no child both give the same refusal.
TEST(SignerLink, ASignerThatStoppedGivesTheSignerStopped) {
    TempDir dir;
    auto link = scripted(dir, {"EXIT"});
    auto r = signer_call(link, "open", json::Value::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(format_error(r.error()), "refused: the signer stopped");
    SignerLink none;
    auto n = signer_call(none, "status", json::Value::object());
    ASSERT_FALSE(n);
    EXPECT_EQ(format_error(n.error()), "refused: the signer stopped");
}

// The failure names the program's path together with the system's words for the error.
TEST(SignerLink, AProgramThatCannotStartIsNamed) {
    TempDir dir;
    auto link = start_signer(dir / "missing-signer", false);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ErrorKind::Io);
    EXPECT_EQ(format_error(link.error()),
              "starting the signer " + (dir / "missing-signer").string() + ": No such file or directory (os error 2)");
}

// A refusal from the signer leaves the cached status exactly as the earlier success set it.
TEST(SignerLink, StatusRefreshKeepsTheCacheOnFailure) {
    TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    auto s = testing::write_script_signer(dir.path(), {R"({"id":{id},"ok":true,"result":{"unlocked":true}})",
                                                       R"({"id":{id},"ok":false,"error":"busy"})"});
    state.signer = std::move(*start_signer(s.program, false));
    ASSERT_TRUE(refresh_signer_status(state));
    EXPECT_EQ(state.cached_signer_status, (json::Value{{"unlocked", true}}));
    auto failed = refresh_signer_status(state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error(failed.error()), "refused: busy");
    EXPECT_EQ(state.cached_signer_status, (json::Value{{"unlocked", true}}));
}

}  // namespace
}  // namespace orv::engine
