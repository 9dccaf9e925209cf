#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/tool_test_support.hpp"
#include "core/paths.hpp"
#include "core/vault/mnemonic.hpp"
#include "core/vault/vault.hpp"
#include "testing/dev_node.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::run_tool;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Nothing listens here: commands that need no node must not notice.
const std::string unreachable_rpc = "http://127.0.0.1:9";

// A valid twelve-word phrase whose text is exactly 64 bytes, as a raw key would be.
std::string phrase_of_64_bytes() {
    std::array<std::uint8_t, 16> entropy{};
    for (std::uint32_t i = 0;; ++i) {
        for (std::size_t k = 0; k < entropy.size(); ++k) entropy[k] = static_cast<std::uint8_t>((i >> (k % 4 * 8)) * 31 + k);
        SecretString phrase = phrase_from_entropy(entropy);
        if (phrase.size() == 64) return std::string(phrase.view());
    }
}

class VaultCommands : public ::testing::Test {
protected:
    TempDir dir;
    std::string vault = (dir / "vault.json").string();
    std::string password = (dir / "password").string();
    void SetUp() override { write_file(password, "correct horse\n"); }
};

TEST_F(VaultCommands, CreateShowsItsWordsOnceAndWritesAPrivateVault) {
    const auto created = run_tool({"--rpc", unreachable_rpc, "create", "--vault", vault, "--password-file", password});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.err, "");
    std::vector<std::string> rows;
    for (std::size_t at = 0, nl; (nl = created.out.find('\n', at)) != std::string::npos; at = nl + 1)
        rows.push_back(created.out.substr(at, nl - at));
    ASSERT_EQ(rows.size(), 27u);
    ASSERT_TRUE(rows[0].starts_with("address 0x"));
    const std::string address = rows[0].substr(8);
    EXPECT_EQ(rows[1], "vault   " + vault);
    EXPECT_EQ(rows[2], "words (shown once; write them down; anyone with them has your ORV):");
    EXPECT_TRUE(rows[3].starts_with("   1. ")) << rows[3];
    EXPECT_TRUE(rows[12].starts_with("  10. ")) << rows[12];
    std::string words;
    for (std::size_t i = 3; i < rows.size(); ++i) words += rows[i].substr(6) + " ";

    EXPECT_TRUE(testing::owner_only_mode(vault));
    const auto shown = run_tool({"address", "--vault", vault});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    EXPECT_EQ(shown.out, "{\"address\":\"" + address + "\",\"backed_up\":false,\"kind\":\"phrase\"}\n");

    const auto derived = run_tool({"derive"}, "\n  " + words + "\n");
    EXPECT_EQ(derived.status, 0) << derived.err;
    EXPECT_EQ(derived.out, "m/44'/60'/0'/0/0 " + address + "\n");
    const auto other = run_tool({"derive", "--index", "1"}, words);
    EXPECT_TRUE(other.out.starts_with("m/44'/60'/0'/0/1 0x"));
    EXPECT_NE(other.out.substr(17), address + "\n");
}

// Vaults cost the standard 256 MiB and three passes. Only the tests' own build of the tool, asked by
// the signer's variable as these tests ask it, writes light ones; the shipped program never does,
// whatever its build type.
TEST_F(VaultCommands, VaultKeysAreStandardUnlessTheTestsBuildIsAskedForLight) {
    const std::string key = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
    struct Case {
        std::string program;
        bool standard_asked;
        std::uint32_t m_kib;
        std::uint32_t t;
    };
    const std::vector<Case> cases = {
        {test::tests_tool, true, 262144, 3},
        {test::tests_tool, false, 8192, 1},
        {test::shipped_tool, false, 262144, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir / ("vault-" + std::to_string(n++) + ".json")).string();
        const auto made = run_tool({"import", "--stdin", "--vault", path, "--password-file", password}, key,
                                   c.standard_asked, c.program);
        ASSERT_EQ(made.status, 0) << made.err;
        auto file = parse_vault_file_bytes(read_file(path));
        ASSERT_TRUE(file) << format_error(file.error());
        EXPECT_EQ(file->kdf.algorithm, "argon2id") << c.program;
        EXPECT_EQ(file->kdf.m_kib, c.m_kib) << c.program << " asked for light: " << !c.standard_asked;
        EXPECT_EQ(file->kdf.t, c.t) << c.program << " asked for light: " << !c.standard_asked;
    }
}

