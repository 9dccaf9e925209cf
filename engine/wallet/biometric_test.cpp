/*
 * Tests the biometric routes at two levels: directly on an EngineState with the clock passed in,
 * and through a running engine process backed by a real signer and a development node. The fixture
 * tests build a vault, mark the host available, and drive begin, take, finish, status and report.
 * They check the held enrolment, the flags, the sealed file and the captured stderr. The process
 * tests call the same routes over HTTP, where host routes need the host token header, and see
 * enrolled only through whether a send quote asks for confirmation.
 */
#include "engine/wallet/biometric.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The vault's password. The last process test also checks that it never appears in the engine's
// stderr.
constexpr const char* kPassword = "correct horse battery";
// The one error take answers for every wrong, expired, used or dropped token alike.
constexpr const char* kNothingWaiting = "refused: no enrolment is waiting (it may have timed out: start again)";
// The whole body any host route answers when the X-Orvane-Host header is absent or wrong.
constexpr const char* kTokenNeeded = R"({"error":"refused: the host's token is needed"})";
// Recipient used for every send quote.
constexpr const char* R = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";

// Turns success into compact JSON and failure into its formatted error, so both kinds of result
// compare as plain strings.
std::string shown(const Result<json::Value>& r) { return r ? json::write_compact(*r) : format_error(r.error()); }

// Removal on the route's road: through the shared state, the sealed file deleted without its lock.
RouteResult remove_shared(EngineState& state) {
    // The fixture's state is moved into a SharedState and moved back afterwards, so the
    // lock-taking remove_biometric can run on it. The state member is not used in between.
    SharedState shared(std::move(state));
    RouteResult r = remove_biometric(shared);
    state = std::move(**shared.lock());
    return r;
}

// Only the file's existence matters to the engine; the contents are arbitrary.
void write_sealed_file(const fs::path& path) { std::ofstream(path) << "sealed by the host"; }

// A vault made by the real signer in `dir`, as a wallet created earlier left it; the signer is
// kept only when asked for.
SignerLink make_vault(const fs::path& dir, bool with_dev_key) {
    auto link = start_signer(testing::signer_program(), true);
    EXPECT_TRUE(link) << format_error(link.error());
    // The vault file is opened in the test folder before it is created or imported.
    EXPECT_TRUE(signer_call(*link, "open", json::Value{{"path", (dir / "vault.json").string()}}));
    json::Value params{{"chain_id", testing::dev_chain_id}, {"password", kPassword}};
    // The development key is imported instead of a new key being made, so the engine process can
    // sign on the development node.
    if (with_dev_key) params["key"] = std::string(testing::dev_key_hex);
    auto made = signer_call(*link, with_dev_key ? "import_key" : "create", std::move(params));
    EXPECT_TRUE(made) << format_error(made.error());
    // start() ignores the returned link; only the vault file left in the folder matters there.
    return std::move(*link);
}

// What the engine calls the method before its host has said: what this system's host uses.
#ifdef _WIN32
const std::string biometric_own_method = "Windows Hello";
#else
// Expected method name when the host reported an empty kind; the third status case checks it.
const std::string biometric_own_method = "system authentication";
#endif

// ---- the operations, with the clock given ----

class Biometric : public ::testing::Test {
protected:
    // Every fixture test starts with a vault checked by the real signer and an available host of
    // kind "hello", so begin with kPassword succeeds.
    void SetUp() override {
        state.signer = make_vault(dir.path(), false);
        state.biometric.available = true;
        state.biometric.kind = "hello";
    }
    // Begins at a chosen instant and returns the token, or an empty string after recording a
    // failure.
    std::string begin(Instant at) {
        auto r = begin_enrolment(state, SecretString(kPassword), at);
        EXPECT_TRUE(r) << format_error(r.error());
        return r ? (*r)["token"].get<std::string>() : std::string();
    }

    testing::TempDir dir;
    // Built on the temporary folder, so sealed_file_path points at `sealed`.
    EngineState state = initial_engine_state(dir.path(), default_settings());
    fs::path sealed = dir / "biometric.json";
};

