/*
 * Tests the preset table and the chain lookups: each preset's fields, find_chain_preset across
 * matching, case-changed, foreign and missing genesis hashes, the unknown-chain fallback, exact
 * name lookup and the authority's JSON form. Expected values come from the same preset functions,
 * so the cases check which preset is chosen and what is changed on it rather than restating the
 * table.
 */
#include "core/chain/chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

const std::string kOtherHash = "0x1111111111111111111111111111111111111111111111111111111111111111";

// Upper-cases only the hex digits after index 2, keeping the "0x" prefix lower-case, so lookups
// are tested against case-changed hashes.
std::string upper_hex(std::string s) {
    for (std::size_t i = 2; i < s.size(); ++i)
        if (s[i] >= 'a' && s[i] <= 'f') s[i] = static_cast<char>(s[i] - 'a' + 'A');
    return s;
}

TEST(Chain, PresetTable) {
    const std::vector<ChainPreset> presets = chain_presets();
    ASSERT_EQ(presets.size(), 4U);
    // chain_presets must list the presets in exactly this order, since the rows below are matched
    // by index.
    EXPECT_EQ(presets[0], devnet_preset());
    EXPECT_EQ(presets[1], devnet4_preset());
    EXPECT_EQ(presets[2], devnet5_preset());
    EXPECT_EQ(presets[3], anvil_preset());

    const Address registry = parse_address("0x0000000000000000000000000000000000000b0d").value();
    struct Row {
        const char* name;
        std::size_t urls;
        bool pinned;
        std::uint64_t chain_id;
        std::optional<ChainAuthority> authority;
    };
    // One flag stands for both having a stored hash and being pinned, since every built preset
    // with a hash is pinned.
    const std::vector<Row> rows = {
        {"Orvane devnet", 1, true, 7310, std::nullopt},
        {"Orvane devnet4", 2, true, 7310, ChainAuthority{registry, 2, true}},
        {"Orvane devnet5", 4, true, 7315, ChainAuthority{registry, 3, true}},
        {"anvil (local)", 1, false, 31337, std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ChainPreset& p = presets[i];
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.symbol, "ORV");
        EXPECT_EQ(p.rpc.size(), rows[i].urls);
        EXPECT_EQ(p.genesis.has_value(), rows[i].pinned);
        if (p.genesis) {
            // 66 is "0x" plus 64 hex digits.
            EXPECT_EQ(p.genesis->size(), 66U);
            EXPECT_EQ(p.genesis->substr(0, 2), "0x");
        }
        EXPECT_EQ(p.genesis_pinned, rows[i].pinned);
        EXPECT_EQ(p.chain_id, rows[i].chain_id);
        EXPECT_EQ(p.authority, rows[i].authority);
        EXPECT_EQ(p.decimals, 18U);
        EXPECT_TRUE(p.proposed);
    }
    EXPECT_EQ(presets[0].rpc[0], "http://127.0.0.1:8545");
    EXPECT_EQ(presets[3].rpc[0], "http://127.0.0.1:8545");
    EXPECT_TRUE(presets[2].rpc[0].starts_with("https://"));
    EXPECT_TRUE(presets[2].rpc[0].ends_with("/devnet5/rpc"));
    EXPECT_TRUE(presets[2].rpc[3].ends_with(":8618"));
    // The three pinned hashes tell the lab chains apart.
    EXPECT_NE(presets[0].genesis, presets[1].genesis);
    EXPECT_NE(presets[1].genesis, presets[2].genesis);
}

