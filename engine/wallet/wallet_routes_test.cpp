// The wallet routes: their own checks on a state of their own, and whole flows through the real
// engine and the real signer (light key derivation) in a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "engine/http/routes.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/wallet/state_view.hpp"
#include "testing/dev_node.hpp"
#include "testing/engine_process.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::EngineLaunch;
using testing::EngineProcess;
using testing::TempDir;
namespace fs = std::filesystem;

// Dereferences the parse result unchecked, so it is meant only for text the test writes itself or
// for bodies the engine is expected to answer as JSON.
json::Value parse_json(std::string_view text) { return *json::parse(text); }
// A success becomes "(no error)" so that string comparisons print a readable mismatch. Refusals
// come out prefixed with "refused: ", while input errors such as "missing password" carry no
// prefix.
std::string route_error(const RouteResult& r) { return r ? std::string("(no error)") : format_error(r.error()); }

// The checksummed form. The tests import its all-lowercase form and expect this exact string back,
// because the watch import answers with to_checksum of the parsed address.
constexpr std::string_view kWatchAddress = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
// The formatted refusal shared by refuse_unless_welcome and end_setup: wallet_text::wallet_exists
// behind the "refused: " prefix.
constexpr std::string_view kWalletExists = "refused: a wallet already exists on this machine";

// ---- the routes' own checks, on the shared state as the engine holds it, without a signer ----

struct WalletRouteState {
    TempDir dir;
    // No signer is started for this state, so every route that reaches signer_call fails with
    // "refused: the signer stopped".
    SharedState shared{initial_engine_state(dir.path(), default_settings())};
    // Reads or changes the state under its lock, as any other step of the engine does.
    template <class Step>
    decltype(auto) with_state(Step&& step) {
        // The lock result is dereferenced without a check, and the lock stays held for as long as
        // the step runs.
        auto state = shared.lock();
        return std::forward<Step>(step)(**state);
    }
};

TEST(WalletRoutes, CreateAndImportNeedTheWelcomePhaseFirst) {
    WalletRouteState r;
    // A fresh state is in the welcome phase, so create gets past the phase check and fails on the
    // empty body's missing password.
    EXPECT_EQ(route_error(route_create(r.shared, json::Value::object())), "missing password");
    // A cached status that reports a vault moves choose_phase off welcome without any signer.
    r.with_state([](EngineState& s) { s.cached_signer_status = json::Value{{"has_vault", true}, {"unlocked", false}}; });
    // The same empty body now gets the wallet refusal instead of "missing password", because
    // plan_create checks the phase before it reads the password field.
    EXPECT_EQ(route_error(route_create(r.shared, json::Value::object())), kWalletExists);
    EXPECT_EQ(route_error(create_or_import_wallet(r.shared, "watch", SecretString(kWatchAddress), SecretString(""))),
              kWalletExists);
    // An unknown mode gets the same refusal, because plan_import checks the phase before it looks
    // at the mode.
    EXPECT_EQ(route_error(create_or_import_wallet(r.shared, "bogus", SecretString(""), SecretString(""))), kWalletExists);
}

TEST(WalletRoutes, ImportModesAreComparedExactly) {
    WalletRouteState r;
    // Modes are compared with ==, so case, a trailing space and the empty mode all fail. Each loop
    // value is copied into a std::string so that "+ mode" builds the expected text.
    for (const std::string mode : {"Watch", "SEED", "key ", ""})
        EXPECT_EQ(route_error(create_or_import_wallet(r.shared, mode, SecretString(kWatchAddress), SecretString(""))),
                  "unknown import mode " + mode);
}

