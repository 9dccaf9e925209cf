/*
 * Checks the encoder against exact compact JSON for every ask kind, and for an empty list. A
 * helper builds requests that differ only in id, ask and timestamp, so any difference between rows
 * comes from the ask alone.
 */
#include "engine/pending_json.hpp"

#include <gtest/gtest.h>

namespace orv::engine {
namespace {

// Every field but the id and the ask is fixed; created_unix is 100 plus the id, so request 1 reads
// 101.
PendingRequest request(std::uint64_t id, Ask ask) {
    PendingRequest r;
    r.id = id;
    r.origin = "https://app.example";
    r.host = "app.example";
    r.ask = std::move(ask);
    r.title = "t";
    r.lines = {"a", "b"};
    r.yes = "Yes";
    r.created_unix = 100 + id;
    return r;
}

TEST(PendingJson, EveryKindInListOrder) {
    // Sign-typed-data appears twice so that both a null chain id and a numeric one are covered.
    const std::vector<PendingRequest> list = {
        request(1, AskConnect{}),
        request(2, AskSendTransaction{{"Send 1 ORV"}}),
        request(3, AskSignMessage{std::nullopt, 4}),
        request(4, AskSignTypedData{{"Domain: none"}, std::nullopt}),
        request(5, AskSignTypedData{{}, 31337}),
        request(6, AskWatchAsset{*parse_address("0x70997970c51812dc3a010c7d01b50e0d17dc79c8"), "TOK"}),
    };
    const json::Value rows = encode_pending_requests_json(list);
    ASSERT_EQ(rows.size(), 6u);
    // Only the first row is compared whole; the rest are checked through their ask alone.
    EXPECT_EQ(json::write_compact(rows[0]),
              R"({"ask":{"kind":"connect"},"created_unix":101,"host":"app.example","id":1,"lines":["a","b"],)"
              R"("origin":"https://app.example","title":"t","yes":"Yes"})");
    // These expected strings show sorted keys (bytes, kind, text) and checksum-cased addresses.
    const std::vector<std::string> asks = {
        R"({"kind":"connect"})",
        R"({"kind":"send_transaction","sentences":["Send 1 ORV"]})",
        R"({"bytes":4,"kind":"sign_message","text":null})",
        R"({"chain_id":null,"kind":"sign_typed_data","lines":["Domain: none"]})",
        R"({"chain_id":31337,"kind":"sign_typed_data","lines":[]})",
        R"({"address":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","kind":"watch_asset","symbol":"TOK"})",
    };
    for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(json::write_compact(rows[i]["ask"]), asks[i]);
    // An empty input must still give an array, not null.
    EXPECT_EQ(json::write_compact(encode_pending_requests_json({})), "[]");
}

}  // namespace
}  // namespace orv::engine
