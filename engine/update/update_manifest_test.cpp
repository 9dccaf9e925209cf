/*
 * Runs version comparison, URL layout, directory and package name checks, package selection from
 * sums lists and manifest reading as tables of cases, each printing the case that fails. error_of
 * gives "" on success and the formatted error otherwise, so success and failure are compared the
 * same way.
 */
#include "engine/update/update_manifest.hpp"

#include <gtest/gtest.h>

namespace orv::engine {
namespace {

std::string error_of(const auto& r) { return r ? std::string() : format_error(r.error()); }

// Sixty-four lowercase hex digits: a hash that passes both the length filter and the hex check.
const std::string hash_a(64, 'a');

TEST(CompareVersions, NewerOnlyWhenBothReadAndTheFirstThreeNumbersAreGreater) {
    struct Case {
        std::string remote;
        std::string own;
        bool newer;
    };
    const Case cases[] = {
        {"0.0.3", "0.0.2", true},
        {"0.0.2", "0.0.2", false},
        {"0.0.1", "0.0.2", false},
        {"0.1.0", "0.0.2", true},
        {"1.0.0", "0.9.9", true},
        {"0.0.10", "0.0.9", true},  // numbers, not texts
        {"0.0.3-rc1", "0.0.2", true},
        {"0.0.2-hotfix", "0.0.2", false},
        {"0.0.2.9", "0.0.2", false},
        {" 0.0.3\n", "0.0.2", true},
        {"+0.0.+3", "0.0.2", true},
        {"1.2", "0.0.2", false},
        {"v1.2.3", "0.0.2", false},
        {"0..3", "0.0.2", false},
        {"0.0.x", "0.0.2", false},
        {"0.0. 3", "0.0.2", false},
        {"0.0.18446744073709551616", "0.0.2", false},
        {"0.0.18446744073709551615", "0.0.2", true},
        {"0.0.3", "junk", false},
        {"", "0.0.2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.remote, c.own), c.newer) << c.remote << " vs " << c.own;
}

TEST(ReleaseLayout, UrlsFollowTheBaseAndTheDirectory) {
    struct Case {
        std::string base, directory;
        std::string manifest, sums, package;
    };
    const Case cases[] = {
        {"https://h/releases/wallet", "wallet/0.0.3/", "https://h/releases/wallet/latest/latest.json",
         "https://h/releases/wallet/0.0.3/SHA256SUMS", "https://h/releases/wallet/0.0.3/p%2B1.tar.gz"},
        {"https://h/releases/wallet/", "0.0.3", "https://h/releases/wallet//latest/latest.json",
         "https://h/releases/wallet/0.0.3/SHA256SUMS", "https://h/releases/wallet/0.0.3/p%2B1.tar.gz"},
        {"http://127.0.0.1:5/wallet/wallet", "v 3", "http://127.0.0.1:5/wallet/wallet/latest/latest.json",
         "http://127.0.0.1:5/v%203/SHA256SUMS", "http://127.0.0.1:5/v%203/p%2B1.tar.gz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manifest_url(c.base), c.manifest);
        EXPECT_EQ(manifest_signature_url(c.base), c.manifest + ".sig");
        EXPECT_EQ(sums_url(c.base, c.directory), c.sums);
        EXPECT_EQ(package_url(c.base, c.directory, "p+1.tar.gz"), c.package);
    }
    // Trailing slashes stop the "/wallet" removal, and only the slashes go.
    EXPECT_EQ(release_root("https://h/releases/wallet//"), "https://h/releases/wallet");
}

TEST(VersionDirectory, StaysBelowTheReleaseRoot) {
    // "wallet/0.0.3//" passes because trailing slashes are trimmed before the "//" check.
    for (const char* ok : {"wallet/0.0.3", "wallet/0.0.3/", "wallet/0.0.3//", "0.0.3", "a.b/c_d"}) EXPECT_EQ(error_of(check_version_directory(ok)), "") << ok;
    // "a..b" is refused even though it steps into no parent, because any ".." is. "a%2e%2e" fails
    // on "%", "c:/x" fails on ":", and "" and "/" leave no directory once trimmed.
    for (const char* bad : {"../x", "a..b", "wallet/..", "/abs", "a\\b", "..\\x", "c:/x", "a?b", "a#b", "a%2e%2e", "a//b", "",
                            "/"}) {
        EXPECT_EQ(error_of(check_version_directory(bad)), "latest.json names a directory outside the host") << bad;
    }
}

TEST(PackageName, OnlyPlainBaseNames) {
    for (const char* ok : {"orvane-wallet-0.0.3-linux-x86_64.tar.gz", "a", "A_b+c-1.2"})
        EXPECT_TRUE(is_plain_package_name(ok)) << ok;
    // "é" is not ASCII, and 129 bytes is one over the limit.
    for (const std::string& bad : std::vector<std::string>{"", ".hidden", "a..b", "sub/x.tar.gz", "x\\y", "a b", "a:b", "%2e", "é",
                                  std::string(129, 'a')})
        EXPECT_FALSE(is_plain_package_name(bad)) << bad;
    // Exactly 128 bytes is still allowed.
    EXPECT_TRUE(is_plain_package_name(std::string(128, 'a')));
}

TEST(Sums, TheFirstFittingLineNamesThePackage) {
    const std::string upper(64, 'B');
    struct Case {
        std::string name;
        std::string sums;
        std::string package, sha256, error;
    };
    // In the "crlf" case, "# list" is skipped because its first word is not 64 characters, and
    // words after the name are ignored. In the "other platforms" case, the windows line, the
    // 63-digit hash and the .zip are skipped, the uppercase hash is accepted and returned as
    // written, and "t" is never reached. The "not hex" hash has 64 characters, so it passes the
    // length filter and fails only the hex check.
    const Case cases[] = {
        {"plain", hash_a + "  orvane-0.0.3-linux-x86_64.tar.gz\n", "orvane-0.0.3-linux-x86_64.tar.gz", hash_a, ""},
        {"crlf and extra words", "# list\r\n" + hash_a + " p-linux-x86_64.tar.gz more words\r\n", "p-linux-x86_64.tar.gz", hash_a, ""},
        {"other platforms and short hashes skipped",
         hash_a + " p-windows-x86_64.tar.gz\n" + std::string(63, 'c') + " q-linux-x86_64.tar.gz\n" + hash_a +
             " r-linux-x86_64.zip\n" + upper + " s-linux-x86_64.tar.gz\n" + hash_a + " t-linux-x86_64.tar.gz\n",
         "s-linux-x86_64.tar.gz", upper, ""},
        {"none", hash_a + " p-windows-x86_64.tar.gz\n", "", "", "version 0.0.3 has no package for linux-x86_64"},
        {"empty", "", "", "", "version 0.0.3 has no package for linux-x86_64"},
        {"a slash", hash_a + " sub/p-linux-x86_64.tar.gz\n", "", "",
         "SHA256SUMS names the package sub/p-linux-x86_64.tar.gz, which is not a plain file name"},
        {"a leading dot", hash_a + " ..p-linux-x86_64.tar.gz\n", "", "",
         "SHA256SUMS names the package ..p-linux-x86_64.tar.gz, which is not a plain file name"},
        {"not hex", std::string(64, 'g') + " p-linux-x86_64.tar.gz\n", "", "",
         "SHA256SUMS gives p-linux-x86_64.tar.gz a SHA-256 that is not 64 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        auto r = choose_package(c.sums, "0.0.3");
        EXPECT_EQ(error_of(r), c.error) << c.name;
        if (r) {
            EXPECT_EQ(r->name, c.package) << c.name;
            EXPECT_EQ(r->sha256, c.sha256) << c.name;
        }
    }
}

TEST(LatestJson, ReadsTheFourKeysAndRefusesFaults) {
    // The extra key is ignored, and the absent notes reads as "".
    auto good = read_latest_json(R"({"version":"0.0.3","directory":"wallet/0.0.3","sha256sums_sha256":"ab","extra":[1]})");
    ASSERT_TRUE(good) << error_of(good);
    EXPECT_EQ(good->version, "0.0.3");
    EXPECT_EQ(good->directory, "wallet/0.0.3");
    EXPECT_EQ(good->sha256sums_sha256, "ab");
    EXPECT_EQ(good->notes, "");
    auto noted = read_latest_json(R"({"version":"1","directory":"d","sha256sums_sha256":"s","notes":"new"})");
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->notes, "new");

    struct Case {
        std::string text, error;
    };
    // The texts and positions come from the JSON reader. The array case is refused by the object
    // check before any field is read.
    const Case cases[] = {
        {R"({"version":"1","version":"2","directory":"d","sha256sums_sha256":"s"})", "duplicate field `version` at line 1 column 24"},
        {R"({"version":"1","sha256sums_sha256":"s"})", "missing field `directory` at line 1 column 39"},
        {R"({"version":1,"directory":"d","sha256sums_sha256":"s"})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"(["1","d","s"])", "invalid type: sequence, expected struct Latest at line 1 column 13"},
        {"{", "EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(read_latest_json(c.text)), c.error) << c.text;
}

}  // namespace
}  // namespace orv::engine