TEST(WalletRoutes, WatchOnlyImportWritesItsFileOnlyForAGoodAddress) {
    WalletRouteState r;
    // Mixed case that fails the checksum is an input error from parse_address. It is raised before
    // take_setup_turn, so nothing is staged or written and the set-up turn stays free.
    const auto bad = create_or_import_wallet(r.shared, "watch", SecretString("0x98040932h36766kd8H759F3u56x67i6p88hp47B7"),
                                             SecretString(""));
    EXPECT_EQ(bad.error().kind, ErrorKind::Input);
    EXPECT_FALSE(fs::exists(r.dir / "watch.json"));
    EXPECT_FALSE(r.with_state([](EngineState& s) { return s.watch.has_value(); }));

    // All lowercase carries no checksum to check and is accepted. The password is never read on
    // the watch path.
    const auto good = create_or_import_wallet(r.shared, "watch", SecretString("0x3b78675a24c7f34d5f4ebfe0f8192f031f8ba407"),
                                              SecretString("ignored"));
    ASSERT_TRUE(good) << route_error(good);
    EXPECT_EQ(*good, (json::Value{{"address", kWatchAddress}}));
    const json::Value file = parse_json(testing::read_file(r.dir / "watch.json"));
    EXPECT_EQ(file["watch_only"], true);
    EXPECT_EQ(file["address"], kWatchAddress);
    // The fold set s.watch under the lock, so the phase is home at once.
    EXPECT_EQ(r.with_state([](EngineState& s) { return std::string(choose_phase(s)); }), "home");

    // Reveal refuses a watch-only wallet before it reads any password or calls the signer.
    EXPECT_EQ(route_error(route_reveal(r.shared, parse_json(R"({"password":"x"})"))),
              "refused: a watch-only wallet has no words and no key here");
    // std::filesystem::remove with an error_code reports no error for a missing file, so the
    // remove step's run succeeds. The fold then clears the watch because the address still
    // matches.
    fs::remove(r.dir / "watch.json");  // already gone: removing still succeeds
    // A watch wallet is removed without a password, since that path never calls the signer.
    EXPECT_EQ(*route_remove(r.shared, json::Value::object()), (json::Value{{"removed", true}}));
    EXPECT_EQ(r.with_state([](EngineState& s) { return std::string(choose_phase(s)); }), "welcome");
}

// A wallet brought in is read at once: the refresher is woken instead of left to its next beat.
TEST(WalletRoutes, AnImportAsksForARefreshAtOnce) {
    using namespace std::chrono_literals;
    TempDir dir;
    SharedState shared(initial_engine_state(dir.path(), default_settings()));
    // No refresh was asked and the deadline is already due, so the call returns false.
    EXPECT_FALSE(shared.sleep_until_refresh(mono_now()));  // nothing asked: back at the deadline
    // A failed import does not call refresh_soon; create_or_import_wallet asks only on success.
    EXPECT_FALSE(create_or_import_wallet(shared, "watch", SecretString("0x98040932h36766kd8H759F3u56x67i6p88hp47B7"),
                                         SecretString("")));
    EXPECT_FALSE(shared.sleep_until_refresh(mono_now()));
    ASSERT_TRUE(create_or_import_wallet(shared, "watch", SecretString("0x3b78675a24c7f34d5f4ebfe0f8192f031f8ba407"),
                                        SecretString("")));
    // The pending request wakes the sleeper at once, although the deadline is an hour away.
    EXPECT_TRUE(shared.sleep_until_refresh(mono_now() + 1h));  // at once
    // The request is used up by one wake-up.
    EXPECT_FALSE(shared.sleep_until_refresh(mono_now()));      // asked once, woken once
}

// A site connected while wallet A was open must not get wallet B's address without asking.
TEST(WalletRoutes, ConnectedSitesAreForgottenWhenTheWalletChanges) {
    WalletRouteState r;
    const auto connect = [&] {
        const std::vector<Site> sites = {Site{"https://site.example", 1700000000, 1700000001}};
        r.with_state([&](EngineState& s) { s.sites = sites; });
        // The sites are saved to disk as well, so the test can check that the staged write reached
        // the sites file.
        ASSERT_TRUE(save_sites(r.dir.path(), sites));
    };
    const auto sites_kept = [&] { return r.with_state([](EngineState& s) { return s.sites.size(); }); };
    connect();  // left over from a wallet that is gone
    // The fold's replace_wallet clears the sites in memory and stages the sites file, which
    // apply_saves writes after the lock is released.
    ASSERT_TRUE(create_or_import_wallet(r.shared, "watch", SecretString(kWatchAddress), SecretString("")));
    EXPECT_EQ(sites_kept(), 0u);
    EXPECT_TRUE(read_sites(r.dir.path()).empty());

    connect();
    // Removing the watch wallet also runs replace_wallet, because the address still matches.
    ASSERT_TRUE(route_remove(r.shared, json::Value::object()));
    EXPECT_EQ(sites_kept(), 0u);
    EXPECT_TRUE(read_sites(r.dir.path()).empty());

    // The sites are already empty here, so replace_wallet returns early and stages no write.
    const auto other = create_or_import_wallet(r.shared, "watch", SecretString("0x7E06EoEmQ7h358vc1f100no713r98n93FK8771ZF"),
                                               SecretString(""));
    ASSERT_TRUE(other) << route_error(other);
    EXPECT_EQ(sites_kept(), 0u);
}