TEST_F(VaultCommands, AnExistingPathIsNeverReplaced) {
    write_file(vault, "mine");
    std::filesystem::create_directory(dir / "folder");
    for (const std::string& path : {vault, (dir / "folder").string()}) {
        const std::string missing = (dir / "no-password").string();
        const auto created = run_tool({"create", "--vault", path, "--password-file", missing});
        EXPECT_EQ(created.status, 1);
        EXPECT_EQ(created.out, "");
        EXPECT_EQ(created.err, failure_line("that vault file exists; choose another path"));
        const auto imported =
            run_tool({"import", "--stdin", "--vault", path, "--password-file", password}, std::string(testing::dev_key_hex));
        EXPECT_EQ(imported.err, failure_line("that vault file exists; choose another path"));
    }
    EXPECT_EQ(read_file(vault), "mine");
}

TEST_F(VaultCommands, TheWriteRefusesAFileThatAppearedAfterTheCheck) {
    ASSERT_TRUE(write_new_file(vault, "first"));
    EXPECT_TRUE(testing::owner_only_mode(vault));
    auto again = write_new_file(vault, "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(format_error(again.error()), "that vault file exists; choose another path");
    EXPECT_EQ(read_file(vault), "first");
    // No temporary file is left behind either way.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // the vault and the password file
    EXPECT_FALSE(write_new_file((dir / "no-folder" / "v.json").string(), "x"));
}

TEST_F(VaultCommands, ImportTakesKeysAndPhrasesApart) {
    const std::string key(testing::dev_key_hex);
    const std::string phrase64 = phrase_of_64_bytes();
    struct Case {
        std::string input;
        std::string error;  // empty: imported
        std::string kind;
    };
    const std::vector<Case> cases = {
        {key, "", "key"},
        {"  0x" + key + "\n", "", "key"},
        {"0x1234", "a private key has 32 bytes, not 2", ""},
        {"0X" + key, "1 words: a phrase has 12, 15, 18, 21 or 24", ""},
        {phrase64, "", "phrase"},
        {"test test test test test test test test test test test junk\n", "", "phrase"},
        {"test test test test test test test test test test test tset", "", ""},
        {"", "0 words: a phrase has 12, 15, 18, 21 or 24", ""},
        {" \n\t", "0 words: a phrase has 12, 15, 18, 21 or 24", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = (dir / ("v" + std::to_string(n++) + ".json")).string();
        const auto run = run_tool({"import", "--stdin", "--vault", path, "--password-file", password}, c.input);
        if (c.kind.empty()) {
            EXPECT_EQ(run.status, 1) << c.input;
            if (!c.error.empty()) {
                EXPECT_EQ(run.err, failure_line(c.error)) << c.input;
            }
            EXPECT_FALSE(std::filesystem::exists(path));
            continue;
        }
        ASSERT_EQ(run.status, 0) << c.input << run.err;
        EXPECT_TRUE(testing::owner_only_mode(path));
        const auto shown = test::json_out(run_tool({"address", "--vault", path}));
        EXPECT_EQ(run.out, "address " + shown["address"].get<std::string>() + "\n");
        EXPECT_EQ(shown["kind"], c.kind);
        EXPECT_EQ(shown["backed_up"], true);
        if (c.kind == "key") {
            EXPECT_EQ(shown["address"], testing::dev_address);
        }
    }
}

TEST_F(VaultCommands, ImportChecksInItsOrder) {
    const std::string phrase = "test test test test test test test test test test test junk";
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"import", "--stdin", "--password-file", password}, phrase, "--vault is needed"},
        {{"import", "--vault", vault, "--password-file", password}, phrase,
         "pass --stdin and pipe the words or the key in"},
        {{"import", "--stdin", "--vault", vault, "--password-file", (dir / "none").string()}, "tset test",
         "2 words: a phrase has 12, 15, 18, 21 or 24"},
    };
    for (const Case& c : cases) {
        const auto run = run_tool(c.args, c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure_line(c.error));
    }
    const auto no_password = run_tool({"import", "--stdin", "--vault", vault, "--password-file", (dir / "none").string()}, phrase);
    EXPECT_EQ(no_password.err,
              failure_line("--password-file " + (dir / "none").string() + ": No such file or directory"));
    EXPECT_FALSE(std::filesystem::exists(vault));
}

