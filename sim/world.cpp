/*
 * Runs one simulated schedule against a development node, which the engine reaches through
 * `shape_`. The constructor funds a seed-derived account, turns automining off, starts the engine,
 * imports and unlocks the key and connects the website. Only then does it start two threads:
 * `make_blocks` mines on a timer and makes requested reorganisations, and `sample_forever` polls
 * api/state into the log. `run_schedule` runs the steps, then `settle`, then `finish`, which stops
 * both threads, reads the whole chain and moves the log out. `log_` and `last_rows_` are shared
 * under `log_mutex_`, `engine_` under `engine_mutex_`, and the stop flag and reorganisation
 * request under `stop_mutex_`.
 */
#include "sim/world.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/chain/payment_follow.hpp"
#include "sim/text.hpp"

namespace orv::sim {

namespace {

using json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The same password is given at import and at every unlock, so the two must stay equal.
constexpr const char* kPassword = "simulated user's password";

// The account's key, drawn from the seed: each seed pays from an account of its own.
std::string key_for(std::uint64_t seed) {
    // The same seed always yields the same key and account; two seeds give two different texts and
    // so different keys.
    const std::string text = "orvane money rules " + std::to_string(seed);
    return hex_encode(keccak256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace

// `shape_` is built from `node_.port()` and `data_dir_` from `dir_`, so both rely on those members
// being declared, and thus constructed, before them.
World::World(const Schedule& schedule, const RunSettings& settings)
    : schedule_(schedule), settings_(settings), data_dir_(dir_.path() / "data"), shape_(node_.port()) {
    key_hex_ = key_for(schedule.seed);
    auto key = key_from_hex(key_hex_);
    if (!key) throw std::runtime_error("the seed's key does not read");
    account_ = to_checksum(key->address());
    log_.schedule = schedule;
    log_.account = lowered(account_);
    log_.started = started_;
    // The account is funded while the node mines at once; from then on the simulator makes the
    // blocks, so that payments wait in the node's pool between them.
    node_call("anvil_mine", Value::array({"0x3"}));
    // `value()` throws `std::bad_optional_access` when the schedule's balance does not parse, and
    // the run stops before anything is funded.
    const U256 balance = parse_amount(schedule.balance).value();
    node_.send_from_dev(Value{{"to", account_}, {"value", to_quantity(balance.bytes)}});
    // The head right after funding is kept as the lowest block a reorganisation may keep;
    // `reorganise_now` never replaces it or anything below it.
    funded_at_ = number_of(node_call("eth_blockNumber"));
    node_call("evm_setAutomine", Value::array({false}));
    shape_.reads(schedule.reads);
    start_engine();
    // Any status but 200 ends the run here, with the engine's answer in the message.
    const auto imported = page("POST", "api/import",
                               Value{{"mode", "key"}, {"data", key_hex_}, {"password", kPassword}}.dump());
    if (imported.status != 200) throw std::runtime_error("the key was not imported: " + imported.body);
    unlock_and_wait();
    connect_site();
    // Both threads start only once the engine is unlocked and the site connected, so every sample
    // and every block meets a ready engine.
    blocks_ = std::thread([this] { make_blocks(); });
    sampler_ = std::thread([this] { sample_forever(); });
    note("the account " + account_ + " holds " + schedule.balance + " ORV; the engine runs");
}

// `stopping_` is set under the mutex, so the predicates of both threads' waits see it. The joins
// are guarded because `finish` may already have joined the threads.
World::~World() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wake_.notify_all();
    if (sampler_.joinable()) sampler_.join();
    if (blocks_.joinable()) blocks_.join();
}

milliseconds World::since_start() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - started_); }

void World::note(const std::string& text) {
    char at[32];
    // For example, 12345 ms since the start gives the prefix "[  12.3 s] ".
    std::snprintf(at, sizeof at, "[%6.1f s] ", static_cast<double>(since_start().count()) / 1000.0);
    // `note` is called from the main thread, the block thread and the sampler alike.
    std::lock_guard lock(log_mutex_);
    log_.notes.push_back(at + text);
}

// ---- the engine ----

void World::start_engine() {
    // The bridge's port is named: a free one may be taken by another program before the engine
    // binds it, and then the engine is started once more on another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The port is whatever follows the URL's last colon; a URL ending ":40123" gives 40123.
        const std::string free_url = testing::unused_loopback_url();
        const auto port = static_cast<std::uint16_t>(std::stoi(free_url.substr(free_url.rfind(':') + 1)));
        testing::EngineLaunch launch;
        launch.data_dir = data_dir_;
        launch.rpc = shape_.url();
        launch.args = {"--port", "0", "--bridge-port", std::to_string(port)};
        launch.env[std::string(engine::follow_scale_variable)] = std::to_string(settings_.follow_scale);
        auto engine = std::make_shared<testing::EngineProcess>(testing::EngineProcess::started(launch));
        // The wait ends as soon as the bridge answers `eth_chainId` or the engine reports that it
        // could not listen; otherwise it ends when `eventually`'s limit runs out.
        const bool listening = testing::eventually([&] {
            return site_ask(port, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId"})").contains("result") ||
                   engine->stderr_text().find("could not listen") != std::string::npos;
        });
        // An engine is kept only if it answered and did not report a listen failure. Otherwise the
        // loop tries a new port, up to five times in all.
        if (listening && engine->stderr_text().find("could not listen") == std::string::npos) {
            // `engine_` and `bridge_port_` change together under the lock, because the sampler
            // copies `engine_` through `page` at any moment.
            std::lock_guard lock(engine_mutex_);
            engine_ = std::move(engine);
            bridge_port_ = port;
            return;
        }
    }
    throw std::runtime_error("the engine's bridge found no free port");
}