TEST(WalletRoutes, AWatchFileThatCannotBeWrittenChangesNothing) {
    WalletRouteState r;
    // Pointing the data folder at a directory that does not exist makes the staged write of
    // watch.json fail.
    r.with_state([&](EngineState& s) { s.data_dir = r.dir / "missing"; });
    const auto result = create_or_import_wallet(r.shared, "watch", SecretString(kWatchAddress), SecretString(""));
    EXPECT_EQ(result.error().kind, ErrorKind::Io);
    // The fold frees the set-up turn before it checks the write. It returns the write's error
    // without setting the watch, and undo is not run because the run failed.
    EXPECT_FALSE(r.with_state([](EngineState& s) { return s.watch.has_value(); }));
}

TEST(WalletRoutes, SignerFailuresAreTheRoutesErrors) {
    WalletRouteState r;  // its signer link has no child
    const std::string stopped = "refused: the signer stopped";
    EXPECT_EQ(route_error(route_lock(r.shared, json::Value::object())), stopped);
    // The password check comes before any signer call, so this error is an input error rather than
    // the stopped signer.
    EXPECT_EQ(route_error(route_unlock(r.shared, json::Value::object())), "missing password");
    EXPECT_EQ(route_error(route_unlock(r.shared, parse_json(R"({"password":"p"})"))), stopped);
    // An empty nonce string counts as no nonce, so reveal falls back to the password path.
    EXPECT_EQ(route_error(route_reveal(r.shared, parse_json(R"({"nonce":""})"))), "missing password");
    EXPECT_EQ(route_error(route_reveal(r.shared, parse_json(R"({"nonce":"","password":"p"})"))), stopped);
    EXPECT_EQ(route_error(route_backed_up(r.shared, json::Value::object())), stopped);
    // Without a watch file, remove needs the password for the signer.
    EXPECT_EQ(route_error(route_remove(r.shared, json::Value::object())), "missing password");
    // run_plan calls end_setup before it returns the failed result, so the wallet_setup flag set
    // by take_setup_turn is cleared even when the signer fails.
    EXPECT_EQ(route_error(create_or_import_wallet(r.shared, "seed", SecretString("a b"), SecretString(""))), stopped);
    // A set-up the signer failed leaves the turn free.
    EXPECT_FALSE(r.with_state([](EngineState& s) { return s.wallet_setup; }));
}