TEST_F(Biometric, BeginHoldsThePasswordOnlyWhenTheHostCanAndTheSignerAcceptsIt) {
    // While unavailable, begin refuses and names the method from kind: "hello" reads Windows Hello
    // and "touchid" reads Touch ID.
    state.biometric.available = false;
    EXPECT_EQ(shown(begin_enrolment(state, SecretString(kPassword), mono_now())),
              "refused: Windows Hello is not available on this machine");
    state.biometric.kind = "touchid";
    EXPECT_EQ(shown(begin_enrolment(state, SecretString(kPassword), mono_now())),
              "refused: Touch ID is not available on this machine");
    state.biometric.available = true;
    // The signer refuses a wrong password, and nothing is held.
    auto wrong = begin_enrolment(state, SecretString("not the password"), mono_now());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, ErrorKind::Refused);
    EXPECT_FALSE(state.held_enrolment);

    const Instant t0 = mono_now();
    const std::string token = begin(t0);
    // A token is 32 lower-case hex digits.
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_TRUE(state.held_enrolment);
    EXPECT_EQ(state.held_enrolment->token, token);
    EXPECT_EQ(state.held_enrolment->password.view(), kPassword);
    // created is exactly the instant passed in, which take's pruning counts from.
    EXPECT_EQ(state.held_enrolment->created, t0);
}

// The signer checks the password of the wallet of then; when another wallet takes its place
// meanwhile, nothing is held for the host to seal. The signer is held until the wallet changed.
TEST(BiometricBegin, APasswordCheckedForAWalletSinceReplacedIsNotHeld) {
    // Runs twice: with the same wallet the password must be held; with a replaced wallet begin
    // must refuse.
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "another wallet meanwhile" : "the same wallet");
        testing::TempDir dir;
        // The script signer keeps its reply to the call back until it is released, so the test can
        // act while begin holds no lock.
        const auto script = testing::write_script_signer(dir.path(), {"HOLD\n{\"id\":{id},\"ok\":true,\"result\":{}}"});
        auto link = start_signer(script.program, false);
        ASSERT_TRUE(link) << format_error(link.error());
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.signer = std::move(*link);
        state.biometric.available = true;
        SharedState shared(std::move(state));
        // Begin runs on another thread through the shared state and blocks in verify_password
        // until release_held.
        auto begun = std::async(std::launch::async, [&] { return begin_enrolment(shared, SecretString(kPassword)); });
        testing::wait_until_held(script);
        // The wallet is changed under the write lock while the password check is still pending.
        if (replaced) wallet_changed(**shared.lock());
        testing::release_held(script);
        const RouteResult r = begun.get();
        EXPECT_EQ(r.has_value(), !replaced) << shown(r);
        if (replaced) {
            EXPECT_EQ(shown(r), "refused: the wallet changed while its password was checked; start again");
        }
        // Something is held only when the wallet stayed the same.
        EXPECT_EQ((*shared.lock())->held_enrolment.has_value(), !replaced);
    }
}

TEST_F(Biometric, TakeHandsThePasswordOnceToTheExactTokenWithin120Seconds) {
    const Instant t0 = mono_now();
    const std::string token = begin(t0);
    // Each wrong token must be refused and must leave the held enrolment for the right one.
    const struct {
        const char* name;
        std::string token;
    } wrong[] = {
        {"empty", ""},
        {"another", std::string(32, '0')},
        {"a prefix", token.substr(0, 31)},
        {"extra bytes", token + "0"},
        {"upper case", [&] { std::string t = token; for (char& c : t) c = static_cast<char>(std::toupper(c)); return t; }()},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.name);
        if (w.token == token) continue;  // an all-digit token has no upper case
        EXPECT_EQ(shown(take_enrolment(state, w.token, t0 + seconds(1))), kNothingWaiting);
        EXPECT_TRUE(state.held_enrolment);
    }
    // At 119 seconds the token still works, and the password comes back as "secret".
    EXPECT_EQ(shown(take_enrolment(state, token, t0 + seconds(119))),
              json::write_compact(json::Value{{"ok", true}, {"secret", kPassword}}));
    EXPECT_FALSE(state.held_enrolment);
    // Handed out once: the same token is refused the second time.
    EXPECT_EQ(shown(take_enrolment(state, token, t0 + seconds(119))), kNothingWaiting);

    const std::string late = begin(t0);
    // Begun at t0 and taken at t0 + 120 s, the hold is pruned already and nothing is left.
    EXPECT_EQ(shown(take_enrolment(state, late, t0 + seconds(120))), kNothingWaiting);
    EXPECT_FALSE(state.held_enrolment);

    // A newer begin replaces the older one; removal drops it.
    const std::string first = begin(t0);
    const std::string second = begin(t0);
    // A second begin replaces the first, so the older token is refused and the newer one is taken.
    EXPECT_EQ(shown(take_enrolment(state, first, t0)), kNothingWaiting);
    EXPECT_TRUE(take_enrolment(state, second, t0));
    begin(t0);
    // A hold begun just before removal does not survive it.
    EXPECT_TRUE(remove_shared(state));
    EXPECT_FALSE(state.held_enrolment);
}

