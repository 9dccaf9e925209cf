/*
 * Builds the wallet's fixed network presets from one table of constants and matches a node's
 * reported chain id and genesis hash against them. Every preset goes through preset(), so symbol,
 * decimals and the proposed flag are the same everywhere, and genesis_pinned starts true exactly
 * when a hash is given. chain_presets() rebuilds the list on each call, so callers own and may
 * change what the lookups return, and find_chain_preset falls back to unknown_chain_preset when no
 * entry fits.
 */
#include "core/chain/chain.hpp"

#include <algorithm>

#include "core/chain/report.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The genesis block hashes that pin the three lab chains, and where their nodes are reached.
// Every preset is built from this one table.
constexpr std::string_view kDevnetGenesis = "0xe0e02efe52069bfda0a6bd771c87493c478160151fa60d51383261b315a0f6f9";
constexpr std::string_view kDevnet4Genesis = "0x5b254942f2e89847d4460c3cf2ab79d0767adb409f195f8c41c70fa3994a4429";
constexpr std::string_view kDevnet5Genesis = "0x5d6831ebe237e9136612ff036cb6467911748140702de33622429480e13b681b";
constexpr std::string_view kLabHostA = "lab-a.orvane.invalid";
constexpr std::string_view kLabHostB = "lab-b.orvane.invalid";
constexpr std::string_view kHostedHost = "rpc.orvane.invalid";
constexpr std::string_view kLocalNode = "http://127.0.0.1:8545";

constexpr std::string_view kRegistryAddress = "0x0000000000000000000000000000000000000b0d";
// Chain 7310 carries two lab chains told apart only by their genesis hash.
constexpr std::uint64_t kSharedChainId = 7310;
// A node of this chain that reports another genesis is still taken for devnet5, but unpinned.
constexpr std::uint64_t kDevnet5ChainId = 7315;

// Joins scheme, host and port, so port 8578 gives a URL ending in ":8578".
std::string http(std::string_view host, int port) {
    return "http://" + std::string(host) + ":" + std::to_string(port);
}

// Every preset that has an authority gets the same registry with sortition set; only the version
// differs, 2 for devnet4 and 3 for devnet5.
ChainAuthority registry_authority(std::uint32_t version) {
    return {parse_address(kRegistryAddress).value(), version, true};
}

ChainPreset preset(std::string name, std::vector<std::string> rpc, std::optional<std::string_view> genesis,
                   std::uint64_t chain_id, std::optional<ChainAuthority> authority) {
    ChainPreset p;
    p.name = std::move(name);
    p.symbol = "ORV";
    p.rpc = std::move(rpc);
    if (genesis) p.genesis = std::string(*genesis);
    p.chain_id = chain_id;
    p.authority = authority;
    p.decimals = 18;
    p.proposed = true;
    // Here pinned simply means a hash was given; unknown_chain_preset and find_chain_preset's
    // devnet5 branch clear it afterwards when the hash came from a node.
    p.genesis_pinned = genesis.has_value();
    return p;
}

// Folds only A to Z, byte by byte, so the result does not depend on the locale.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool same_ascii_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

ChainPreset devnet_preset() {
    return preset("Orvane devnet", {std::string(kLocalNode)}, kDevnetGenesis, kSharedChainId, std::nullopt);
}

ChainPreset devnet4_preset() {
    return preset("Orvane devnet4", {http(kLabHostA, 8578), http(kLabHostB, 8578)}, kDevnet4Genesis, kSharedChainId,
                  registry_authority(2));
}

ChainPreset devnet5_preset() {
    return preset("Orvane devnet5",
                  {"https://" + std::string(kHostedHost) + "/devnet5/rpc", http(kLabHostA, 8608), http(kLabHostB, 8608),
                   http(kLabHostB, 8618)},
                  kDevnet5Genesis, kDevnet5ChainId, registry_authority(3));
}

ChainPreset anvil_preset() {
    return preset("anvil (local)", {std::string(kLocalNode)}, std::nullopt, 31337, std::nullopt);
}

std::vector<ChainPreset> chain_presets() {
    return {devnet_preset(), devnet4_preset(), devnet5_preset(), anvil_preset()};
}

std::optional<ChainPreset> preset_by_name(std::string_view name) {
    // The range-for keeps the temporary list alive for the whole loop, so the matched preset can
    // be moved out of it.
    for (ChainPreset& p : chain_presets())
        if (p.name == name) return std::move(p);
    return std::nullopt;
}

ChainPreset find_chain_preset(std::uint64_t chain_id, std::optional<std::string_view> genesis) {
    std::optional<std::string> g;
    // Trimming and lower-casing first lets an answer with surrounding spaces, a newline or
    // upper-case digits match the stored lower-case hash; an absent hash stays absent.
    if (genesis) g = ascii_lowercase(trim(*genesis));
    for (ChainPreset& p : chain_presets()) {
        if (p.chain_id != chain_id) continue;
        // Only anvil has no hash: it is returned for its chain id whatever genesis the node
        // reports, while a hashless preset on the shared chain id or with an authority is never
        // chosen this way.
        if (!p.genesis) {
            if (chain_id != kSharedChainId && !p.authority) return std::move(p);
            continue;
        }
        // With no reported hash the pinned presets cannot be told apart, so chain 7310 with no
        // hash ends as an unknown chain.
        if (!g) continue;
        if (same_ascii_folded(*g, *p.genesis)) return std::move(p);
        // Any other hash on chain 7315, even an empty one, still yields devnet5, carrying the
        // node's folded hash and marked unpinned.
        if (chain_id == kDevnet5ChainId) {
            p.genesis = *g;
            p.genesis_pinned = false;
            return std::move(p);
        }
    }
    return unknown_chain_preset(chain_id, g ? std::optional<std::string_view>(*g) : std::nullopt);
}

ChainPreset unknown_chain_preset(std::uint64_t chain_id, std::optional<std::string_view> genesis) {
    ChainPreset p = preset("chain " + std::to_string(chain_id), {}, genesis, chain_id, std::nullopt);
    p.genesis_pinned = false;
    return p;
}

json::Value chain_authority_json(const ChainAuthority& authority) {
    json::Value v = json::Value::object();
    v["registry"] = address_json_value(authority.registry);
    v["registry_version"] = authority.registry_version;
    v["sortition"] = authority.sortition;
    return v;
}

}  // namespace orv
