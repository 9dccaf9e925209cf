// The authority routes through the real engine, as the page calls them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::FakeReply;
using testing::FakeRequest;

// Sixty-four lowercase hex digits make 32 bytes, so this parses as an identity key, and the view's
// hex form of it comes back as exactly this text.
const std::string key = "0x" + std::string(60, 'a') + "beef";

// Wraps a result in a JSON-RPC 2.0 reply that carries the request's own id, for handlers that must
// read the request before answering.
FakeReply answer(const FakeRequest& r, const json::Value& result) {
    FakeReply reply;
    reply.body = json::write_compact(json::Value{{"jsonrpc", "2.0"}, {"id", r.id}, {"result", result}});
    return reply;
}

// A lab chain's node: the engine recognises its chain, and its sortition state names a next
// height of 1234 and no key of its own.
struct AuthorityRoutes : ::testing::Test {
    testing::TempDir dir;
    testing::FakeNode node;
    // Declared last, so it is destroyed first: the engine process stops before the fake node and
    // the temporary directory go away.
    std::optional<testing::EngineProcess> engine;

    void SetUp() override {
        node.answer_result("eth_chainId", "0x1c8e");
        node.answer_result("eth_blockNumber", "0x4d1");
        // Only block 0x0 gets the devnet4 preset's genesis hash, so the engine can match the
        // chain. Every other block gets another hash, with the head's number and the timestamp
        // that the view later shows as head_unix.
        node.handle("eth_getBlockByNumber", [](const FakeRequest& r) {
            const bool genesis = json::parse(r.body)->at("params")[0] == "0x0";
            return answer(r, {{"hash", genesis ? *devnet4_preset().genesis : "0x" + std::string(64, 'b')},
                              {"number", genesis ? "0x0" : "0x4d1"},
                              {"timestamp", "0x6553f100"}});
        });
        // This reply has no "bondKey", so a draw that names no key is refused. Its "next" is the
        // height used when "at" is not a whole number.
        node.answer_result("orvane_sortition", {{"head", 1233}, {"next", 1234}, {"seed", "0x" + std::string(64, '5')}});
        node.answer_result("orvane_bondOf", {{"amount", "0xde0b6b3a7640000"}});
        node.answer_result("eth_getBalance", "0xde0b6b3a7640000");
        // All node answers are registered before the launch. The engine keeps its data in the
        // temporary directory and reads only this fake node.
        testing::EngineLaunch launch;
        launch.data_dir = dir / "data";
        launch.rpc = node.url();
        engine.emplace(testing::EngineProcess::started(launch));
    }

    testing::HttpAnswer post(const std::string& path, const json::Value& body) const {
        return engine->page("POST", path, json::write_compact(body));
    }
    // Expects a 200 and returns the parsed body. An unparsable body becomes a null value, so the
    // field checks that follow fail instead of crashing.
    json::Value ok(const std::string& path, const json::Value& body) const {
        const testing::HttpAnswer a = post(path, body);
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body).value_or(json::Value());
    }
    // Expects a 400 and returns the "error" member. Otherwise it returns the raw body, so a
    // mismatch shows what actually came back.
    std::string refused(const std::string& path, const json::Value& body) const {
        const testing::HttpAnswer a = post(path, body);
        EXPECT_EQ(a.status, 400) << a.body;
        auto v = json::parse(a.body);
        return v && v->contains("error") ? (*v)["error"].get<std::string>() : a.body;
    }
};

TEST_F(AuthorityRoutes, TheDrawViewTakesOnlyAWholeHeightAndATextKey) {
    // A whole "at" of 99 is taken as the height, and head_unix echoes the fake block's timestamp.
    json::Value v = ok("api/authority/draw", {{"key", key}, {"at", 99}});
    EXPECT_EQ(v["chain"], "Orvane devnet4");
    EXPECT_EQ(v["height"], 99);
    EXPECT_EQ(v["key"], key);
    EXPECT_EQ(v["head_unix"], 0x6553f100);
    // Any other height is no height: the node's next is drawn at.
    for (const json::Value& at : {json::Value(5.0), json::Value(-1), json::Value("5")})
        EXPECT_EQ(ok("api/authority/draw", {{"key", key}, {"at", at}})["height"], 1234) << at.dump();
    // An empty key is no key, and this node has none of its own.
    EXPECT_EQ(refused("api/authority/draw", {{"key", ""}}), "node: the node has no bond key of its own; name one");
}

TEST_F(AuthorityRoutes, QuotesAndReceiptsNeedTheirTexts) {
    EXPECT_EQ(refused("api/authority/quote", json::Value::object()), "missing action");
    // A well-formed bond quote still needs an open wallet, and none is opened here.
    EXPECT_EQ(refused("api/authority/quote", {{"action", "bond"}, {"key", key}, {"amount", "1"}}), "refused: no wallet");
    const std::string fifo = (dir / "fifo").string();
#ifdef _WIN32
    std::filesystem::create_directory(fifo);  // no FIFO can be put at a path here
#else
    // A named pipe exists at the path but is not a regular file; ASSERT stops the test if it
    // cannot be made.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
    // The proof path must name a regular file, so the pipe is refused, and its path appears in the
    // message.
    EXPECT_EQ(refused("api/authority/quote", {{"action", "claim-exit"}, {"key", key},
                                              {"exit", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"},
                                              {"share", key}, {"pi_file", fifo}}),
              "the proof path " + fifo + " is not a regular file");

    EXPECT_EQ(refused("api/receipts/verify", json::Value::object()), "missing lines");
    EXPECT_EQ(refused("api/receipts/verify", {{"lines", "\n{"}}), "line 2: EOF while parsing an object at line 1 column 1");
    const std::string pool = "5866666666666666666666666666666666666666666666666666666666666666";
    // Only an empty line is given, so no receipts are counted and the last digest stays all zeros.
    const json::Value r = ok("api/receipts/verify", {{"lines", "\n"}, {"pool_key", pool}, {"member_key", key}});
    // Members come out in ascending name order, so the whole compact text can be compared exactly.
    EXPECT_EQ(json::write_compact(r),
              R"({"bad":0,"last_digest":"0x)" + std::string(64, '0') + R"(","member_key":")" + key +
                  R"(","pool_key":")" + pool + R"(","pool_total":0,"receipts":0,"verdicts":[],"verified":0,)"
                  R"("weight_counted":0})");
}

}  // namespace
}  // namespace orv::engine
