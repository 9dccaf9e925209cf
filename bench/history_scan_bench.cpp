// History-scan throughput against the development node holding a few thousand blocks, beside a
// plain ethers v6 program reading the same blocks and receipts from the same node in the same
// run. The engine's scan goes step by step as the refresher drives it (40 blocks a step, the scan
// file replaced after each); ethers reads one block at a time and, in a second mode, 40 blocks
// per batch. Each figure is the best of three interleaved rounds, in wall time, since the work is
// waiting on the node.
//
//   history_scan_bench [BLOCKS]   (default 3000; a payment touching the address every 10 blocks)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/state.hpp"
#include "platform/process.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/support.hpp"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

// Folder holding the ethers scan program and its lock file; install_ethers checks for
// node_modules/ethers beneath it, and ethers_scan runs scan.mjs from it.
const std::filesystem::path kEthersDir = std::filesystem::path(ORVANE_SOURCE_DIR) / "bench" / "ethers-scan";

// Prints the cause under the program's name and exits with status 1, so any failed step ends the
// benchmark before a partial figure is printed.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "history_scan_bench: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + format_error(r.error()));
    return std::move(*r);
}

// Payments from the development key every tenth block, the rest empty blocks.
std::uint64_t fill_chain(const std::string& url, std::uint64_t blocks) {
    rpc::RpcClient client(url);
    const WalletKey key = must(key_from_hex(testing::dev_key_hex), "key");
    const Address to = must(parse_address("0x00000000000000000000000000000000000000d1"), "address");
    // The nonce is read from the node once and then counted up locally, so each later transaction
    // needs no further lookup.
    std::uint64_t nonce = must(rpc::get_transaction_count(client, key.address()), "nonce");
    // One fee quote serves every transaction in the fill.
    const rpc::FeeQuote fees = must(rpc::quote_fees(client), "fees");
    // One payment per ten requested blocks; for example, 3000 gives 300 payments.
    for (std::uint64_t n = 0; n < blocks / 10; ++n) {
        const Transaction tx = Eip1559Tx{testing::dev_chain_id, nonce++, fees.max_priority_fee, fees.max_fee, 21000, to,
                                         from_u64(1000 + n), {}};
        const Signature sig = must(sign_hash(key, keccak256(encode_signing_payload(tx))), "sign");
        must(rpc::send_raw_transaction(client, encode_signed_tx(tx, sig)), "send");
        // Nine empty blocks are mined after each payment, which spaces the payments out along the
        // chain.
        must(rpc::rpc_call(client, "anvil_mine", json::Value::array({9})), "mine");
    }
    // The head the node reports is returned, not the count asked for, and becomes the fixed end of
    // every scan below.
    return must(rpc::get_block_number(client), "head");
}

// A default Run has seconds 0, which keep in main treats as "no result yet".
struct Run {
    double seconds = 0;
    std::uint64_t blocks = 0;
    std::size_t rows = 0;
    double rate() const { return static_cast<double>(blocks) / seconds; }
};

// The engine's scan from a fresh data folder until it reaches the head.
Run engine_scan(const std::string& url, std::uint64_t head, const std::string& genesis) {
    // A fresh temporary data folder means no scan file exists yet, so every round scans the whole
    // range from scratch.
    testing::TempDir dir;
    engine::EngineState state = engine::initial_engine_state(dir.path(), engine::default_settings());
    state.endpoint_url = url;
    state.node_ok = true;
    state.genesis = genesis;
    // head_block is pinned, so the scan has a fixed end instead of chasing new blocks.
    state.head_block = head;
    state.watch = engine::WatchFile{true, must(parse_address(testing::dev_address), "address"), 0};
    engine::SharedState shared(std::move(state));
    // Done once no scan exists or its scanned_to has reached head; the state is read under its
    // read lock.
    const auto scanned = [&] {
        auto s = shared.lock_to_read();
        return !(*s)->history_scan || (*s)->history_scan->scanned_to == head;
    };
    const auto start = Clock::now();
    // Each scan_history call is one step, as the refresher would make it; the do-while makes at
    // least one call, which may be what creates the scan.
    do {
        engine::scan_history(shared);
    } while (!scanned());
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Counted as the range from head minus scan_start_depth through head, inclusive; a depth of
    // 2000 gives 2001 blocks, the same range main passes to ethers.
    r.blocks = engine::scan_start_depth + 1;
    auto s = shared.lock_to_read();
    // Rows are the entries the scan found, or 0 when no scan exists.
    r.rows = (*s)->history_scan ? (*s)->history_scan->entries.size() : 0;
    return r;
}

