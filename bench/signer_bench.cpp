// Transactions signed through the real signer over its line protocol, one request at a time as
// the engine sends them, beside the same signing done in this process.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/records.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/signing.hpp"
#include "platform/child.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// The same key is imported into the signer's vault and used in this process, so both sides sign
// the same transactions.
const char* kKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";

orv::json::Value payment(std::uint64_t nonce) {
    // Only the nonce varies, so each of the n requests is a distinct transaction; amounts are
    // decimal strings.
    return {{"type", "eip1559"},     {"chain_id", 7310},        {"nonce", nonce},
            {"max_priority_fee_per_gas", "1000000000"}, {"max_fee_per_gas", "2000000000"},
            {"gas_limit", 21000},    {"to", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"},
            {"value", "1500000000000000000"}, {"data", "0x"}};
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    using namespace orv;
    const int n = 3000;
    const WalletKey key = key_from_hex(kKey).value();
    const std::string from = to_checksum(key.address());
    const std::string network = "Orvane devnet";

    // The requests, made before any timing.
    std::vector<std::string> requests;
    // Parsing and sentence building happen here, outside both timed loops; each request carries id
    // i and the sentences the in-process loop checks.
    std::vector<Transaction> txs;
    std::vector<std::vector<std::string>> shown;
    for (int i = 0; i < n; ++i) {
        const json::Value tx = payment(static_cast<std::uint64_t>(i));
        txs.push_back(read_transaction_value(json::to_node(tx)).value());
        shown.push_back(transaction_sentences(txs.back(), key.address(), network));
        requests.push_back(json::write_compact(json::Value{
            {"id", i}, {"op", "sign_tx"}, {"transaction", tx}, {"from", from}, {"network", network}, {"sentences", shown.back()}}));
    }

    // In this process: the same road (sentences checked, sign, recover).
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        if (!sign_transaction(key, txs[i], key.address(), network, shown[i])) return 1;
    }
    // Signatures per second; for example, 3000 in 0.5 s gives 6000.
    const double in_process = n / seconds_since(start);

    // The process id in the folder name keeps runs at the same time from sharing a vault.
    const auto dir = std::filesystem::temp_directory_path() / ("orvane-signer-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto child = platform::LineChild::start({std::string(ORVANE_BINARY_DIR) + "/signer/orvane-signer"},
                                            std::map<std::string, std::string>{{"ORVANE_SIGNER_LIGHT_KDF", "1"}})
                     .value();
    // One line out, one line back; success needs both layers of read_line's result and the literal
    // text "ok":true in the reply.
    auto call = [&](const std::string& line) {
        if (!child.send_line(line)) return false;
        auto reply = child.read_line();
        return reply && *reply && (*reply)->find("\"ok\":true") != std::string::npos;
    };
    // The vault is opened and the key imported before timing; the || stops at the first refusal.
    if (!call(json::write_compact(json::Value{{"op", "open"}, {"path", (dir / "vault.json").string()}})) ||
        !call(json::write_compact(json::Value{{"op", "import_key"}, {"key", kKey}, {"password", "bench password"}}))) {
        std::fprintf(stderr, "signer_bench: the signer did not take the key\n");
        return 1;
    }
    start = Clock::now();
    // Each request waits for its reply before the next is sent, with nothing pipelined.
    for (const auto& r : requests) {
        if (!call(r)) {
            std::fprintf(stderr, "signer_bench: a request failed\n");
            return 1;
        }
    }
    const double piped = n / seconds_since(start);
    child.finish();
    std::filesystem::remove_all(dir);

    std::printf("sign_tx through the signer   %8.0f per second (%d requests, one at a time)\n", piped, n);
    std::printf("sign+recover in one process  %8.0f per second\n", in_process);
    // A ratio below 1 means the signer process signs fewer per second than this process.
    std::printf("ratio                        %8.2f\n", piped / in_process);
    return 0;
}