// The pointer is copied under the lock and used outside it, so a slow `wait` never holds up `page`
// in the sampler.
void World::end_engine(Ending ending) {
    std::shared_ptr<testing::EngineProcess> engine;
    {
        std::lock_guard lock(engine_mutex_);
        engine = engine_;
    }
    // `kill` uses the process object's own ending; the gentler ending sends SIGTERM so the engine
    // may shut down by itself.
    if (ending == Ending::kill) engine->kill();
    else ::kill(engine->pid(), SIGTERM);
    const int status = engine->wait();
    note(std::string(ending == Ending::kill ? "killed" : "asked to end") + " the engine; it ended with " +
         std::to_string(status));
}

// The data folder is damaged only between the end and the new start, while no engine has its files
// open. The engine then has to be unlocked again before the next step.
void World::restart(const Restart& r) {
    end_engine(r.ending);
    if (r.damage) note(damage_file(data_dir_, *r.damage));
    start_engine();
    unlock_and_wait();
    note("started the engine again");
}

// The local copy of the shared pointer keeps this engine object alive through the call, even if a
// restart replaces `engine_` meanwhile. Any exception becomes a default-built answer.
testing::HttpAnswer World::page(const std::string& method, const std::string& path, const std::string& body) {
    std::shared_ptr<testing::EngineProcess> engine;
    {
        std::lock_guard lock(engine_mutex_);
        engine = engine_;
    }
    try {
        return engine->page(method, path, body);
    } catch (const std::exception&) {
        return {};
    }
}