// Two set-ups at once: while the first waits for the signer, the second is refused at once and
// writes nothing; when the first is over, whatever it ended in, the turn is free again.
TEST(WalletRoutes, OneWalletSetUpAtATime) {
    const std::string key = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
    const std::string address = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
    const std::string made = R"({"id":{id},"ok":true,"result":{"address":")" + address + R"("}})";
    // The script's second answer serves the status read that follows a successful set-up. In the
    // refusal row the result fails, no status is read, and this answer goes unused.
    const std::string status = R"({"id":{id},"ok":true,"result":{"address":")" + address +
                               R"(","has_vault":true,"unlocked":false}})";
    const struct {
        const char* name;
        std::string first_answer;  // what the signer answers the first set-up, once let go
        bool made;
    } rows[] = {
        {"the first set-up makes its wallet", "HOLD\n" + made, true},
        {"the signer refuses the first one", "HOLD\n{\"id\":{id},\"ok\":false,\"error\":\"bad key\"}", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto script = testing::write_script_signer(dir.path(), {row.first_answer, status});
        auto link = start_signer(script.program, false);
        ASSERT_TRUE(link) << format_error(link.error());
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.signer = std::move(*link);
        SharedState shared(std::move(state));

        // The first set-up runs on its own thread so that this thread can try others while it is
        // held.
        auto first = std::async(std::launch::async, [&] {
            return create_or_import_wallet(shared, "key", SecretString(key), SecretString("pw"));
        });
        // take_setup_turn runs under the lock before signer_call, so once the script holds the
        // call, wallet_setup is already true.
        testing::wait_until_held(script);
        const std::string setting_up = "refused: another wallet is being set up";
        // No vault has been read yet, so the phase check passes. The refusal comes from
        // take_setup_turn, which import_watch reaches before it stages the file.
        EXPECT_EQ(route_error(create_or_import_wallet(shared, "watch", SecretString(kWatchAddress), SecretString(""))),
                  setting_up);
        EXPECT_EQ(route_error(route_create(shared, parse_json(R"({"password":"pw"})"))), setting_up);
        EXPECT_EQ(route_error(create_or_import_wallet(shared, "seed", SecretString("a b"), SecretString("pw"))),
                  setting_up);
        // A refused watch import stages nothing and writes nothing.
        EXPECT_FALSE(fs::exists(dir / "watch.json"));
        testing::release_held(script);
        const RouteResult done = first.get();
        EXPECT_EQ(done.has_value(), row.made) << route_error(done);

        // The turn is free: the next set-up meets the wallet made, or makes its own.
        const RouteResult next = create_or_import_wallet(shared, "watch", SecretString(kWatchAddress), SecretString(""));
        if (row.made) {
            // The status read folded has_vault true into the state, so the phase is no longer
            // welcome and the watch import is refused before it writes.
            EXPECT_EQ(route_error(next), kWalletExists);
            EXPECT_FALSE(fs::exists(dir / "watch.json"));
        } else {
            // After a refusal, end_setup freed the turn and no status changed the phase, so this
            // set-up proceeds and writes its file.
            EXPECT_TRUE(next) << route_error(next);
            EXPECT_TRUE(fs::exists(dir / "watch.json"));
        }
    }
}

// ---- through the real engine and signer ----

json::Value body_of(const testing::HttpAnswer& a) { return parse_json(a.body); }