void install_ethers() {
    // Only the presence of the ethers package is checked, so an existing install is reused as it
    // stands.
    if (std::filesystem::exists(kEthersDir / "node_modules" / "ethers")) return;
    std::fprintf(stderr, "history_scan_bench: installing ethers from bench/ethers-scan/package-lock.json\n");
    platform::ProcessOptions o;
    o.cwd = kEthersDir.string();
    auto r = platform::run_process({"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"}, o);
    // A process that did not run reports the formatted error, and a nonzero exit reports its
    // stderr.
    if (!r || r->exit_code != 0) die("npm ci failed: " + (r ? r->err : format_error(r.error())));
}

// The seconds come from the program's own JSON report, not from this process's clock; blocks and
// rows are read from the same object.
Run ethers_scan(const std::string& url, std::uint64_t from, std::uint64_t to, const std::string& mode) {
    auto out = must(platform::run_process({"node", (kEthersDir / "scan.mjs").string(), url,
                                           std::to_string(testing::dev_chain_id), std::to_string(from),
                                           std::to_string(to), std::string(testing::dev_address), mode}),
                    "node");
    if (out.exit_code != 0) die("the ethers program failed: " + out.err);
    auto v = json::parse(out.out);
    if (!v) die("the ethers program printed: " + out.out);
    Run r;
    r.seconds = v->at("seconds").get<double>();
    r.blocks = v->at("blocks").get<std::uint64_t>();
    r.rows = v->at("rows").get<std::size_t>();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // strtoull yields 0 for a non-numeric argument, which the check below rejects.
    const std::uint64_t blocks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
    if (blocks < engine::scan_start_depth + 1) die("BLOCKS must be above 2000, the depth a new scan starts at");
    install_ethers();
    testing::DevNode node;
    const std::string url = node.url();
    const std::uint64_t head = fill_chain(url, blocks);
    rpc::RpcClient client(url);
    const std::string genesis = must(rpc::get_genesis_hash(client), "genesis");
    // The start is the same depth below head that a new engine scan uses, so both sides read the
    // same blocks.
    const std::uint64_t from = head - engine::scan_start_depth;
    std::printf("history scan: blocks %llu to %llu of the development node (payments every 10th block)\n",
                static_cast<unsigned long long>(from), static_cast<unsigned long long>(head));

    Run best_engine, best_seq, best_batch;
    // The run with the higher rate is kept; an empty slot, marked by seconds 0, takes the first
    // run.
    auto keep = [](Run& best, const Run& r) {
        if (best.seconds == 0 || r.rate() > best.rate()) best = r;
    };
    // The three kinds run in turn within each round, so any drift in the node's speed falls on all
    // of them alike.
    for (int round = 0; round < 3; ++round) {
        keep(best_engine, engine_scan(url, head, genesis));
        keep(best_seq, ethers_scan(url, from, head, "sequential"));
        keep(best_batch, ethers_scan(url, from, head, "batched"));
    }
    std::printf("  engine scan_history        %8.1f blocks/s  (%llu blocks, %zu rows, %.3f s)\n", best_engine.rate(),
                static_cast<unsigned long long>(best_engine.blocks), best_engine.rows, best_engine.seconds);
    std::printf("  ethers v6, one at a time   %8.1f blocks/s  (%zu receipts' rows, %.3f s)\n", best_seq.rate(),
                best_seq.rows, best_seq.seconds);
    std::printf("  ethers v6, 40-block batches %7.1f blocks/s  (%.3f s)\n", best_batch.rate(), best_batch.seconds);
    // A ratio above 1 means the engine scanned more blocks per second than that ethers mode.
    std::printf("  engine / ethers one at a time: %.2f; engine / ethers batched: %.2f\n",
                best_engine.rate() / best_seq.rate(), best_engine.rate() / best_batch.rate());
    return 0;
}
