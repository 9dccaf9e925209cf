// Quote-to-hash latency of a payment through the engine's quote and send as the page's requests
// run them on the shared state (node calls, the real signer over its line protocol, the envelope
// checks, the payment's history record synced to disk) beside the same node calls made directly,
// one after another, with the transaction signed in this process, against the development node,
// rounds interleaved in one run. Then the time a payment the node refuses for itself takes to be
// answered, through a proxy in front of the same node that refuses every broadcast in a node's words.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/envelope.hpp"
#include "core/chain/keys.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTo = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr const char* kPassword = "bench password";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool must(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "send_bench: %s failed\n", what);
    return ok;
}

// The quote's node calls and one send, made directly.
bool direct_round(orv::rpc::RpcClient& client, const orv::WalletKey& key, const orv::ChainPreset& chain,
                  const orv::U256& value) {
    using namespace orv;
    const Address to = parse_address(kTo).value();
    auto nonce = rpc::get_transaction_count(client, key.address());
    auto fees = rpc::quote_fees(client);
    if (!nonce || !fees) return false;
    const json::Value call = engine::call_object(key.address(), to, value, {});
    if (!rpc::call_contract(client, call)) return false;
    (void)rpc::trace_call(client, call);  // the development node has no tracer: one refused call
    Eip1559Tx tx{chain.chain_id, *nonce, fees->max_priority_fee, fees->max_fee, 21000, to, value, {}};
    auto signed_envelope = sign_unsigned_envelope(build_unsigned_envelope(chain.name, key.address(), tx), key);
    return signed_envelope && rpc::send_raw_transaction(client, signed_envelope->raw).has_value();
}

// The engine's quote, then its send; the time of each in milliseconds, none on a failure.
std::optional<std::pair<double, double>> engine_round(orv::engine::SharedState& shared) {
    auto start = Clock::now();
    auto quote = orv::engine::quote_payment(shared, kTo, "0.001");
    if (!quote) return std::nullopt;
    const double quoted = ms_since(start);
    start = Clock::now();
    if (!orv::engine::send_quoted(shared, (*quote)["quote_id"].get<std::string>(), std::nullopt)) return std::nullopt;
    return std::pair{quoted, ms_since(start)};
}

}  // namespace

int main() {
    using namespace orv;
    const int rounds = 100;
    testing::DevNode node;
    testing::TempDir dir;
    engine::EngineState state = engine::initial_engine_state(dir.path(), engine::default_settings());
    state.settings.rpc = node.url();
    state.settings.rpc_named = true;
    state.endpoint_url = node.url();
    state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
    auto link = engine::start_signer(testing::binary_path("signer/orvane-signer"), true);
    if (!must(link.has_value(), "starting the signer")) return 1;
    state.signer = std::move(*link);
    for (const auto& [op, params] : {std::pair<const char*, json::Value>{"open", {{"path", (dir / "vault.json").string()}}},
                                     {"import_key", {{"chain_id", testing::dev_chain_id},
                                                     {"key", std::string(testing::dev_key_hex)},
                                                     {"password", kPassword}}},
                                     {"unlock", {{"password", kPassword}}}}) {
        auto answer = engine::signer_call(state.signer, op, params);
        if (!answer) {
            std::fprintf(stderr, "send_bench: the signer's %s: %s\n", op, format_error(answer.error()).c_str());
            return 1;
        }
    }
    if (!must(engine::refresh_signer_status(state).has_value(), "reading the signer's status")) return 1;
    const std::filesystem::path data_dir = state.data_dir;
    const std::shared_ptr<engine::DataFileWriter> files = state.files;
    engine::SharedState shared(std::move(state));
    refresh_chain(shared);  // the genesis, which the quote's node basis names
    const ChainPreset chain = (*shared.lock())->chain;

    const WalletKey key = key_from_hex(testing::dev_key_hex).value();
    rpc::RpcClient client = rpc::new_rpc_client(node.url());
    const U256 value = parse_amount("0.001").value();
    std::vector<double> through_engine, quotes, sends, direct, history_writes;
    for (int i = 0; i < rounds + 5; ++i) {  // the first five warm up both roads
        const auto e = engine_round(shared);
        if (!must(e.has_value(), "the engine's quote and send")) return 1;
        auto start = Clock::now();
        if (!must(direct_round(client, key, chain, value), "the direct calls")) return 1;
        const double d = ms_since(start);
        // What the history record alone costs (appended and synced on every send, before its answer).
        engine::Sent sent;
        sent.hash = "0x" + std::string(64, '0');
        start = Clock::now();
        (void)engine::write_staged(engine::stage_sent(files, data_dir, sent));
        const double w = ms_since(start);
        if (i < 5) continue;
        through_engine.push_back(e->first + e->second);
        quotes.push_back(e->first);
        sends.push_back(e->second);
        direct.push_back(d);
        history_writes.push_back(w);
    }
    const double me = median(through_engine);
    const double md = median(direct);
    std::printf("quote to hash, %d payments each, development node on loopback, medians\n", rounds);
    std::printf("  through the engine: %.2f ms (quote %.2f, send %.2f)\n", me, median(quotes), median(sends));
    std::printf("  node calls direct:  %.2f ms\n", md);
    std::printf("  ratio engine/direct: %.2f\n", md > 0 ? me / md : 0.0);
    std::printf("  of the engine's time, the history record synced: %.2f ms\n", median(history_writes));

    testing::FakeNode refusing;
    refusing.pass_on(node.port());
    refusing.handle("eth_sendRawTransaction", [](const testing::FakeRequest& r) {
        return testing::FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", "insufficient funds for gas * price + value"}});
    });
    if (auto s = shared.lock()) {
        (*s)->settings.rpc = refusing.url();
        (*s)->endpoint_url = refusing.url();
    }
    std::vector<double> refused;
    for (int i = 0; i < 5; ++i) {
        auto quote = engine::quote_payment(shared, kTo, "0.001");
        if (!must(quote.has_value(), "the quote of a refused payment")) return 1;
        const auto start = Clock::now();
        if (!must(!engine::send_quoted(shared, (*quote)["quote_id"].get<std::string>(), std::nullopt), "the refusal")) return 1;
        refused.push_back(ms_since(start));
    }
    std::printf("a payment the node refuses, answered after %.0f ms (median of %zu)\n", median(refused), refused.size());
    return 0;
}
