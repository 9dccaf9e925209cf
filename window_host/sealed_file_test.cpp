/*
 * Checks the sealed file's text, strict Base64 decoding, sealing and unsealing through the fake
 * platform, and that a failed write keeps the earlier content. Each Host builds a HostCore over a
 * FakeHostPlatform and configures it with a HOST line naming the sealed file's path. The file
 * functions, which read that path from the host's configuration, then reach the fake's file there.
 * The fake records the descriptions it seals under and can be told to refuse sealing or writing or
 * to act as another user.
 */
#include "window_host/sealed_file.hpp"

#include <gtest/gtest.h>

#include "testing/fake_host_platform.hpp"
#include "window_host/host_core.hpp"

namespace orv::host {
namespace {

using testing::FakeHostPlatform;

// Must match the path in the HOST line built below.
const std::string biometric_path = "/data/biometric.json";

// A host over the fake, configured by a HOST line that names the sealed file.
struct Host {
    FakeHostPlatform os;
    HostCore core{os};
    Host() {
        core.configure_hello(R"({"biometric_file":")" + biometric_path + R"(","token":"00"})", "http://127.0.0.1:1/t/x/");
    }
};

TEST(SealedFile, TheTextIsOneCompactLineInItsKeyOrder) {
    const struct {
        SealedFile file;
        std::string text;
    } cases[] = {
        {{1, "hello", "Orvane Wallet", 5025, "QUJD"},
         R"({"version":1,"kind":"hello","product":"Orvane Wallet","created":5025,"box":"QUJD"})"},
        {{1, "hello", "Orvane Wallet", 0, ""}, R"({"version":1,"kind":"hello","product":"Orvane Wallet","created":0,"box":""})"},
        {{1, "hello", "Say \"hi\"\\\n", 18446744073709551, "a+/="},
         R"({"version":1,"kind":"hello","product":"Say \"hi\"\\\n","created":18446744073709551,"box":"a+/="})"},
    };
    for (const auto& c : cases) EXPECT_EQ(sealed_file_text(c.file), c.text);
    SealedFile defaults;
    EXPECT_EQ(defaults.version, 1);
    EXPECT_EQ(defaults.kind, "hello");
}

TEST(SealedFile, Base64IsStrictStandardWithPadding) {
    const struct {
        std::string text;
        std::string bytes;  // empty: refused
    } cases[] = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"AAECAwQF", std::string("\0\1\2\3\4\5", 6)},
        {"+/+/", "\xfb\xff\xbf"},
        {"b3J2YW5lLWJpb21ldHJpYy1tYXJrZXItdjE=", "orvane-biometric-marker-v1"},
        {"", ""},
        {"TWF", ""},          // not a whole group
        {"TQ=", ""},
        {"TQ", ""},           // padding left out
        {"TQ===", ""},
        {"T===", ""},
        {"====", ""},
        {"TW=u", ""},         // padding inside
        {"TWE=TWFu", ""},
        {"TWFu\r\n", ""},     // line breaks
        {" TWFu", ""},
        {std::string("TWF\0", 4), ""},
        {"-_-_", ""},         // the URL alphabet
        {"TR==", ""},         // bits left over
        {"TWF=", ""},
    };
    // Streaming c.text names the input of any case that fails.
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(SealedFile, SealingUsesTheProductsDescriptionAndOpensOnlyForItsUser) {
    Host h;
    std::string box = "unchanged";
    ASSERT_TRUE(seal_secret(h.core, "correct horse", box));
    // One seal gives exactly one recorded description: the product title followed by the suffix.
    EXPECT_EQ(h.os.descriptions, std::vector<std::string>{"Orvane Wallet biometric"});
    EXPECT_FALSE(base64_decode(box).empty());
    // The sealed bytes must not hold the secret in plain form.
    EXPECT_EQ(base64_decode(box).find("correct horse"), std::string::npos);

    std::string secret;
    ASSERT_TRUE(unseal_secret(h.core, box, secret));
    EXPECT_EQ(secret, "correct horse");
    // As another user the fake cannot open the box, so unsealing fails.
    h.os.user = "mallory";
    EXPECT_FALSE(unseal_secret(h.core, box, secret));

    // A box that is not strict Base64 never reaches the platform, whose own decoder may be looser.
    h.os.user = "alice";
    // A trailing line feed makes the box fail strict decoding, so it is refused before the
    // platform sees it.
    EXPECT_FALSE(unseal_secret(h.core, box + "\n", secret));
    EXPECT_FALSE(unseal_secret(h.core, "", secret));

    std::string kept = "kept";
    // With sealing refused, seal_secret returns false and leaves the caller's string as it was.
    h.os.seal_fails = true;
    EXPECT_FALSE(seal_secret(h.core, "correct horse", kept));
    EXPECT_EQ(kept, "kept");
}

TEST(SealedFile, AFailedWriteLeavesTheFileAsItWas) {
    Host h;
    ASSERT_TRUE(write_sealed_file(h.core, "first"));
    std::string content;
    ASSERT_TRUE(read_whole_file(h.core, content));
    EXPECT_EQ(content, "first");
    // The write is refused, and the read that follows still returns the first content.
    h.os.write_fails = true;
    EXPECT_FALSE(write_sealed_file(h.core, "second"));
    ASSERT_TRUE(read_whole_file(h.core, content));
    EXPECT_EQ(content, "first");
}

}  // namespace
}  // namespace orv::host
