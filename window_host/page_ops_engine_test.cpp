// The page operations with the real engine and signer over loopback HTTP, on a fake backend whose
// verification and sealing are the fake's own and whose files are real.
#include "window_host/page_ops.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "core/json.hpp"
#include "platform/host_platform_linux.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_host_platform.hpp"
#include "testing/support.hpp"
#include "window_host/host_core.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/sealed_file.hpp"

namespace orv::host {
namespace {

using platform::VerificationOutcome;
using platform::VerifierAvailability;

constexpr const char* kPassword = "correct \"horse\" battery";
constexpr const char* R = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
const std::string ok_result = R"({"ok":true,"code":"","message":""})";
const std::string nothing_waiting = "refused: no enrolment is waiting (it may have timed out: start again)";

std::string result(const char* code, const std::string& message) {
    return std::string(R"({"ok":false,"code":")") + code + R"(","message":")" + json_escape(message) + "\"}";
}

class PageOpsWithTheEngine : public orv::testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        if (HasFatalFailure()) return;
        orv::testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = node_->url();
        engine.emplace(orv::testing::EngineProcess::started(launch));
        os.disk = true;
        os.availability = VerifierAvailability::available;
        os.verification = {VerificationOutcome::verified, ""};
        os.http = [](const platform::HttpRequest& r) { return platform::linux_http_request(r); };
        // The HOST line as the engine wrote it; its status report goes to the engine.
        core.configure_hello(json::write_compact(engine->host_object()), engine->url());
        os.run_workers();
        ASSERT_EQ(core.config().sealed_file_path, sealed.string());
        // A wallet with the development key, made through the page's route.
        const auto made = page("POST", "api/import",
                               json::Value{{"mode", "key"}, {"data", std::string(orv::testing::dev_key_hex)},
                                           {"password", kPassword}});
        ASSERT_EQ(made.first, 200) << made.second;
    }

    std::pair<int, json::Value> page(const std::string& method, const std::string& path,
                                     const json::Value& body = json::Value::object()) {
        const auto a = engine->page(method, path, method == "GET" ? "" : body.dump());
        return {a.status, json::parse(a.body).value_or(json::Value(a.body))};
    }
    json::Value state() { return page("GET", "api/state").second; }
    std::string begin_enrolment() {
        const auto begun = page("POST", "api/biometric/enrol/begin", json::Value{{"password", kPassword}});
        EXPECT_EQ(begun.first, 200) << begun.second.dump();
        return begun.second.value("token", std::string());
    }
    // A quote that needs a confirmation, as the page asks for it.
    json::Value quote() {
        const auto q = page("POST", "api/send/quote", json::Value{{"to", R}, {"amount", "0.2"}});
        EXPECT_EQ(q.first, 200) << q.second.dump();
        EXPECT_EQ(q.second["confirm_needed"], true);
        return q.second;
    }
    std::pair<int, json::Value> send(const json::Value& q) {
        return page("POST", "api/send", json::Value{{"quote_id", q["quote_id"]}, {"nonce", q["confirm_nonce"]}});
    }
    void enrol() {
        ASSERT_EQ(op_enrol(core, begin_enrolment()), ok_result);
        ASSERT_EQ(state()["biometric"]["enrolled"], true);
    }

    orv::testing::TempDir dir;
    std::filesystem::path sealed = dir / "biometric.json";
    std::optional<orv::testing::EngineProcess> engine;
    orv::testing::FakeHostPlatform os;
    HostCore core{os};
};

// What the engine calls the method this build's host reports.
#ifdef _WIN32
const std::string engine_method_name = "Windows Hello";
#else
const std::string engine_method_name = "system authentication";
#endif
const std::string engine_not_confirmed = "refused: " + engine_method_name + " did not confirm this; try again";
const std::string engine_kind = texts::verifier_kind;

TEST_F(PageOpsWithTheEngine, EnrolLockUnlockAndConfirmASendAndAReveal) {
    EXPECT_EQ(state()["biometric"]["available"], true);
    EXPECT_EQ(op_status(core), R"({"ok":true,"available":true,"kind":")" + engine_kind + R"(","message":"","enrolled":false})");
    EXPECT_EQ(op_unlock(core), result("not_enrolled", texts::not_enrolled));
    EXPECT_TRUE(os.prompts.empty());

    // Enrol: begin with the password, then the host takes, seals, writes and reports it.
    const std::string token = begin_enrolment();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(op_enrol(core, std::string(32, 'a')), result("engine", nothing_waiting));
    EXPECT_FALSE(std::filesystem::exists(sealed));
    EXPECT_EQ(op_enrol(core, token), ok_result);
    const std::string file = orv::testing::read_file(sealed);
    EXPECT_TRUE(file.starts_with(R"({"version":1,"kind":"hello","product":"Orvane Wallet","created":)")) << file;
    EXPECT_EQ(file.find("horse"), std::string::npos);
    EXPECT_EQ(state()["biometric"]["enrolled"], true);
    EXPECT_EQ(op_status(core), R"({"ok":true,"available":true,"kind":")" + engine_kind + R"(","message":"","enrolled":true})");
    // The password was handed over once: a second enrol with the token fails and keeps the file.
    EXPECT_EQ(op_enrol(core, token), result("engine", nothing_waiting));
    EXPECT_EQ(orv::testing::read_file(sealed), file);

    // Lock, then unlock through the sealed file.
    ASSERT_EQ(page("POST", "api/lock").first, 200);
    EXPECT_EQ(state()["phase"], "unlock");
    EXPECT_EQ(op_unlock(core), ok_result);
    EXPECT_EQ(state()["phase"], "home");

    // A payment waits for its confirmation, then is sent.
    const json::Value q = quote();
    const std::string nonce = q["confirm_nonce"];
    EXPECT_EQ(send(q).second, (json::Value{{"error", engine_not_confirmed}}));
    os.prompts.clear();
    EXPECT_EQ(op_confirm(core, nonce), ok_result);
    EXPECT_EQ(os.prompts, std::vector<std::string>{q["confirm_reason"].get<std::string>()});
    const auto sent = send(q);
    ASSERT_EQ(sent.first, 200) << sent.second.dump();
    EXPECT_EQ(sent.second["hash"].get<std::string>().size(), 66u);
    EXPECT_EQ(op_confirm(core, nonce), result("engine", "refused: unknown or used challenge"));

    // Showing the key takes a confirmed reveal challenge.
    const auto challenge = page("POST", "api/biometric/challenge", json::Value{{"purpose", "reveal"}});
    ASSERT_EQ(challenge.first, 200) << challenge.second.dump();
    const std::string reveal = challenge.second["nonce"];
    EXPECT_EQ(page("POST", "api/reveal", json::Value{{"nonce", reveal}}).second,
              (json::Value{{"error", engine_not_confirmed}}));
    EXPECT_EQ(op_confirm(core, reveal), ok_result);
    const auto revealed = page("POST", "api/reveal", json::Value{{"nonce", reveal}});
    EXPECT_EQ(revealed.first, 200) << revealed.second.dump();

    const std::string log = engine->stderr_text();
    EXPECT_EQ(log.find("horse"), std::string::npos);
}

