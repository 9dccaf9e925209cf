/*
 * Exercises the engine's background refresher: the 5 s beat at which ticks are scheduled, the idle
 * lock that locks the signer and forgets open quotes once the idle minutes are over, the tick that
 * drops old website requests and reads the chosen node, and the time bound on a signer that stops
 * answering. Most tests build their state with scripted_state, whose signer gives the listed
 * answers in order and logs each request. requests then reads that log to see what a tick asked.
 * The last test wraps the state in SharedState to check that a tick stuck on the signer leaves
 * page requests answerable.
 */
#include "engine/threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/bridge/request_queue.hpp"
#include "engine/http/router.hpp"
#include "engine/state.hpp"
#include "engine/chain/chain_follow.hpp"
#include "testing/engine_process.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using namespace std::chrono_literals;
using testing::TempDir;

// A state whose node is a loopback port nobody serves, with a scripted signer.
EngineState scripted_state(const TempDir& dir, const std::vector<std::string>& answers,
                           testing::ScriptSigner* signer_out = nullptr) {
    Settings settings = default_settings();
    settings.rpc = testing::unused_loopback_url();
    settings.rpc_named = true;
    // One idle minute, so the idle-lock tests below probe the threshold at 60 s, 60 s plus 1 ns,
    // 61 s and 65 s after the last activity.
    settings.idle_lock_min = 1;
    EngineState state = initial_engine_state(dir.path(), settings);
    auto s = testing::write_script_signer(dir.path(), answers);
    state.signer = std::move(*start_signer(s.program, false));
    // The cache starts out unlocked, so idle_lock_tick treats the signer as lockable without
    // asking it first; tests that need another status overwrite this field.
    state.cached_signer_status = json::Value{{"unlocked", true}};
    if (signer_out != nullptr) *signer_out = s;
    return state;
}

std::string requests(const testing::ScriptSigner& s) {
    // Empty when the log file does not exist; the tests read that as the signer never having been
    // asked anything.
    return std::filesystem::exists(s.requests_log) ? testing::read_file(s.requests_log) : "";
}

// A queued website request with a fixed origin; only its id and creation instant vary between
// tests.
PendingRequest request_made_at(std::uint64_t id, Instant created) {
    PendingRequest r;
    r.id = id;
    r.origin = "https://site.example";
    r.created = created;
    return r;
}

// Ticks keep a 5 s beat however long each waited on the node; turns a tick overran are skipped,
// not made up one after another.
TEST(Refresher, TicksKeepTheirBeat) {
    const Instant t0 = mono_now();
    struct Case {
        std::chrono::milliseconds tick_ended;  // after the beat at t0
        std::chrono::seconds next;             // the next beat, after t0
    };
    // Each next beat is the first multiple of 5 s after t0 that lies strictly after the tick's
    // end. For example, an end at 5000 ms is exactly on a beat, so the next is 10 s. An end at
    // 12500 ms overran the 10 s beat, so that beat is skipped and the next is 15 s.
    const std::vector<Case> cases = {
        {0ms, 5s}, {1200ms, 5s}, {4999ms, 5s}, {5000ms, 10s}, {5001ms, 10s}, {12500ms, 15s}, {15000ms, 20s},
    };
    for (const Case& c : cases) EXPECT_EQ(next_refresh(t0, t0 + c.tick_ended), t0 + c.next) << c.tick_ended.count();
}

TEST(Refresher, IdleLockFiresOnlyAfterMoreThanTheSettingsMinutes) {
    TempDir dir;
    testing::ScriptSigner signer;
    EngineState state = scripted_state(dir, {R"({"id":{id},"ok":true,"result":{"unlocked":false}})",
                                             R"({"id":{id},"ok":true,"result":{"unlocked":false}})"},
                                       &signer);
    const Instant t0 = mono_now();
    state.last_activity = t0;
    state.quotes["0xaa"] = OpenQuote{};

    idle_lock_tick(state, t0 + 60s);  // exactly the minute: not yet
    EXPECT_EQ(requests(signer), "");
    EXPECT_EQ(state.quotes.size(), 1u);

    // One nanosecond past the minute is enough: the tick sends lock, then status to refresh the
    // cache, and clears the open quote.
    idle_lock_tick(state, t0 + 60s + 1ns);
    EXPECT_EQ(requests(signer), "{\"id\":1,\"op\":\"lock\"}\n{\"id\":2,\"op\":\"status\"}\n");
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_EQ(state.cached_signer_status, (json::Value{{"unlocked", false}}));
    EXPECT_EQ(state.last_activity, t0);  // the lock itself is no activity

    idle_lock_tick(state, t0 + 65s);  // locked now: nothing more is asked
    EXPECT_EQ(requests(signer), "{\"id\":1,\"op\":\"lock\"}\n{\"id\":2,\"op\":\"status\"}\n");
}

TEST(Refresher, AFailedStatusKeepsTheOldCacheSoTheLockIsTriedAgain) {
    TempDir dir;
    testing::ScriptSigner signer;
    // The first answer acknowledges the lock; the second makes the status request fail, so the
    // cache has to keep its old value.
    EngineState state = scripted_state(dir, {R"({"id":{id},"ok":true})", R"({"id":{id},"ok":false,"error":"busy"})"},
                                       &signer);
    const Instant t0 = mono_now();
    state.last_activity = t0;
    idle_lock_tick(state, t0 + 61s);
    EXPECT_EQ(state.cached_signer_status, (json::Value{{"unlocked", true}}));
    // The cache still says unlocked, so this tick locks again. The script has no answers left, so
    // lock and status both get its default answer, which then replaces the cache.
    idle_lock_tick(state, t0 + 66s);
    EXPECT_EQ(requests(signer),
              "{\"id\":1,\"op\":\"lock\"}\n{\"id\":2,\"op\":\"status\"}\n"
              "{\"id\":3,\"op\":\"lock\"}\n{\"id\":4,\"op\":\"status\"}\n");
    EXPECT_EQ(state.cached_signer_status, json::Value::object());  // the scripted default answer
}

