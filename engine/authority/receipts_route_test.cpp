#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "authority/receipts.hpp"
#include "core/chain/hex.hpp"
#include "engine/authority/authority_views.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "testing/receipt_pool.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::ReceiptPool;

std::string line(const json::Value& v) { return json::write_compact(v) + "\n"; }

struct ReceiptsRoute : ::testing::Test {
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    ReceiptPool pool;
    // Three good receipts of weights 2, 3 and 4, each linked to the one before.
    json::Value r1 = pool.receipt(1, 2, 2, "");
    json::Value r2 = pool.receipt(2, 3, 5, r1["digest"]);
    json::Value r3 = pool.receipt(3, 4, 9, r2["digest"]);

    json::Value body() const { return {{"pool_key", pool.pool_key()}, {"member_key", pool.member_key()}}; }
    json::Value report(const std::string& lines) {
        auto r = route_receipts_verify(state, lines, body());
        EXPECT_TRUE(r) << format_error(r.error());
        return r ? *r : json::Value::object();
    }
    std::string error(const std::string& lines, const json::Value& b) {
        auto r = route_receipts_verify(state, lines, b);
        EXPECT_FALSE(r) << lines;
        return r ? std::string() : format_error(r.error());
    }
    std::vector<std::string> reasons(const json::Value& report) const {
        std::vector<std::string> out;
        for (const auto& v : report["verdicts"]) out.push_back(v["reason"]);
        return out;
    }
};

TEST_F(ReceiptsRoute, GoodReceiptsMakeAReportWithItsMembersInOrder) {
    const json::Value r = report(line(r1) + line(r2) + line(r3));
    const std::string share1 = r1["share_hash"], share2 = r2["share_hash"], share3 = r3["share_hash"];
    const std::string last = r3["digest"];
    const std::string expected =
        R"({"bad":0,"last_digest":"0x)" + last + R"(","member_key":")" + pool.member_key() +
        R"(","pool_key":")" + pool.pool_key() + R"(","pool_total":9,"receipts":3,"verdicts":[)" +
        R"({"ok":true,"reason":"","seq":1,"share_hash":")" + share1 + R"(","total":2,"weight":2},)" +
        R"({"ok":true,"reason":"","seq":2,"share_hash":")" + share2 + R"(","total":5,"weight":3},)" +
        R"({"ok":true,"reason":"","seq":3,"share_hash":")" + share3 + R"(","total":9,"weight":4}],)" +
        R"("verified":3,"weight_counted":9})";
    EXPECT_EQ(json::write_compact(r), expected);
}

TEST_F(ReceiptsRoute, ForgedAndReorderedReceiptsAreBadVerdictsNotErrors) {
    // A forged receipt between two good ones: the one after it links to the last verified one.
    json::Value after = pool.receipt(3, 4, 6, r1["digest"]);
    json::Value forged = r2;
    forged["weight"] = 30;  // the digest no longer commits to the fields
    json::Value r = report(line(r1) + line(forged) + line(after));
    EXPECT_EQ(r["bad"], 1);
    EXPECT_EQ(r["verified"], 2);
    EXPECT_EQ(r["weight_counted"], 6);
    EXPECT_EQ(r["pool_total"], 6);
    EXPECT_EQ(r["last_digest"], "0x" + after["digest"].get<std::string>());
    EXPECT_EQ(reasons(r), (std::vector<std::string>{"", "the digest is not the message of the fields", ""}));
    EXPECT_EQ(r["verdicts"][1]["ok"], false);
    EXPECT_EQ(r["verdicts"][1]["weight"], 30);

    // A signature made by another key.
    forged = r2;
    std::string sig = forged["sig"];
    sig[0] = sig[0] == 'a' ? 'b' : 'a';
    forged["sig"] = sig;
    r = report(line(r1) + line(forged));
    EXPECT_EQ(reasons(r), (std::vector<std::string>{"", "the signature does not verify under the pool key"}));

    // Out of order: the second comes first and links to nothing verified yet.
    r = report(line(r2) + line(r1) + line(r3));
    const std::string zeros = "0x" + std::string(16, '0');
    const std::string d1 = r1["digest"], d2 = r2["digest"];
    EXPECT_EQ(reasons(r), (std::vector<std::string>{
                              "not linked: prev " + d1.substr(0, 16) + " is not the last verified digest " + zeros,
                              "",
                              "not linked: prev " + d2.substr(0, 16) + " is not the last verified digest 0x" +
                                  d1.substr(0, 16),
                          }));
    EXPECT_EQ(r["verified"], 1);
    EXPECT_EQ(r["bad"], 2);
}