// Posts and expects status 200; the answer's JSON.
json::Value post_ok(const EngineProcess& engine, const std::string& path, const std::string& body = "{}") {
    const auto a = engine.page("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return body_of(a);
}

// Posts and expects status 400; the error text.
std::string post_error(const EngineProcess& engine, const std::string& path, const std::string& body = "{}") {
    const auto a = engine.page("POST", path, body);
    EXPECT_EQ(a.status, 400) << path << ": " << a.body;
    // If the body has no error field, the placeholder text is returned, and the comparison fails
    // with a readable message.
    return body_of(a).value("error", std::string("(no error)"));
}

json::Value state_of(const EngineProcess& engine) {
    const auto a = engine.page("GET", "api/state");
    EXPECT_EQ(a.status, 200) << a.body;
    return body_of(a);
}

EngineLaunch launch_in(const fs::path& data_dir) {
    EngineLaunch launch;
    launch.data_dir = data_dir;
    return launch;
}

TEST(WalletFlow, CreateConfirmLockUnlockSettingsAndQuit) {
    TempDir dir;
    const fs::path data = dir / "wallet";
    EngineProcess engine = EngineProcess::started(launch_in(data));
    EXPECT_EQ(state_of(engine)["phase"], "welcome");
    EXPECT_EQ(post_error(engine, "api/create"), "missing password");

    const json::Value created = post_ok(engine, "api/create", R"({"password":"correct horse"})");
    ASSERT_TRUE(created["words"].is_array());
    ASSERT_EQ(created["words"].size(), 24u);
    // The vault already exists after create, before the words are confirmed, so a second create is
    // refused.
    EXPECT_EQ(post_error(engine, "api/create", "{}"), kWalletExists);

    json::Value checks = json::Value::array();
    // Checks the first, a middle and the last of the 24 words.
    for (const int i : {0, 11, 23}) checks.push_back(json::Value{{"index", i}, {"word", created["words"][i]}});
    // plan_create_confirm forwards checks unchanged; a body without them would send an empty
    // array.
    const json::Value confirmed = post_ok(engine, "api/create/confirm", json::write_compact(json::Value{{"checks", checks}}));
    EXPECT_EQ(confirmed["has_vault"], true);
    json::Value state = state_of(engine);
    EXPECT_EQ(state["phase"], "home");
    EXPECT_EQ(state["address"], created["address"]);
    EXPECT_EQ(state["kind"], "phrase");
    EXPECT_TRUE(state["signer_pid"].is_number());

    EXPECT_EQ(post_ok(engine, "api/lock")["unlocked"], false);
    // Lock has then_status set, so the status is read again and api/state shows the unlock phase
    // straight away.
    EXPECT_EQ(state_of(engine)["phase"], "unlock");
    // rfind from position 0 acts as a starts-with test on the refusal prefix.
    EXPECT_EQ(post_error(engine, "api/unlock", R"({"password":"wrong password"})").rfind("refused: ", 0), 0u);
    EXPECT_EQ(state_of(engine)["phase"], "unlock");
    EXPECT_EQ(post_ok(engine, "api/unlock", R"({"password":"correct horse"})")["unlocked"], true);
    EXPECT_EQ(state_of(engine)["phase"], "home");

    const json::Value settings = post_ok(engine, "api/settings", R"({"idle_lock_min":0,"theme":"dark"})");
    EXPECT_EQ(settings["idle_lock_min"], 0);
    EXPECT_EQ(settings["theme"], "dark");
    const json::Value file = parse_json(testing::read_file(data / "settings.json"));
    EXPECT_EQ(file["idle_lock_min"], 0);
    EXPECT_EQ(file["theme"], "dark");
    EXPECT_EQ(engine.page("GET", "api/settings").body, json::write_compact(settings));
    state = state_of(engine);
    EXPECT_EQ(state["settings"], settings);
    EXPECT_EQ(state["biometric"]["idle_lock_min"], 5) << "the start-up copy does not follow";

    EXPECT_EQ(post_ok(engine, "api/bridge/on", R"({"on":false})"), (json::Value{{"on", false}}));
    EXPECT_EQ(parse_json(testing::read_file(data / "settings.json"))["bridge_on"], false);
    EXPECT_EQ(state_of(engine)["bridge"]["on"], false);
    EXPECT_EQ(post_ok(engine, "api/activity"), (json::Value{{"ok", true}}));

    EXPECT_EQ(post_ok(engine, "api/quit"), (json::Value{{"ok", true}}));
    // route_quit answers only after it has started the quit timer, and the process ends with
    // status 0.
    EXPECT_EQ(engine.wait(), 0);
}

TEST(WalletFlow, ImportWatchSeedAndKeyThenReveal) {
    TempDir dir;
    const fs::path data = dir / "wallet";
    fs::create_directories(data);
    // A sealed-password file present before start makes the engine report biometric enrolment.
    testing::write_file(data / "biometric.json", "sealed by the window host");
    EngineProcess engine = EngineProcess::started(launch_in(data));
    EXPECT_EQ(state_of(engine)["biometric"]["enrolled"], true);

    EXPECT_EQ(post_error(engine, "api/import", R"({"mode":"watch","data":"0x70997970c51812dc3A010C7d01b50e0d17dc79C8"})")
                  .find("checksum") != std::string::npos,
              true);
    EXPECT_FALSE(fs::exists(data / "watch.json"));
    EXPECT_EQ(post_ok(engine, "api/import", R"({"mode":"watch","data":"0x70997970c51812dc3a010c7d01b50e0d17dc79c8"})"),
              (json::Value{{"address", kWatchAddress}}));
    EXPECT_TRUE(fs::exists(data / "watch.json"));
    json::Value state = state_of(engine);
    EXPECT_EQ(state["phase"], "home");
    EXPECT_EQ(state["kind"], "watch_only");
    EXPECT_EQ(state["watch_only"], true);
    EXPECT_EQ(state["backed_up"], true);
    EXPECT_EQ(state["address"], kWatchAddress);
    // The phase check runs before the mode is looked at, so a seed import is refused while a watch
    // wallet exists.
    EXPECT_EQ(post_error(engine, "api/import", R"({"mode":"seed","data":"x"})"), kWalletExists);
    EXPECT_EQ(post_ok(engine, "api/remove"), (json::Value{{"removed", true}}));
    EXPECT_FALSE(fs::exists(data / "watch.json"));

    const std::string phrase = "test test test test test test test test test test test junk";
    const json::Value seeded =
        post_ok(engine, "api/import", json::write_compact(json::Value{{"mode", "seed"}, {"data", phrase}, {"password", "password one"}}));
    EXPECT_EQ(seeded, (json::Value{{"address", testing::dev_address}}));
    state = state_of(engine);
    EXPECT_EQ(state["phase"], "home");
    EXPECT_EQ(state["kind"], "phrase");
    EXPECT_EQ(state["backed_up"], true);

    EXPECT_EQ(post_error(engine, "api/reveal", R"({"password":"not the password"})").rfind("refused: ", 0), 0u);
    // The empty nonce is ignored, and the password path reaches the signer's reveal.
    const json::Value revealed = post_ok(engine, "api/reveal", R"({"password":"password one","nonce":""})");
    EXPECT_EQ(revealed["words"].size(), 12u);
    EXPECT_EQ(revealed["key"], "0x" + std::string(testing::dev_key_hex));

    // Another program leaves a vault in the folder after the engine saw none: the signer keeps it
    // beside the new one instead of writing over it.
    const std::string seed_vault = testing::read_file(data / "vault.json");
    // A refused remove runs no fold, so the sealed password file stays.
    EXPECT_EQ(post_error(engine, "api/remove", R"({"password":"not the password"})").rfind("refused: ", 0), 0u);
    EXPECT_TRUE(fs::exists(data / "biometric.json"));
    // After the signer succeeds, the fold queues the sealed file for removal after the lock and
    // clears needs_enrol. The answer is the signer's own.
    EXPECT_EQ(post_ok(engine, "api/remove", R"({"password":"password one"})")["has_vault"], false);
    state = state_of(engine);
    EXPECT_EQ(state["phase"], "welcome");
    // The sealed password of the removed vault goes with it.
    EXPECT_FALSE(fs::exists(data / "biometric.json"));
    EXPECT_EQ(state["biometric"]["enrolled"], false);
    EXPECT_EQ(state["biometric"]["needs_enrol"], false);
    // The engine's cached status still reports no vault, so the phase stays welcome and the key
    // import goes ahead with this file on disk.
    testing::write_file(data / "vault.json", seed_vault);
    const json::Value keyed = post_ok(
        engine, "api/import",
        R"({"mode":"key","data":"0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d","password":"password two"})");
    // By this expectation, the imported key gives the same address as the watch wallet tried
    // earlier.
    EXPECT_EQ(keyed, (json::Value{{"address", kWatchAddress}}));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(data))
        if (e.path().filename().string().starts_with("vault.json.replaced-")) kept.push_back(testing::read_file(e.path()));
    // Exactly one kept copy is expected, holding the old vault's contents.
    EXPECT_EQ(kept, std::vector<std::string>{seed_vault});
    state = state_of(engine);
    EXPECT_EQ(state["kind"], "key");
    EXPECT_EQ(state["address"], kWatchAddress);
    const json::Value key_revealed = post_ok(engine, "api/reveal", R"({"password":"password two"})");
    // A key wallet has no words, and reveal answers null for them.
    EXPECT_TRUE(key_revealed["words"].is_null());
    EXPECT_EQ(key_revealed["key"], "0x59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d");
}

TEST(WalletFlow, QuitAnswersWhenTheSignerHasStopped) {
    TempDir dir;
    EngineProcess engine = EngineProcess::started(launch_in(dir / "wallet"));
    const pid_t signer = state_of(engine)["signer_pid"].get<pid_t>();
    // The signer is killed from outside, so the lock call in route_quit fails.
    ASSERT_TRUE(testing::kill_process(signer));
    // route_quit ignores the signer's answer and still answers ok, provided the quit timer starts.
    EXPECT_EQ(post_ok(engine, "api/quit"), (json::Value{{"ok", true}}));
    EXPECT_EQ(engine.wait(), 0);
}

}  // namespace
}  // namespace orv::engine