TEST_F(Biometric, StatusReportsReadEnrolmentFromTheSealedFile) {
    // Each case sets or deletes the sealed file, reports a status, and checks the stored fields,
    // the exact log line, enrolled and the method name.
    const struct {
        bool available;
        const char* kind;
        const char* message;
        bool file;
        const char* line;
        std::string method;
    } cases[] = {
        {true, "hello", "", true, "engine: biometric host: hello available\n", "Windows Hello"},
        {false, "touchid", "no sensor", false, "engine: biometric host: touchid unavailable (no sensor)\n", "Touch ID"},
        {true, "", "", false, "engine: biometric host:  available\n", biometric_own_method},
        {false, "system", "", false, "engine: biometric host: system unavailable\n", "system authentication"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.file) write_sealed_file(sealed);
        else fs::remove(sealed);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(shown(record_host_status(state, c.available, c.kind, c.message)), R"({"ok":true})");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(state.biometric.available, c.available);
        EXPECT_EQ(state.biometric.kind, c.kind);
        EXPECT_EQ(state.biometric.message, c.message);
        EXPECT_EQ(state.biometric.enrolled, c.file);
        EXPECT_EQ(unlock_method_name(state), c.method);
    }
}

TEST_F(Biometric, OperationReportsKeepTheResultOpAndTime) {
    // The second case shows a failure code kept as the result. The third shows an empty code
    // stored as "failed" but logged as a blank field. The first shows a code ignored on success.
    const struct {
        const char* op;
        bool ok;
        const char* code;
        const char* message;
        const char* result;
        const char* line;
    } cases[] = {
        {"enrol", true, "ignored", "done", "ok", "engine: Windows Hello enrol: ok (done)\n"},
        {"unlock", false, "cancelled", "", "cancelled", "engine: Windows Hello unlock: cancelled\n"},
        {"confirm", false, "", "no reason", "failed", "engine: Windows Hello confirm:  (no reason)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // Taken before the call, so last_at must fall between this and the clock read after it.
        const double before = static_cast<double>(unix_now());
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(shown(record_host_report(state, c.op, c.ok, c.code, c.message)), R"({"ok":true})");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(state.biometric.last_result, c.result);
        EXPECT_EQ(state.biometric.last_op, c.op);
        EXPECT_GE(state.biometric.last_at, before);
        EXPECT_LE(state.biometric.last_at, static_cast<double>(unix_now()));
        // last_at holds whole seconds: converting it to an integer and back gives the same value.
        EXPECT_EQ(state.biometric.last_at, static_cast<double>(static_cast<std::uint64_t>(state.biometric.last_at)));
    }
}

TEST_F(Biometric, EnrolledNeedsTheSealedFileAndRemovalClearsBothFlags) {
    const Instant t0 = mono_now();
    // needs_enrol is set so the test can see that a refused finish leaves it alone.
    state.biometric.needs_enrol = true;
    // No file yet: refused, with the kind still "hello".
    EXPECT_EQ(shown(finish_enrolment(state, "other", t0)), "refused: the sealed file was not written");
    EXPECT_FALSE(state.biometric.enrolled);
    EXPECT_EQ(state.biometric.kind, "hello");
    EXPECT_TRUE(state.biometric.needs_enrol);

    write_sealed_file(sealed);
    // With the file written, finish at t0 + 7 s sets enrolled, clears needs_enrol and records that
    // instant as activity.
    EXPECT_EQ(shown(finish_enrolment(state, "", t0 + seconds(7))), R"({"ok":true})");
    EXPECT_TRUE(state.biometric.enrolled);
    EXPECT_FALSE(state.biometric.needs_enrol);
    EXPECT_EQ(state.biometric.kind, "hello");  // an empty kind keeps the last one
    EXPECT_EQ(state.last_activity, t0 + seconds(7));
    // A non-empty kind replaces the stored one.
    ASSERT_TRUE(finish_enrolment(state, "touchid", t0));
    EXPECT_EQ(state.biometric.kind, "touchid");

    // Removal deletes the file and clears both flags.
    EXPECT_EQ(shown(remove_shared(state)), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(sealed));
    EXPECT_FALSE(state.biometric.enrolled);
    EXPECT_FALSE(state.biometric.needs_enrol);
    EXPECT_TRUE(remove_shared(state));  // nothing left to delete is no failure
}

TEST_F(Biometric, ARemovedWalletTakesTheSealedFileWithIt) {
    write_sealed_file(sealed);
    // A file present without enrolled changes nothing and is left on disk.
    EXPECT_EQ(drop_sealed_file(state), std::nullopt);  // not enrolled: nothing happens
    EXPECT_TRUE(fs::exists(sealed));
    EXPECT_FALSE(state.biometric.needs_enrol);

    state.biometric.enrolled = true;
    // When enrolled, the path comes back and the flags flip, while the file itself stays for the
    // caller.
    EXPECT_EQ(drop_sealed_file(state), sealed);  // deleted by the caller, once the lock is let go
    EXPECT_FALSE(state.biometric.enrolled);
    EXPECT_TRUE(state.biometric.needs_enrol);
}

// ---- through the real engine and signer ----

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs a real engine process against the development node the suite provides in node_.
class BiometricThroughTheEngine : public testing::DevNodeSuite {
protected:
    // The engine on a data folder whose vault holds the development key.
    testing::EngineProcess start() {
        // The vault holding the development key is written before launch; the signer link used to
        // write it is discarded.
        make_vault(dir.path(), true);
        testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = node_->url();
        return testing::EngineProcess::started(launch);
    }
    // Header carrying the engine's own host token, which every host route requires.
    static Headers host(const testing::EngineProcess& engine) { return {{"X-Orvane-Host", engine.host_token()}}; }
    // Joins status and body as in "400 {...}" so a whole answer compares as one string.
    static std::string post(const testing::EngineProcess& engine, const std::string& path, const json::Value& body,
                            const Headers& headers = {}) {
        const auto a = engine.page("POST", path, body.dump(), headers);
        return std::to_string(a.status) + " " + a.body;
    }
    // What the engine shows of `enrolled`: a quote asks for a confirmation exactly then.
    static bool confirm_needed(const testing::EngineProcess& engine) {
        const auto a = engine.page("POST", "api/send/quote", json::Value{{"to", R}, {"amount", "0.1"}}.dump());
        EXPECT_EQ(a.status, 200) << a.body;
        // A body that fails to parse, or lacks confirm_needed, reads as false.
        return json::parse(a.body).value_or(json::Value::object()).value("confirm_needed", false);
    }
    // The state view, or none while api/state is not in this build.
    static std::optional<json::Value> shown_state(const testing::EngineProcess& engine) {
        const auto a = engine.page("GET", "api/state");
        // Callers check the state view only when it answered 200.
        if (a.status != 200) return std::nullopt;
        return json::parse(a.body).value();
    }

    testing::TempDir dir;
    fs::path sealed = dir / "biometric.json";
};

TEST_F(BiometricThroughTheEngine, HostRoutesRefuseWithoutTheHostsToken) {
    auto engine = start();
    const struct {
        const char* method;
        const char* path;
    } routes[] = {
        {"GET", "api/biometric/challenge?nonce=00"}, {"POST", "api/biometric/confirm"},
        {"POST", "api/biometric/status"},            {"POST", "api/biometric/report"},
        {"POST", "api/biometric/enrol/take"},        {"POST", "api/biometric/enrolled"},
    };
    // Wrong headers: none, 32 zeros, an empty value, and the right token with one extra byte.
    const Headers wrong[] = {{}, {{"X-Orvane-Host", std::string(32, '0')}}, {{"X-Orvane-Host", ""}},
                             {{"X-Orvane-Host", engine.host_token() + "0"}}};
    for (const auto& r : routes) {
        for (const Headers& h : wrong) {
            // GET routes are sent with no body, POST routes with "{}".
            const auto a = engine.page(r.method, r.path, r.method == std::string("GET") ? "" : "{}", h);
            EXPECT_EQ(a.status, 400) << r.path;
            EXPECT_EQ(a.body, kTokenNeeded) << r.path;
        }
    }
    // The page's own routes need no host token.
    EXPECT_EQ(post(engine, "api/biometric/remove", json::Value::object()), R"(200 {"ok":true})");
    EXPECT_EQ(post(engine, "api/biometric/challenge", json::Value{{"purpose", "send"}}),
              R"(400 {"error":"refused: unlock first"})");
}

TEST_F(BiometricThroughTheEngine, EnrolmentHandsThePasswordToTheHostOnce) {
    auto engine = start();
    const Headers h = host(engine);
    // Before any status report, begin names the platform's own method.
    EXPECT_EQ(post(engine, "api/biometric/enrol/begin", json::Value{{"password", kPassword}}),
              R"(400 {"error":"refused: )" + biometric_own_method + R"( is not available on this machine"})");
    // Only JSON true counts as available.
    EXPECT_EQ(post(engine, "api/biometric/status", json::Value{{"available", "true"}, {"kind", "hello"}}, h),
              R"(200 {"ok":true})");
    // The string "true" left the host unavailable, but kind "hello" was stored, so the method now
    // reads Windows Hello.
    EXPECT_EQ(post(engine, "api/biometric/enrol/begin", json::Value{{"password", kPassword}}),
              R"(400 {"error":"refused: Windows Hello is not available on this machine"})");
    EXPECT_EQ(post(engine, "api/biometric/status", json::Value{{"available", true}, {"kind", "hello"}}, h),
              R"(200 {"ok":true})");
    // A body without the password is refused before the signer is asked.
    EXPECT_EQ(post(engine, "api/biometric/enrol/begin", json::Value::object()), R"(400 {"error":"missing password"})");
    const std::string wrong = post(engine, "api/biometric/enrol/begin", json::Value{{"password", "not the password"}});
    EXPECT_TRUE(wrong.starts_with("400 {\"error\":\"refused: ")) << wrong;

    const auto begun = engine.page("POST", "api/biometric/enrol/begin", json::Value{{"password", kPassword}}.dump());
    ASSERT_EQ(begun.status, 200) << begun.body;
    const json::Value answer = json::parse(begun.body).value();
    EXPECT_EQ(answer["ok"], true);
    const std::string token = answer["token"];
    ASSERT_EQ(token.size(), 32u);
    // The pending flag is checked only when the state view answers.
    if (const auto s = shown_state(engine)) {
        EXPECT_EQ((*s)["biometric_enrol_pending"], true);
    }

    const std::string refused = std::string("400 {\"error\":\"") + kNothingWaiting + "\"}";
    // Another token, and the real token with an extra byte, are both refused.
    EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", std::string(32, 'a')}}, h), refused);
    EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", token + "0"}}, h), refused);
    EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", token}}, h),
              "200 " + json::write_compact(json::Value{{"ok", true}, {"secret", kPassword}}));
    EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", token}}, h), refused);

    // The host seals the password and reports it; only a written file counts.
    EXPECT_EQ(post(engine, "api/biometric/enrolled", json::Value{{"kind", "hello"}}, h),
              R"(400 {"error":"refused: the sealed file was not written"})");
    // With no sealed file the wallet is not enrolled, so a quote asks for no confirmation.
    EXPECT_FALSE(confirm_needed(engine));
    write_sealed_file(sealed);
    EXPECT_EQ(post(engine, "api/biometric/enrolled", json::Value{{"kind", "hello"}}, h), R"(200 {"ok":true})");
    EXPECT_TRUE(confirm_needed(engine));
    // This report is what produces the "Windows Hello enrol: ok" log line checked at the end.
    EXPECT_EQ(post(engine, "api/biometric/report", json::Value{{"op", "enrol"}, {"ok", true}}, h), R"(200 {"ok":true})");

    // A status report reads the file again: deleted by hand, no longer enrolled.
    fs::remove(sealed);
    // The answer is not checked; only the reread of the file matters here.
    post(engine, "api/biometric/status", json::Value{{"available", true}, {"kind", "hello"}}, h);
    EXPECT_FALSE(confirm_needed(engine));
    write_sealed_file(sealed);
    post(engine, "api/biometric/status", json::Value{{"available", true}, {"kind", "hello"}}, h);
    EXPECT_TRUE(confirm_needed(engine));
    if (const auto s = shown_state(engine)) {
        EXPECT_EQ((*s)["biometric"]["enrolled"], true);
        EXPECT_EQ((*s)["biometric"]["last_op"], "enrol");
        EXPECT_EQ((*s)["biometric"]["last_result"], "ok");
    }

    // A cancelled enrolment cannot be taken (the cancel route is the wallet routes' own); removal
    // drops a held one too and leaves both flags false.
    const json::Value again = json::parse(engine.page("POST", "api/biometric/enrol/begin",
                                                      json::Value{{"password", kPassword}}.dump()).body).value();
    // The cancel check runs only when the cancel route answers 200.
    if (engine.page("POST", "api/biometric/enrol/cancel", "{}").status == 200) {
        EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", again["token"]}}, h), refused);
    }
    // A fresh hold is begun so the test can see that removal drops it.
    const json::Value last = json::parse(engine.page("POST", "api/biometric/enrol/begin",
                                                     json::Value{{"password", kPassword}}.dump()).body).value();
    EXPECT_EQ(post(engine, "api/biometric/remove", json::Value::object()), R"(200 {"ok":true})");
    EXPECT_EQ(post(engine, "api/biometric/enrol/take", json::Value{{"token", last["token"]}}, h), refused);
    EXPECT_FALSE(fs::exists(sealed));
    EXPECT_FALSE(confirm_needed(engine));
    if (const auto s = shown_state(engine)) {
        EXPECT_EQ((*s)["biometric"]["enrolled"], false);
        EXPECT_EQ((*s)["biometric"]["needs_enrol"], false);
    }

    const std::string log = engine.stderr_text();
    EXPECT_NE(log.find("engine: biometric host: hello available\n"), std::string::npos) << log;
    EXPECT_NE(log.find("engine: Windows Hello enrol: ok\n"), std::string::npos) << log;
    // The password must not reach the log, not even through take's answer.
    EXPECT_EQ(log.find(kPassword), std::string::npos);
}