TEST_F(VaultCommands, FailuresOfTheReadingCommands) {
    write_file(dir / "not-a-vault", "{\"version\": 1}");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {{"address"}, "", "--vault is needed"},
        {{"address", "--vault", (dir / "none").string()}, "", "--vault " + (dir / "none").string() + ": No such file or directory\n"},
        {{"address", "--vault", (dir / "not-a-vault").string()}, "", "missing field `kdf`"},
        {{"derive"}, "one two", "2 words: a phrase has 12, 15, 18, 21 or 24"},
        {{"derive"}, std::string("\xff\xfe"), "stream did not contain valid UTF-8"},
        {{"create", "--password-file", password}, "", "--vault is needed"},
    };
    for (const Case& c : cases) {
        const auto run = run_tool(c.args, c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("orvane-wallet: " + c.error_start)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    }
}

// The files the tool reads are regular files within a bound: a device, a FIFO or a huge file is
// refused at once instead of being read without end or waited on.
TEST_F(VaultCommands, ReadsOnlyRegularFilesWithinTheBound) {
    // A device, and where the system has them a FIFO (on Windows a folder stands in its place).
#ifdef _WIN32
    const std::string device = "NUL";
    const std::string fifo = dir.path().string();
#else
    const std::string device = "/dev/zero";
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
#endif
    const std::string huge = (dir / "huge").string();
    write_file(huge, std::string((1 << 20) + 1, 'a'));
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"address", "--vault", device}, device + " is not a regular file"},
        {{"address", "--vault", fifo}, fifo + " is not a regular file"},
        {{"address", "--vault", huge}, huge + " is larger than 1048576 bytes"},
        {{"create", "--vault", (dir / "new").string(), "--password-file", device}, device + " is not a regular file"},
        {{"identity", "--seed-file", device}, device + " is not a regular file"},
        {{"receipts", "--file", fifo, "--pool-key", std::string(64, '1'), "--member-key", std::string(64, '2')},
         fifo + " is not a regular file"},
    };
    for (const Case& c : cases) {
        const auto run = run_tool(c.args);
        EXPECT_EQ(run.status, 1) << c.error;
        EXPECT_EQ(run.err, failure_line(c.error));
        EXPECT_FALSE(std::filesystem::exists(dir / "new"));
    }
}

// Paths are UTF-8 on every system: a vault and its password file in a folder named with letters
// outside ASCII, and a file name with a space.
TEST_F(VaultCommands, PathsWithLettersOutsideAscii) {
    const std::filesystem::path folder = dir.path() / path_from_utf8("Geldb\xC3\xB6rse \xE8\xB2\xA1\xE5\xB8\x83");
    std::filesystem::create_directory(folder);
    write_file(folder / "pass word", "correct horse\n");
    const std::string here = path_to_utf8(folder / "vault.json");
    const auto created = run_tool({"create", "--vault", here, "--password-file", path_to_utf8(folder / "pass word")});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "vault.json"));
    const auto shown = run_tool({"address", "--vault", here});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const std::string address = test::json_out(shown)["address"];
    EXPECT_NE(created.out.find(address), std::string::npos) << created.out;
    const auto again = run_tool({"create", "--vault", here, "--password-file", path_to_utf8(folder / "pass word")});
    EXPECT_EQ(again.status, 1);
}

TEST_F(VaultCommands, ShortPasswordsWriteNothing) {
    write_file(password, "short\n");
    const auto run = run_tool({"create", "--vault", vault, "--password-file", password});
    EXPECT_EQ(run.err, failure_line("the password needs at least 8 characters"));
    EXPECT_FALSE(std::filesystem::exists(vault));
}

TEST(PasswordFile, OnlyLineEndsAtTheEndAreDropped) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcdefgh\r\n", "abcdefgh"},
        {"abcdefgh \n", "abcdefgh "},
        {"abcdefgh\n\r\n\r", "abcdefgh"},
        {" abc\tdef\t", " abc\tdef\t"},
        {"a\nb\n", "a\nb"},
        {"", ""},
    };
    for (const auto& [content, want] : cases) {
        write_file(dir / "p", content);
        auto got = read_password_file((dir / "p").string());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->view(), want);
    }
    write_file(dir / "p", "\xc3\x28");
    EXPECT_FALSE(read_password_file((dir / "p").string()));
}

}  // namespace
}  // namespace orv::cli
