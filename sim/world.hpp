// The parts one run of the simulator holds while its schedule runs: the development node and the
// blocks it is made to mine, the node of ours, the engine of the moment (started again after each
// restart), the sampling of api/state, and the log the judge reads at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "sim/run.hpp"
#include "testing/dev_node.hpp"
#include "testing/engine_process.hpp"
#include "testing/fault_node.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"

namespace orv::sim {

// The website that asks the wallet to pay, connected at the start.
inline constexpr const char* kSite = "https://shop.example";

class World {
public:
    World(const Schedule& schedule, const RunSettings& settings);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    void run_step(const Step& step);
    void settle();
    RunLog finish();

private:
    // ---- the engine ----
    void start_engine();
    void end_engine(Ending ending);
    void restart(const Restart& restart);
    testing::HttpAnswer page(const std::string& method, const std::string& path, const std::string& body = {});
    std::optional<json::Value> state();
    void unlock_and_wait();
    void connect_site();

    // ---- the roads (roads.cpp) ----
    bool shown_going(std::size_t intent);
    void pay(const Step& step);
    void pay_on_page(const Step& step);
    void pay_on_site(const Step& step);
    void pay_with_tool(std::size_t intent);
    Review quote(std::size_t intent, std::string& quote_id);
    bool approves(const Review& review, const Step& step) const;
    json::Value site_ask(std::uint16_t port, const std::string& body);

    // ---- the chain ----
    void make_blocks();
    void mine_one();
    void reorganise_now(std::uint64_t depth);
    // Asks the block thread for a reorganisation and waits until it is made.
    void reorganise(std::uint64_t depth);
    json::Value node_call(const std::string& method, json::Value params = json::Value::array());
    void read_chain();
    bool settled();

    // ---- what was seen ----
    void sample_forever();
    void sample();
    void note(const std::string& text);
    std::chrono::milliseconds since_start() const;

    const Schedule& schedule_;
    RunSettings settings_;
    std::string key_hex_;
    std::string account_;  // checksummed
    testing::TempDir dir_;
    std::filesystem::path data_dir_;
    testing::DevNode node_;
    testing::FaultNode shape_;
    std::uint64_t funded_at_ = 0;  // the block that gave the account its coins
    Clock::time_point started_ = Clock::now();

    std::mutex engine_mutex_;
    std::shared_ptr<testing::EngineProcess> engine_;
    std::atomic<std::uint16_t> bridge_port_{0};

    std::mutex log_mutex_;
    RunLog log_;
    std::map<std::string, RowSeen> last_rows_;
    std::map<std::string, OutcomeSeen> last_outcomes_;  // the sampler's own

    std::atomic<std::int64_t> blocks_paused_until_{0};  // steady-clock ticks
    std::atomic<bool> fast_blocks_{false};

    // The block thread's asks and its end.
    std::mutex stop_mutex_;
    std::condition_variable stop_wake_;
    bool stopping_ = false;
    std::optional<std::uint64_t> reorg_asked_;
    std::thread blocks_;
    std::thread sampler_;
    int next_call_id_ = 100;
};

// Damages one data file of the folder as `damage` says; what it did, or why it did nothing.
std::string damage_file(const std::filesystem::path& data_dir, const Damage& damage);

}  // namespace orv::sim