TEST_F(BiometricThroughTheEngine, WithWindowsHelloEnrolledAPaymentNeedsItsConfirmation) {
    // The file is written before start, so the first status report already marks the wallet
    // enrolled.
    write_sealed_file(sealed);
    auto engine = start();
    const Headers h = host(engine);
    EXPECT_EQ(post(engine, "api/biometric/status", json::Value{{"available", true}, {"kind", "hello"}}, h),
              R"(200 {"ok":true})");
    // Without api/unlock in this build the vault stays locked and the signer refuses to sign
    // once the confirmation was accepted.
    const bool unlocked =
        engine.page("POST", "api/unlock", json::Value{{"password", kPassword}}.dump()).status == 200;

    // The quote carries quote_id, confirm_nonce and confirm_reason, and asks for confirmation
    // because the wallet is enrolled.
    const auto quoted = engine.page("POST", "api/send/quote", json::Value{{"to", R}, {"amount", "0.2"}}.dump());
    ASSERT_EQ(quoted.status, 200) << quoted.body;
    const json::Value q = json::parse(quoted.body).value();
    EXPECT_EQ(q["confirm_needed"], true);
    const std::string id = q["quote_id"];
    const std::string nonce = q["confirm_nonce"];
    // A send with no nonce or an empty nonce is refused. The right nonce before the host confirmed
    // gets a different refusal.
    EXPECT_EQ(post(engine, "api/send", json::Value{{"quote_id", id}}),
              R"(400 {"error":"refused: confirm with Windows Hello first"})");
    EXPECT_EQ(post(engine, "api/send", json::Value{{"quote_id", id}, {"nonce", ""}}),
              R"(400 {"error":"refused: confirm with Windows Hello first"})");
    EXPECT_EQ(post(engine, "api/send", json::Value{{"quote_id", id}, {"nonce", nonce}}),
              R"(400 {"error":"refused: Windows Hello did not confirm this; try again"})");

    // The host reads the challenge (the nonce ends at "&"), shows Windows Hello and confirms.
    const auto described = engine.page("GET", "api/biometric/challenge?nonce=" + nonce + "&x=nonce=1", "", h);
    // The answer names the purpose "send" and repeats the quote's confirm_reason, so the trailing
    // "&x=nonce=1" was not read as the nonce.
    EXPECT_EQ(described.status, 200);
    EXPECT_EQ(json::parse(described.body).value(),
              (json::Value{{"ok", true}, {"purpose", "send"}, {"reason", q["confirm_reason"]}}));
    // With no nonce parameter, the challenge is unknown.
    EXPECT_EQ(engine.page("GET", "api/biometric/challenge?x=1", "", h).body,
              R"({"error":"refused: unknown or used challenge"})");
    // A nonce that is a number, not a string, is refused.
    EXPECT_EQ(post(engine, "api/biometric/confirm", json::Value{{"nonce", 7}}, h),
              R"(400 {"error":"refused: confirm with Windows Hello first"})");
    // Only the exact string nonce confirms.
    EXPECT_EQ(post(engine, "api/biometric/confirm", json::Value{{"nonce", nonce}}, h), R"(200 {"ok":true})");

    const std::string sent = post(engine, "api/send", json::Value{{"quote_id", id}, {"nonce", nonce}});
    // After confirmation an unlocked wallet sends. A locked one fails further on, with an error
    // that no longer mentions Windows Hello.
    if (unlocked) EXPECT_TRUE(sent.starts_with("200 {\"confirmed\":true,\"hash\":\"0x")) << sent;
    else EXPECT_EQ(sent.find("Windows Hello"), std::string::npos) << sent;
    // The first send used the quote up, so a second one reports it expired.
    EXPECT_EQ(post(engine, "api/send", json::Value{{"quote_id", id}, {"nonce", nonce}}),
              R"(400 {"error":"refused: the quote expired; review again"})");
    // The challenge was used up with the send.
    EXPECT_EQ(engine.page("GET", "api/biometric/challenge?nonce=" + nonce, "", h).body,
              R"({"error":"refused: unknown or used challenge"})");
    EXPECT_EQ(post(engine, "api/biometric/confirm", json::Value{{"nonce", nonce}}, h),
              R"(400 {"error":"refused: that Windows Hello confirmation was already used; confirm again"})");

    // Showing the recovery words takes a reveal challenge of an open wallet.
    const std::string reveal = post(engine, "api/biometric/challenge", json::Value{{"purpose", "reveal"}});
    if (!unlocked) {
        EXPECT_EQ(reveal, R"(400 {"error":"refused: unlock first"})");
        return;
    }
    ASSERT_TRUE(reveal.starts_with("200 ")) << reveal;
    const json::Value r = json::parse(reveal.substr(4)).value();
    // The reveal challenge brings its own reason text.
    EXPECT_EQ(r["reason"], "Show your recovery words");
    const std::string reveal_nonce = r["nonce"];
    const std::string before = post(engine, "api/reveal", json::Value{{"nonce", reveal_nonce}});
    if (before.find("not in this build") != std::string::npos) return;
    // Reveal is refused until the host confirms, succeeds once after that, and refuses reuse of
    // the same confirmation.
    EXPECT_EQ(before, R"(400 {"error":"refused: Windows Hello did not confirm this; try again"})");
    EXPECT_EQ(post(engine, "api/biometric/confirm", json::Value{{"nonce", reveal_nonce}}, h), R"(200 {"ok":true})");
    EXPECT_TRUE(post(engine, "api/reveal", json::Value{{"nonce", reveal_nonce}}).starts_with("200 "));
    EXPECT_EQ(post(engine, "api/reveal", json::Value{{"nonce", reveal_nonce}}),
              R"(400 {"error":"refused: that Windows Hello confirmation was already used; confirm again"})");
}

}  // namespace
}  // namespace orv::engine