TEST(Refresher, IdleLockNeverFiresWhenItMustNot) {
    struct Case {
        std::string name;
        std::uint64_t idle_lock_min;
        bool watch_only;
        json::Value status;
    };
    // Each case alone must keep the tick silent even 24 hours after the last activity. Zero
    // minutes turn the lock off and a watch file means watch-only. The cache must be an object
    // holding a boolean true under unlocked. The largest minute count must not fire either,
    // however it is turned into a duration.
    const std::vector<Case> cases = {
        {"minutes 0", 0, false, json::Value{{"unlocked", true}}},
        {"watch-only", 1, true, json::Value{{"unlocked", true}}},
        {"locked", 1, false, json::Value{{"unlocked", false}}},
        {"unlocked missing", 1, false, json::Value::object()},
        {"unlocked not a boolean", 1, false, json::Value{{"unlocked", "true"}}},
        {"status not an object", 1, false, json::Value::array()},
        {"minutes beyond any clock", ~std::uint64_t{0}, false, json::Value{{"unlocked", true}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::ScriptSigner signer;
        // A fresh directory and a signer with no answers for each case, so any request at all
        // would show up in its own log.
        EngineState state = scripted_state(dir, {}, &signer);
        state.settings.idle_lock_min = c.idle_lock_min;
        if (c.watch_only) state.watch = WatchFile{};
        state.cached_signer_status = c.status;
        const Instant t0 = mono_now();
        state.last_activity = t0;
        idle_lock_tick(state, t0 + 24h);
        EXPECT_EQ(requests(signer), "") << c.name;
    }
}

TEST(Refresher, WebsiteRequestsAreDroppedAt185Seconds) {
    TempDir dir;
    EngineState state = scripted_state(dir, {});
    state.cached_signer_status = json::Value::object();
    const Instant now = mono_now();
    auto& queue = *state.request_queue;
    // The ages straddle the 185 s bound. Exactly 185 s and 200 s are dropped, 184.9 s stays, and a
    // request dated after now, whose age is negative, also stays.
    queue.requests.push_back(request_made_at(1, now - 185s));
    queue.requests.push_back(request_made_at(2, now - 184900ms));
    queue.requests.push_back(request_made_at(3, now - 200s));
    queue.requests.push_back(request_made_at(4, now + 10s));  // made "later" than now: kept
    refresher_tick(state, now);
    std::vector<std::uint64_t> left;
    for (const auto& r : pending_requests(queue)) left.push_back(r.id);
    EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 4}));
}

TEST(Refresher, TheTickReadsTheChosenNode) {
    TempDir dir;
    EngineState state = scripted_state(dir, {});
    ::testing::internal::CaptureStderr();
    // choose_endpoint writes to stderr; that output is captured and thrown away so it stays out of
    // the test log.
    choose_endpoint(state);
    (void)::testing::internal::GetCapturedStderr();
    // The named node is an unused loopback port, so the tick's eth_chainId call fails; the failure
    // shows up as node_ok false with the call named in node_error.
    refresher_tick(state, mono_now());
    EXPECT_EQ(state.endpoint_url, state.settings.rpc);
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Named);
    EXPECT_FALSE(state.node_ok);
    EXPECT_TRUE(state.node_error.starts_with("node: eth_chainId: ")) << state.node_error;
}

TEST(Refresher, AHungSignerFailsTheTickAfterTheBoundAndTheApiGoesOn) {
    TempDir dir;
    testing::ScriptSigner signer;
    // A first request is answered, so the bound below is not spent starting the signer (slow under
    // wine or on a busy machine); then `lock` gets a stale answer and none at all.
    EngineState state = scripted_state(dir, {"{\"id\":{id},\"ok\":true,\"result\":{}}", "{\"id\":{prev},\"ok\":true}\nHANG"}, &signer);
    // Spends the first answer on a status call with request id 1. The lock that follows is
    // therefore request 2, and the stale answer echoes id 1.
    ASSERT_TRUE(signer_call(state.signer, "status", json::Value::object()));
    // From here on, every signer request waits at most 2 s for its answer.
    state.signer.set_answer_limit(2000ms);
    const Instant t0 = mono_now();
    state.last_activity = t0;
    // From here SharedState owns the state; the tick and the page handler below both reach it
    // through that object.
    SharedState shared(std::move(state));
    ::testing::internal::CaptureStderr();
    // The lock first receives the stale answer, which is logged and dropped, and then nothing
    // more. After the 2 s bound the tick fails, and the cache keeps its unlocked value.
    idle_lock_tick(shared, t0 + 61s);
    EXPECT_EQ((*shared.lock())->cached_signer_status, (json::Value{{"unlocked", true}}));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Its own line: the earlier tests' signers drop answers to request 0.
    EXPECT_NE(err.find("engine: dropped a signer answer to request 1 while waiting for 2\n"), std::string::npos) << err;
    const std::string prefix = page_prefix("0123456789abcdef0123456789abcdef");
    // A page request after the failed tick still gets its answer, which shows that the tick
    // released the shared state.
    const HttpResponse r = handle_page_request(prefix, shared, HttpRequest{"POST", prefix + "api/activity", {}, {}});
    EXPECT_EQ(r.body, R"({"ok":true})");
}

}  // namespace
}  // namespace orv::engine