TEST_F(PageOpsWithTheEngine, RefusalsKeepTheWalletAndTheFileAsTheyWere) {
    // Enrolling without a token or with an answer that holds no password seals nothing.
    EXPECT_EQ(op_enrol(core, ""), result("engine", "the engine did not hand over the password"));
    const std::string token = begin_enrolment();
    os.http = [](const platform::HttpRequest& r) {
        auto reply = platform::linux_http_request(r);
        if (r.path.ends_with("api/biometric/enrol/take") && reply.status == 200) reply.body = R"({"ok":true})";
        return reply;
    };
    EXPECT_EQ(op_enrol(core, token), result("engine", "the engine did not hand over the password"));
    EXPECT_TRUE(os.descriptions.empty());
    EXPECT_FALSE(std::filesystem::exists(sealed));
    EXPECT_EQ(state()["biometric"]["enrolled"], false);
    os.http = [](const platform::HttpRequest& r) { return platform::linux_http_request(r); };
    enrol();
    const std::string file = orv::testing::read_file(sealed);
    ASSERT_EQ(page("POST", "api/lock").first, 200);

    // A cancelled dialog, then a file sealed for someone else: the wallet stays locked.
    os.verification = {VerificationOutcome::canceled, ""};
    EXPECT_EQ(op_unlock(core), result("cancelled", texts::verify_cancelled));
    os.verification = {VerificationOutcome::verified, ""};
    os.user = "bob";
    EXPECT_EQ(op_unlock(core), result("invalidated", texts::unlock_invalidated));
    EXPECT_EQ(state()["phase"], "unlock");
    EXPECT_EQ(orv::testing::read_file(sealed), file);

    // A sealed password the signer does not take: the engine's own refusal.
    os.user = "alice";
    std::string box;
    ASSERT_TRUE(seal_secret(core, "not the password", box));
    SealedFile wrong;
    wrong.product = "Orvane Wallet";
    wrong.box = box;
    ASSERT_TRUE(write_sealed_file(core, sealed_file_text(wrong)));
    const std::string refused = op_unlock(core);
    EXPECT_TRUE(refused.starts_with(R"({"ok":false,"code":"engine","message":"refused: )")) << refused;
    EXPECT_EQ(state()["phase"], "unlock");
    ASSERT_TRUE(write_sealed_file(core, file));
    EXPECT_EQ(op_unlock(core), ok_result);

    // Confirm: a malformed nonce never reaches the engine; an unknown one is the engine's refusal;
    // a file that no longer opens leaves the challenge unconfirmed.
    const json::Value q = quote();
    const std::string nonce = q["confirm_nonce"];
    const auto asked = os.requests.size();
    EXPECT_EQ(op_confirm(core, ""), result("bad_nonce", "No challenge."));
    EXPECT_EQ(op_confirm(core, "abc"), result("bad_nonce", "That is not a valid challenge."));
    EXPECT_EQ(op_confirm(core, nonce.substr(0, 16) + "&nonce=" + nonce.substr(0, 9)),
              result("bad_nonce", "That is not a valid challenge."));
    std::string upper = nonce;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != nonce) {
        EXPECT_EQ(op_confirm(core, upper), result("bad_nonce", "That is not a valid challenge."));
    }
    EXPECT_EQ(os.requests.size(), asked);
    EXPECT_EQ(op_confirm(core, std::string(32, '0')), result("engine", "refused: unknown or used challenge"));
    os.user = "bob";
    EXPECT_EQ(op_confirm(core, nonce),
              result("invalidated", texts::confirm_invalidated));
    EXPECT_EQ(send(q).second, (json::Value{{"error", engine_not_confirmed}}));
    os.user = "alice";
    os.verification = {VerificationOutcome::retries_exhausted, ""};
    EXPECT_EQ(op_confirm(core, nonce),
              result("locked", texts::verify_locked));
    os.verification = {VerificationOutcome::verified, ""};
    EXPECT_EQ(op_confirm(core, nonce), ok_result);
    EXPECT_EQ(send(q).first, 200);
}

}  // namespace
}  // namespace orv::host
