// EIP-712 signing through the real orvane-signer program.
#include <gtest/gtest.h>

#include "core/eip712/eip712.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/message_sig.hpp"
#include "platform/child.hpp"
#include "testing/start_again.hpp"
#include "testing/support.hpp"

namespace orv::signer {
namespace {

using json::Value;

class SignerProcess {
public:
    SignerProcess() {
        child_.emplace(orv::testing::started_again_once([] {
                           return platform::LineChild::start({orv::testing::binary_path("signer/orvane-signer").string()},
                                                             std::map<std::string, std::string>{{"ORVANE_SIGNER_LIGHT_KDF", "1"}});
                       }).value());
    }
    // Each request goes out as one compact JSON line and each reply comes back as one line; when
    // no line comes back, the reply parses as JSON null rather than throwing, so the test's checks
    // on it fail instead.
    Value call(const Value& request) {
        EXPECT_TRUE(child_->send_line(json::write_compact(request)).has_value());
        return json::parse(child_->read_line().value().value_or("null")).value();
    }

private:
    std::optional<platform::LineChild> child_;
};

// A reply with no "error" member yields "(succeeded)", so an unexpected success shows readably in
// the failed comparison.
std::string error_of(const Value& reply) { return reply.value("error", std::string("(succeeded)")); }

TEST(SignerTyped, SignsOnlyTheLinesThatWereShown) {
    orv::testing::TempDir dir;
    const Value vectors = json::parse(orv::testing::read_file(orv::testing::source_path("core/testdata/eip712.json"))).value();
    SignerProcess s;
    const Value& first = vectors["cases"][0];
    // Nothing is open or unlocked yet, so the request is refused before any of its fields is
    // looked at.
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}})), "refused: the wallet is locked");
    ASSERT_EQ(s.call({{"op", "open"}, {"path", (dir / "vault.json").string()}})["ok"], true);

    for (const auto& c : vectors["cases"]) {
        // Every case imports its own key into the one open vault, and the reply must give the
        // vector's address, so the signature below is made with that case's key.
        ASSERT_EQ(s.call({{"op", "import_key"}, {"key", c["private_key"]}, {"password", "password1"}})["result"]["address"],
                  c["address"]);
        const Value& typed = c["typed_data"];
        // The lines are built the way a host would show them; the signer builds its own from the
        // same typed data and compares.
        const auto lines = typed_data_review(typed).value();
        Value reply = s.call({{"op", "sign_typed"}, {"typed", typed}, {"lines", lines}});
        ASSERT_EQ(reply["ok"], true) << json::write_compact(reply);
        const std::string signature = reply["result"]["signature"];
        EXPECT_EQ(signature, c["signature"]) << c["label"];
        // 132 characters are "0x" plus 65 bytes at two hex digits each: r, s and the final v byte.
        EXPECT_EQ(signature.size(), 132U);
        const auto sig = parse_signature65(hex_decode(signature).value()).value();
        // The final byte follows the Ethereum convention: v is 27 (0x1b) for recovery id 0 and 28
        // (0x1c) for recovery id 1.
        EXPECT_EQ(signature.substr(130), sig.recovery_id == 0 ? "1b" : "1c");
        // Recovering from the locally computed digest must yield the case's address, so the signer
        // signed exactly typed_data_digest of the data it was sent.
        EXPECT_EQ(to_checksum(recover_address(sig, typed_data_digest(typed).value()).value()), c["address"]);

        // A single trailing space on the last line is enough to break the match, and leaving the
        // lines out entirely is refused the same way.
        auto edited = lines;
        edited.back() += " ";
        EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", typed}, {"lines", edited}})),
                  "refused: what was shown is not what would be signed");
        EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", typed}})),
                  "refused: what was shown is not what would be signed");
    }

    // The request fields are checked first: typed missing, typed null, and lines given as a
    // string, for which the decoder's own type message is passed through.
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"lines", Value::array()}})), "missing typed");
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", nullptr}})), "typed data must be an object");
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", first["typed_data"]}, {"lines", "one line"}})),
              "invalid type: string \"one line\", expected a sequence");

    // Lines can be built for a type the encoder refuses; the refusal comes from the digest.
    Value odd = first["typed_data"];
    odd["types"]["Person"].push_back({{"name", "flag"}, {"type", "bool8"}});
    // Both Person values in the message get the new member, so the review can build lines for
    // every field and the refusal has to come from the digest.
    odd["message"]["from"]["flag"] = true;
    odd["message"]["to"]["flag"] = true;
    const auto odd_lines = typed_data_review(odd).value();
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", odd}, {"lines", odd_lines}})), "unsupported type bool8");
}

// A domain member that the declared domain type leaves out is not hashed; the signer refuses it
// rather than sign under a domain line that names it.
TEST(SignerTyped, RefusesADomainMemberTheDomainTypeDoesNotDeclare) {
    orv::testing::TempDir dir;
    SignerProcess s;
    ASSERT_EQ(s.call({{"op", "open"}, {"path", (dir / "vault.json").string()}})["ok"], true);
    // The key is the scalar 1, the smallest valid secp256k1 private key, so no vector file is
    // needed.
    ASSERT_EQ(s.call({{"op", "import_key"}, {"key", "0x" + std::string(63, '0') + "1"}, {"password", "password1"}})["ok"],
              true);
    const Value typed = json::parse(R"({
        "types":{"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"}],
                 "A":[{"name":"x","type":"uint256"}]},
        "primaryType":"A",
        "domain":{"name":"Shop","version":"1","chainId":31337,"verifyingContract":"0x000000000000000000000000000000000000dEaD"},
        "message":{"x":1}})").value();
    // The domain line names chainId and verifyingContract, and neither appears in the EIP712Domain
    // type above; the expected refusal names chainId.
    const Value lines = {"Domain: name Shop, version 1, chainId 31337, verifyingContract 0x000000000000000000000000000000000000dEaD",
                         "Type: A", "  x (uint256): 1"};
    EXPECT_EQ(error_of(s.call({{"op", "sign_typed"}, {"typed", typed}, {"lines", lines}})),
              "the domain's member chainId is not declared in EIP712Domain, so it would not be signed");
}

}  // namespace
}  // namespace orv::signer