TEST_F(ReceiptsRoute, LinesAreNumberedBlankOnesIncludedAndTrimmedOfUnicodeSpace) {
    // Carriage returns, non-breaking and ideographic spaces around a line, a notification
    // carrying the receipt in "params", and no final line feed: all read as the bare receipts.
    const std::string nbsp = "\u00a0", ideographic = "\u3000";
    const std::string lines = "\r\n" + nbsp + json::write_compact(r1) + ideographic + "\r\n\n" +
                              json::write_compact(json::Value{{"method", "receipt"}, {"params", r2}}) + "\r\n" +
                              json::write_compact(r3);
    EXPECT_EQ(report(lines), report(line(r1) + line(r2) + line(r3)));

    // Empty and blank-only texts give an empty report, with the keys still checked.
    for (const std::string& blank : {std::string(), std::string("\n\n"), " \r\n\t\n" + ideographic}) {
        const json::Value r = report(blank);
        EXPECT_EQ(r["receipts"], 0);
        EXPECT_EQ(r["verdicts"], json::Value::array());
        EXPECT_EQ(r["last_digest"], "0x" + std::string(64, '0'));
    }
}

TEST_F(ReceiptsRoute, AMalformedLineFailsTheWholeTextWithItsNumber) {
    auto with = [&](const char* member, const json::Value& value) {
        json::Value r = r2;
        if (value.is_discarded()) r.erase(member);
        else r[member] = value;
        return json::write_compact(r);
    };
    const json::Value absent(json::Value::value_t::discarded);
    const struct {
        std::string third_line;
        std::string error;
    } rows[] = {
        {"{", "line 3: EOF while parsing an object at line 1 column 1"},
        {"[1] x", "line 3: trailing characters at line 1 column 5"},
        {with("pool_key", absent), "line 3: missing field `pool_key` at line 1 column 496"},
        {with("seq", "5"), "line 3: invalid type: string \"5\", expected u64 at line 1 column 337"},
        {with("seq", 5.0), "line 3: invalid type: floating point `5.0`, expected u64 at line 1 column 337"},
        {with("weight", -1), "line 3: invalid value: integer `-1`, expected u64 at line 1 column 574"},
        {with("sig", 7), "line 3: invalid type: integer `7`, expected a string at line 1 column 423"},
    };
    // The bad line comes after a good line and a blank one: it is line 3. The reader's own position
    // is within that line, as line 1 (the members are in ascending order: "seq" ends at column 337).
    for (const auto& row : rows)
        EXPECT_EQ(error(line(r1) + "\n" + row.third_line + "\n" + line(r3), body()), row.error) << row.third_line;
    // Receipts without the members that may be left out read well.
    EXPECT_EQ(report(with("job_id", absent) + "\n" + with("nonce", absent))["receipts"], 2);
}

TEST_F(ReceiptsRoute, TheLinesAreReadBeforeTheKeysAndTheKeysBeforeTheirCheck) {
    const json::Value no_keys = json::Value::object();
    EXPECT_EQ(error("{", no_keys).substr(0, 8), "line 1: ");
    EXPECT_EQ(error("", no_keys), "missing pool_key");
    EXPECT_EQ(error("", {{"pool_key", pool.pool_key()}}), "missing member_key");
    EXPECT_EQ(error("", {{"pool_key", 5}, {"member_key", pool.member_key()}}), "missing pool_key");
    EXPECT_EQ(error(line(r1), {{"pool_key", "00"}, {"member_key", pool.member_key()}}),
              "pool key has 1 bytes, not 32");
    // 32 bytes that are no curve point.
    EXPECT_EQ(error(line(r1), {{"pool_key", "02" + std::string(62, '0')}, {"member_key", pool.member_key()}}),
              "the pool key is not an Ed25519 point");
    // The key texts come back exactly as given.
    const json::Value r = route_receipts_verify(state, "", {{"pool_key", "0X" + pool.pool_key()},
                                                            {"member_key", pool.member_key()}})
                              .value();
    EXPECT_EQ(r["pool_key"], "0X" + pool.pool_key());
    EXPECT_EQ(r["member_key"], pool.member_key());
}

}  // namespace
}  // namespace orv::engine
