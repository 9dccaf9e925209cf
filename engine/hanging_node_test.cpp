// The engine's own pace against a node whose broadcasts hang: the start, the page, the head and
// the idle lock each keep their time while the follow sends the open payments again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "core/json.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::EngineLaunch;
using testing::EngineProcess;

class HangingBroadcasts : public testing::DevNodeSuite {};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

json::Value state_of(const EngineProcess& engine) {
    const auto a = engine.page("GET", "api/state");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).value_or(json::Value::object());
}

json::Value post(const EngineProcess& engine, const std::string& path, const std::string& body) {
    const auto a = engine.page("POST", path, body);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return json::parse(a.body).value_or(json::Value::object());
}

// Three open payments of the development account that the node never saw, at free nonces: the
// follow sends each again from its bytes, and the node in front never answers a broadcast.
TEST_F(HangingBroadcasts, HoldNeitherTheStartNorThePageNorTheHeadNorTheIdleLock) {
    testing::FakeNode proxy;
    proxy.pass_on(node_->port());
    proxy.never_answer("eth_sendRawTransaction");
    rpc::RpcClient client(node_->url());
    const Address dev = parse_address(testing::dev_address).value();
    const std::uint64_t pending = rpc::get_transaction_count(client, dev).value();
    const std::string genesis = rpc::get_genesis_hash(client).value();
    testing::TempDir dir;
    std::vector<Sent> history;
    for (std::uint64_t i = 0; i < 3; ++i) {
        Sent s;
        // Bytes the node never takes, under their own hash: kept bytes are used only when they hash
        // to their record.
        s.raw = "0x02f86c" + std::string(39, '1') + std::to_string(i);
        s.hash = hex_encode(keccak256(hex_decode(s.raw).value()));
        s.to = dev;
        s.sent_unix = unix_now();
        s.sentences = {"Send"};
        s.chain_id = testing::dev_chain_id;
        s.genesis = genesis;
        s.from = dev;
        s.nonce = pending + i;
        history.push_back(std::move(s));
    }
    ASSERT_TRUE(save_history(dir.path(), history));
    // Their sender is the wallet in use (watched): only its payments are sent again.
    ASSERT_TRUE(save_watch_file(dir.path(), WatchFile{true, dev, unix_now()}));

    EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = proxy.url();
    const auto started_at = Clock::now();
    EngineProcess engine = EngineProcess::started(launch);
    // The node answers every read at once: the start waits for the reads, never for a broadcast
    // (each of which would hold it for the client's whole bound, 30 s). A sanitized engine on a
    // loaded machine took 13 s to start without any.
    static_assert(rpc::Timeouts{}.total >= std::chrono::seconds(30));
    EXPECT_LT(seconds_since(started_at), 20.0) << engine.stderr_text();

    // While the broadcasts hang, the page answers at once and the head keeps its pace.
    for (int round = 0; round < 3; ++round) {
        const std::uint64_t head = rpc::get_block_number(client).value() + 1;
        node_->call("anvil_mine", json::Value::array({"0x1"}));
        const auto mined_at = Clock::now();
        std::uint64_t shown = 0;
        while (shown < head && seconds_since(mined_at) < 20) {
            const auto asked_at = Clock::now();
            const json::Value state = state_of(engine);
            EXPECT_LT(seconds_since(asked_at), 2.0) << round;
            shown = state["node"]["block"].get<std::uint64_t>();
            if (shown < head) std::this_thread::sleep_for(200ms);
        }
        // A refresh every 5 s: the new head within two of them, however long a broadcast hangs.
        EXPECT_LT(seconds_since(mined_at), 12.0) << round;
        EXPECT_GE(shown, head) << round;
    }
    // The follow did send them again.
    std::size_t broadcasts = 0;
    for (const auto& r : proxy.requests()) broadcasts += r.method == "eth_sendRawTransaction" ? 1 : 0;
    EXPECT_GE(broadcasts, 1u);

    // A wallet set to lock after a minute without requests is locked a few seconds after it,
    // broadcasts hanging or not.
    post(engine, "api/settings", R"({"idle_lock_min":1})");
    post(engine, "api/remove", "{}");
    const json::Value created = post(engine, "api/create", R"({"password":"correct horse"})");
    ASSERT_TRUE(created["words"].is_array()) << created;
    json::Value checks = json::Value::array();
    for (const int i : {0, 11, 23}) checks.push_back(json::Value{{"index", i}, {"word", created["words"][i]}});
    post(engine, "api/create/confirm", json::write_compact(json::Value{{"checks", checks}}));
    ASSERT_EQ(state_of(engine)["phase"], "home");
    const auto last_request = Clock::now();
    std::this_thread::sleep_until(last_request + 67s);
    EXPECT_EQ(state_of(engine)["phase"], "unlock");
}

}  // namespace
}  // namespace orv::engine