TEST(Chain, FindPreset) {
    // The hashes are taken from the presets, so the cases stay right if the table's hashes change.
    const std::string g1 = *devnet_preset().genesis, g2 = *devnet4_preset().genesis, g3 = *devnet5_preset().genesis;
    ChainPreset devnet5_unpinned = devnet5_preset();
    devnet5_unpinned.genesis = kOtherHash;
    devnet5_unpinned.genesis_pinned = false;
    ChainPreset devnet5_empty = devnet5_preset();
    devnet5_empty.genesis = "";
    devnet5_empty.genesis_pinned = false;

    struct Case {
        std::uint64_t chain_id;
        std::optional<std::string> genesis;
        ChainPreset expected;
    };
    // On 7310 a trimmed, folded hash picks devnet or devnet4 and any other or no hash falls to the
    // unknown preset; on 7315 any reported hash, even an empty one or devnet's, returns devnet5
    // unpinned with that hash; 31337 always gives anvil unchanged; chain 1 is never matched.
    const std::vector<Case> cases = {
        {7310, "  " + upper_hex(g1) + " \n", devnet_preset()},
        {7310, g1, devnet_preset()},
        {7310, g2, devnet4_preset()},
        {7310, " " + upper_hex(kOtherHash) + " ", unknown_chain_preset(7310, kOtherHash)},
        {7310, std::nullopt, unknown_chain_preset(7310, std::nullopt)},
        {7315, g3, devnet5_preset()},
        {7315, upper_hex(g3), devnet5_preset()},
        {7315, "\t" + upper_hex(kOtherHash), devnet5_unpinned},
        {7315, "", devnet5_empty},
        {7315, std::nullopt, unknown_chain_preset(7315, std::nullopt)},
        {7315, g1, [&] { ChainPreset p = devnet5_preset(); p.genesis = g1; p.genesis_pinned = false; return p; }()},
        {31337, kOtherHash, anvil_preset()},
        {31337, std::nullopt, anvil_preset()},
        {1, " " + upper_hex(kOtherHash), unknown_chain_preset(1, kOtherHash)},
        {1, "", unknown_chain_preset(1, "")},
        {1, g1, unknown_chain_preset(1, g1)},  // a pinned hash on another chain id pins nothing
    };
    for (const Case& c : cases) {
        // Converts to the string_view optional the lookup takes, keeping nullopt apart from an
        // empty string.
        const auto genesis = c.genesis ? std::optional<std::string_view>(*c.genesis) : std::nullopt;
        EXPECT_EQ(find_chain_preset(c.chain_id, genesis), c.expected) << c.chain_id << " " << c.genesis.value_or("-");
    }
    // The same node gives the same answer; the unpinned devnet5 is not the built one.
    EXPECT_EQ(find_chain_preset(7315, kOtherHash), find_chain_preset(7315, kOtherHash));
    EXPECT_NE(find_chain_preset(7315, kOtherHash), devnet5_preset());
}

TEST(Chain, UnknownChainPreset) {
    const ChainPreset p = unknown_chain_preset(1, kOtherHash);
    EXPECT_EQ(p.name, "chain 1");
    EXPECT_EQ(p.symbol, "ORV");
    EXPECT_TRUE(p.rpc.empty());
    EXPECT_EQ(p.genesis, kOtherHash);
    EXPECT_EQ(p.chain_id, 1U);
    EXPECT_FALSE(p.authority.has_value());
    EXPECT_EQ(p.decimals, 18U);
    EXPECT_TRUE(p.proposed);
    EXPECT_FALSE(p.genesis_pinned);
    // An absent hash stays absent, while an empty one is kept as an empty string.
    EXPECT_FALSE(unknown_chain_preset(5, std::nullopt).genesis.has_value());
    EXPECT_TRUE(unknown_chain_preset(5, "").genesis.has_value());
}

TEST(Chain, PresetByName) {
    EXPECT_EQ(preset_by_name("Orvane devnet5"), devnet5_preset());
    EXPECT_EQ(preset_by_name("anvil (local)"), anvil_preset());
    // Matching is exact: no case folding, no trimming, and unknown-chain names such as "chain
    // 7315" are not in the table.
    for (const char* name : {"orvane devnet5", " Orvane devnet5", "Orvane devnet5 ", "chain 7315", ""})
        EXPECT_FALSE(preset_by_name(name).has_value()) << name;
}

TEST(Chain, AuthorityJson) {
    // The registry is written in its checksummed form, as the mixed case in the expected text
    // shows.
    EXPECT_EQ(json::write_compact(chain_authority_json(*devnet5_preset().authority)),
              R"({"registry":"0x0000000000000000000000000000000000000b0D","registry_version":3,"sortition":true})");
}

}  // namespace
}  // namespace orv