// Gives nothing unless the status is 200 and the body parses as a JSON object.
std::optional<Value> World::state() {
    const testing::HttpAnswer got = page("GET", "api/state");
    if (got.status != 200) return std::nullopt;
    auto v = json::parse(got.body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

void World::unlock_and_wait() {
    const auto unlocked = page("POST", "api/unlock", Value{{"password", kPassword}}.dump());
    if (unlocked.status != 200) throw std::runtime_error("the wallet did not unlock: " + unlocked.body);
    // Waits up to 60 s for the home phase, a known balance and a node state of "ok". On a timeout
    // the error shows just those fields and the bridge's.
    const bool ready = testing::eventually(
        [&] {
            const auto s = state();
            return s && (*s)["phase"] == "home" && (*s)["balance_known"] == true && (*s)["node"]["state"] == "ok";
        },
        seconds(60));
    if (!ready) {
        const auto s = state();
        throw std::runtime_error("the engine did not read the node after unlocking: " +
                                 (s ? json::write_compact(Value{{"phase", (*s)["phase"]}, {"balance_known", (*s)["balance_known"]},
                                                                {"node", (*s)["node"]}, {"bridge", (*s)["bridge"]}})
                                    : std::string("no state")));
    }
}

// Speaks to the bridge as `kSite`. A failed request or an unparseable body both come back as a
// null value.
json::Value World::site_ask(std::uint16_t port, const std::string& body) {
    try {
        auto parsed = json::parse(testing::http_raw(port, testing::bridge_post_text(port, kSite, body)).body);
        return parsed ? *parsed : Value();
    } catch (const std::exception&) {
        return Value();
    }
}

void World::connect_site() {
    const std::uint16_t port = bridge_port_;
    // The website's request waits for the wallet's decision, so it runs on its own thread while
    // this one approves it through the engine's pages.
    std::thread asker([&] { (void)site_ask(port, R"({"jsonrpc":"2.0","id":1,"method":"eth_requestAccounts"})"); });
    // Approves the first pending request whose origin is `kSite`, checking again until one shows
    // up or 60 s pass.
    const bool asked = testing::eventually(
        [&] {
            auto pending = json::parse(page("GET", "api/bridge/pending").body);
            if (!pending || !pending->is_array()) return false;
            for (const Value& r : *pending) {
                if (r["origin"] != kSite) continue;
                page("POST", "api/bridge/decide", Value{{"id", r["id"]}, {"yes", true}}.dump());
                return true;
            }
            return false;
        },
        seconds(60));
    // Joined before returning in either case, because the thread holds references to this frame's
    // locals.
    asker.join();
    if (!asked) throw std::runtime_error("the website's connect was never shown");
}

// ---- the chain ----

Value World::node_call(const std::string& method, Value params) { return node_.call(method, std::move(params)); }

// Each block's time is keyed by its number. A later reorganisation overwrites the times of the
// numbers it replaces.
void World::mine_one() {
    node_call("evm_mine");
    const std::uint64_t head = number_of(node_call("eth_blockNumber"));
    std::lock_guard lock(log_mutex_);
    log_.block_made[head] = Clock::now();
}

// The blocks above the one that funded the account are replaced, at most `depth` of them: the
// account's coins are never taken away by the chain, only its payments.
void World::reorganise_now(std::uint64_t depth) {
    const std::uint64_t head = number_of(node_call("eth_blockNumber"));
    // With the head at 20, `funded_at_` at 12 and a depth of 10, only 8 blocks, 13 to 20, are
    // replaced. With the head at or below `funded_at_` nothing happens.
    depth = std::min(depth, head > funded_at_ ? head - funded_at_ : 0);
    if (depth == 0) return;
    node_call("anvil_reorg", Value::array({depth, Value::array()}));
    const auto now = Clock::now();
    std::lock_guard lock(log_mutex_);
    // The replaced numbers run from head − depth + 1 to head, for example 13 to 20 above, and all
    // get the reorganisation's time.
    for (std::uint64_t n = head - depth + 1; n <= head; ++n) log_.block_made[n] = now;
    log_.reorganised.push_back(now);
}

// The one thread that moves the chain, so that a block and a reorganisation never meet.
void World::make_blocks() {
    for (;;) {
        // `settle` switches this to 400 ms; until then the run's own interval applies. It is read
        // again on each turn.
        const milliseconds every = fast_blocks_ ? milliseconds(400) : settings_.block_every;
        std::optional<std::uint64_t> reorg;
        {
            std::unique_lock lock(stop_mutex_);
            // The wait ends early for a stop or a reorganisation request, so a request is served
            // without waiting out the interval.
            stop_wake_.wait_for(lock, every, [&] { return stopping_ || reorg_asked_; });
            if (stopping_) return;
            // The request is copied while the lock is held; the chain calls below run without it,
            // so `reorganise` and the destructor are never blocked by the node.
            reorg = reorg_asked_;
        }
        try {
            // A reorganisation turn makes no ordinary block. Blocks are skipped while the clock's
            // tick count is below `blocks_paused_until_`, which `settle` sets back to 0.
            if (reorg) reorganise_now(*reorg);
            else if (Clock::now().time_since_epoch().count() >= blocks_paused_until_) mine_one();
        } catch (const std::exception& e) {
            // A failed chain call is logged and the loop goes on, so one bad answer from the node
            // does not stop block making.
            note(std::string(reorg ? "the reorganisation failed: " : "a block was not made: ") + e.what());
        }
        // The request is cleared and waiters are woken even when it failed, so `reorganise` always
        // returns.
        if (reorg) {
            std::lock_guard lock(stop_mutex_);
            reorg_asked_.reset();
            stop_wake_.notify_all();
        }
    }
}

void World::reorganise(std::uint64_t depth) {
    std::unique_lock lock(stop_mutex_);
    reorg_asked_ = depth;
    stop_wake_.notify_all();
    // Returns once the block thread has cleared the request, or at once when the world is
    // stopping.
    stop_wake_.wait(lock, [&] { return stopping_ || !reorg_asked_; });
}

void World::read_chain() {
    const std::uint64_t head = number_of(node_call("eth_blockNumber"));
    // Three calls per block in each batch, so a batch holds at most 120 calls.
    constexpr std::uint64_t kPerBatch = 40;
    for (std::uint64_t from = 0; from <= head; from += kPerBatch) {
        Value batch = Value::array();
        const std::uint64_t to = std::min(head, from + kPerBatch - 1);
        for (std::uint64_t n = from; n <= to; ++n) {
            const Value at = quantity_of(n);
            // The ids encode both block and call: block 5 uses 15 for the block, 16 for the
            // balance and 17 for the nonce. Answers are matched by id, not by position.
            batch.push_back(Value{{"jsonrpc", "2.0"}, {"id", 3 * n}, {"method", "eth_getBlockByNumber"}, {"params", Value::array({at, true})}});
            batch.push_back(Value{{"jsonrpc", "2.0"}, {"id", 3 * n + 1}, {"method", "eth_getBalance"}, {"params", Value::array({account_, at})}});
            batch.push_back(Value{{"jsonrpc", "2.0"}, {"id", 3 * n + 2}, {"method", "eth_getTransactionCount"}, {"params", Value::array({account_, at})}});
        }
        const testing::HttpAnswer got = testing::http_request(node_.port(), "POST", "/", batch.dump(), {{"Content-Type", "application/json"}});
        auto answers = json::parse(got.body);
        if (!answers || !answers->is_array()) throw std::runtime_error("the node gave no chain: " + got.body);
        std::map<std::uint64_t, Value> by_id;
        // An answer without a result maps to a null value under its id.
        for (Value& a : *answers) by_id[a.value("id", std::uint64_t{0})] = a.value("result", Value());
        for (std::uint64_t n = from; n <= to; ++n) {
            BlockView block;
            block.number = n;
            block.balance = from_quantity(by_id[3 * n + 1].get<std::string>()).value_or(U256{});
            block.count = number_of(by_id[3 * n + 2]);
            for (const Value& tx : by_id[3 * n].value("transactions", Value::array())) {
                // Only transactions sent from the run's account go into the chain view; addresses
                // are compared in lower case.
                if (lowered(tx.value("from", "")) != log_.account) continue;
                block.txs.push_back(MinedTx{lowered(tx.value("hash", "")), number_of(tx["nonce"]),
                                            lowered(tx.value("to", "")), from_quantity(tx.value("value", "0x0")).value_or(U256{})});
            }
            // `log_` is changed here without its mutex; `finish`, the one caller, calls this only
            // after both threads are joined.
            log_.chain.push_back(std::move(block));
        }
    }
}

// Every payment the engine broadcast reads as the chain has it: in a block when it is in one, and
// with a row of its own otherwise.
bool World::settled() {
    // The rows are copied so that no node call is made while `log_mutex_` is held.
    std::map<std::string, RowSeen> rows;
    {
        std::lock_guard lock(log_mutex_);
        rows = last_rows_;
    }
    for (const testing::TakenBroadcast& b : shape_.broadcasts()) {
        // Only broadcasts with `first` set and a non-empty hash are judged.
        if (!b.first || b.hash.empty()) continue;
        const auto row = rows.find(b.hash);
        // A broadcast with no history row yet means the engine has not caught up, so the run is
        // not settled.
        if (row == rows.end()) return false;
        const Value receipt = node_call("eth_getTransactionReceipt", Value::array({b.hash}));
        const bool in_block = row->second.state == "included" || row->second.state == "reverted";
        // A payment the node has a receipt for must show as included or reverted. One without a
        // receipt passes whatever its row says.
        if (!receipt.is_null() && !in_block) return false;
    }
    return true;
}

// Lifting the pause and speeding up blocks lets any payment waiting in the pool be mined.
void World::settle() {
    blocks_paused_until_ = 0;
    fast_blocks_ = true;
    note("settling: blocks every 400 ms");
    const auto start = Clock::now();
    for (;;) {
        std::this_thread::sleep_for(seconds(1));
        const auto waited = Clock::now() - start;
        // After `settle_most` the wait stops whatever the state. Between `settle_least` and then,
        // it stops as soon as `settled()` holds.
        if (waited >= settings_.settle_most) break;
        if (waited >= settings_.settle_least && settled()) break;
    }
}

// `finish` must be called once, after `settle`; it joins both threads and moves the log out.
RunLog World::finish() {
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_wake_.notify_all();
    sampler_.join();
    blocks_.join();
    // One last sample after the threads have ended, so the log holds the state as it was at the
    // end.
    sample();
    std::shared_ptr<testing::EngineProcess> engine;
    {
        std::lock_guard lock(engine_mutex_);
        engine = engine_;
    }
    log_.engine_stderr = engine->stderr_text();
    // Only a note is added when the engine does not answer; the log is still returned.
    if (!state()) log_.engine_trouble = "the engine did not answer api/state at the end";
    read_chain();
    log_.ended = Clock::now();
    log_.broadcasts = shape_.broadcasts();
    log_.reached = shape_.reached();
    // The final rows are those of the last sample, including the one made just above.
    log_.final_rows = last_rows_;
    return std::move(log_);
}

// ---- what was seen ----

void World::sample() {
    const auto s = state();
    if (!s) return;
    const auto at = Clock::now();
    std::map<std::string, RowSeen> rows;
    {
        std::lock_guard lock(log_mutex_);
        // Only rows of kind "sent" are followed.
        for (const Value& row : (*s)["history"]) {
            if (row.value("kind", "") != "sent") continue;
            // A row the history scan found on the chain names a payment only by its outcome there.
            if (row.value("from_scan", false)) {
                const std::string hash = lowered(row.value("hash", ""));
                // Inside one sample, a row the engine made itself replaces a scanned row of the
                // same hash, but a scanned row never replaces it.
                if (!rows.contains(hash)) rows[hash] = RowSeen{at, hash, row.value("outcome", ""), false, false, true};
                continue;
            }
            RowSeen seen{at, lowered(row.value("hash", "")), row.value("state", ""), row.value("came_back", false),
                         row.contains("turn_used")};
            rows[seen.hash] = seen;
            // A row is logged when its hash is new, when its state, return or turn flag changed,
            // or when the previous sighting was only a scanned row.
            const auto last = last_rows_.find(seen.hash);
            if (last == last_rows_.end() || last->second.state != seen.state || last->second.came_back != seen.came_back ||
                last->second.turn_used != seen.turn_used || last->second.scanned)
                log_.rows.push_back(seen);
        }
        // `last_rows_` is replaced as a whole, so hashes missing from this sample are dropped from
        // it.
        last_rows_ = std::move(rows);
    }
    // The outcomes that changed; one that says a payment went after all is checked against the
    // node's blocks there and then.
    std::vector<OutcomeSeen> changed;
    for (const Value& o : (*s)["bridge"]["outcomes"]) {
        if (!o.value("hash", Value()).is_string()) continue;
        OutcomeSeen seen{at, lowered(o["hash"].get<std::string>()), o.value("state", ""), o.value("text", "")};
        const auto last = last_outcomes_.find(seen.hash);
        // An outcome whose state and text match the previous sighting of that hash is skipped, so
        // each change is logged once.
        if (last != last_outcomes_.end() && last->second.state == seen.state && last->second.text == seen.text) continue;
        if (seen.text.starts_with(kAfterAll)) {
            try {
                // Whether the node has a receipt is recorded at the moment the outcome is seen; if
                // the call throws, the field keeps its default.
                seen.in_block_then = !node_call("eth_getTransactionReceipt", Value::array({seen.hash})).is_null();
            } catch (const std::exception&) {
            }
        }
        last_outcomes_[seen.hash] = seen;
        changed.push_back(std::move(seen));
    }
    // The lock is taken only to append, after the node calls for the outcomes are done.
    std::lock_guard lock(log_mutex_);
    log_.outcomes.insert(log_.outcomes.end(), changed.begin(), changed.end());
}

void World::sample_forever() {
    for (;;) {
        {
            std::unique_lock lock(stop_mutex_);
            // Samples about every 300 ms and returns as soon as `stopping_` is seen, without a
            // last sample; `finish` makes that one.
            if (stop_wake_.wait_for(lock, milliseconds(300), [&] { return stopping_; })) return;
        }
        sample();
    }
}

RunLog run_schedule(const Schedule& schedule, const RunSettings& settings) {
    // If a step or the settling throws, the destructor stops both threads as the exception leaves
    // this frame.
    World world(schedule, settings);
    for (const Step& step : schedule.steps) world.run_step(step);
    world.settle();
    return world.finish();
}

}  // namespace orv::sim
