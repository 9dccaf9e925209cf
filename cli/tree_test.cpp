/*
 * Tests for the command tree and its parser, all driven through parse_cli and the spec tables
 * rather than through CLI11 directly. Three helpers feed arguments with the program path
 * prepended: parsed expects a Cli, and exited expects a ParseExit. Each helper records a gtest
 * failure and returns a default value when the outcome is the other one, so one bad case does not
 * abort the rest of a loop. Several tests walk subcommand_table() and global options by position,
 * so they pin both the order and the counts of the table.
 */
#include "cli/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::cli {
namespace {

// The vector is taken by value, so inserting the program path here leaves the caller's list
// untouched; parse_cli treats the first element as the program path and would otherwise read the
// subcommand name as it.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvane-wallet");
    return parse_cli(args);
}

// On a refusal this returns a default Cli, whose command holds the first alternative, Create. A
// later std::get of any other alternative then throws std::bad_variant_access, which gtest reports
// as a failure of that test.
Cli parsed(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "refused: " << exit->err;
        return {};
    }
    return std::get<Cli>(std::move(r));
}

// On an unexpected successful parse this returns a ParseExit with status 0. A following check for
// status 2 therefore fails a second time rather than passing by accident.
ParseExit exited(const std::vector<std::string>& args) {
    auto r = parse(args);
    if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
    ADD_FAILURE() << "parsed, but expected the parser to end the run";
    return {};
}

// "--password-file" for password_file, "HASH" for the positional.
std::string option_text(const OptionSpec& o) {
    // Any positional gives "HASH". That matches the upper-cased field only for positionals whose
    // field is "hash", as are the two in the required table below.
    if (o.positional) return "HASH";
    std::string out = "--" + std::string(o.field);
    // Turns a field into its long option, e.g. pool_key becomes "--pool-key".
    for (auto& c : out) c = c == '_' ? '-' : c;
    return out;
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    // Leaves a trailing space; the result only labels failure messages.
    for (const auto& a : args) out += a + " ";
    return out;
}

// With no arguments the full help counts as a refusal: it goes to err with status 2, and nothing
// goes to out.
TEST(Tree, NoArgumentsShowsTheWholeHelpAsARefusal) {
    const ParseExit e = exited({});
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find("Orvane Wallet on the command line"), std::string::npos);
    for (const SubcommandSpec& s : subcommand_table()) EXPECT_NE(e.err.find(s.name), std::string::npos) << s.name;
}

// Each subcommand's required options and positionals, as the tool's users rely on them.
TEST(Tree, EachMissingRequiredValueIsAUsageError) {
    // Rows must follow subcommand_table() order, because row i is checked against entry i. The
    // fields of each row are listed in the order of that subcommand's Required options.
    const std::vector<std::pair<std::string, std::vector<std::string>>> required = {
        {"create", {"password_file"}},
        {"import", {"password_file"}},
        {"address", {}},
        {"derive", {}},
        {"prepare", {"from", "to", "amount"}},
        {"sign", {}},
        {"broadcast", {}},
        {"send", {"to", "amount"}},
        {"simulate", {"from", "to", "amount"}},
        {"settlement", {"hash"}},
        {"sign-hash", {"hash"}},
        {"sign-tx", {}},
        {"chain", {}},
        {"bond", {"key", "amount"}},
        {"set-signer", {"key", "signer"}},
        {"set-exit", {"key", "exit"}},
        {"claim", {"to"}},
        {"identity", {"seed_file"}},
        {"signing-key", {"seed_file"}},
        {"draw", {}},
        {"receipts", {"file", "pool_key", "member_key"}},
    };
    // Guards the indexing below and fails at once if a subcommand is added or removed.
    ASSERT_EQ(subcommand_table().size(), required.size());
    for (std::size_t i = 0; i < required.size(); ++i) {
        const SubcommandSpec& spec = subcommand_table()[i];
        ASSERT_EQ(spec.name, required[i].first);
        std::vector<const OptionSpec*> needed;
        for (const OptionSpec& o : spec.options)
            if (o.requirement == Requirement::Required) needed.push_back(&o);
        ASSERT_EQ(needed.size(), required[i].second.size()) << spec.name;
        // All of them given parses; each one left out is refused with its name.
        auto args_without = [&](const OptionSpec* left_out) {
            std::vector<std::string> args = {std::string(spec.name)};
            for (const OptionSpec* o : needed) {
                if (o == left_out) continue;
                if (!o->positional) args.push_back(option_text(*o));
                args.push_back("1");
            }
            return args;
        };
        // The result is discarded; parsed itself records the failure if the complete call is
        // refused.
        parsed(args_without(nullptr));
        for (std::size_t k = 0; k < needed.size(); ++k) {
            EXPECT_EQ(needed[k]->field, required[i].second[k]);
            const ParseExit e = exited(args_without(needed[k]));
            EXPECT_EQ(e.status, 2) << spec.name << " " << needed[k]->field;
            // The error must name the missing value as typed, e.g. "--seed-file" for seed_file or
            // "HASH" for a positional, and must show that subcommand's usage line.
            EXPECT_NE(e.err.find(option_text(*needed[k])), std::string::npos) << e.err;
            EXPECT_NE(e.err.find("Usage: orvane-wallet " + std::string(spec.name)), std::string::npos) << e.err;
        }
    }
}

// A misspelt option is named, not taken for the required one it was meant to be.
TEST(Tree, AnUnknownOptionIsNamed) {
    // An unknown option with a following value is reported together with that value, e.g. "--amout
    // 1". In the third case the unknown option is reported, not the missing --to.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"prepare", "--from", "a", "--to", "b", "--amout", "1"}, "error: The following arguments were not expected: --amout 1\n"},
        {{"send", "--to", "b", "--amount", "1", "--dry"}, "error: The following argument was not expected: --dry\n"},
        {{"send", "--amout", "1"}, "error: The following arguments were not expected: --amout 1\n"},
        {{"--rcp", "x", "chain"}, "error: The following arguments were not expected: --rcp x\n"},
        {{"chain", "--frob"}, "error: The following argument was not expected: --frob\n"},
    };
    for (const auto& [args, says] : cases) {
        const ParseExit e = exited(args);
        EXPECT_EQ(e.status, 2) << joined(args);
        // starts_with: the expected line must be the first line of err, before the usage text.
        EXPECT_TRUE(e.err.starts_with(says)) << joined(args) << e.err;
    }
}

// Counts across all subcommands: 58 options, 24 required, 7 flags, 6 U64 and 1 U32. Adding or
// removing any option changes these numbers, so they must be updated together with the table.
TEST(Tree, TheTreeHoldsItsCountedOptions) {
    int all = 0, required = 0, flags = 0, u64 = 0, u32 = 0;
    for (const SubcommandSpec& s : subcommand_table()) {
        for (const OptionSpec& o : s.options) {
            ++all;
            required += o.requirement == Requirement::Required;
            flags += o.kind == ValueKind::Flag;
            u64 += o.kind == ValueKind::U64;
            u32 += o.kind == ValueKind::U32;
        }
    }
    EXPECT_EQ(all, 58);
    EXPECT_EQ(required, 24);
    EXPECT_EQ(flags, 7);
    EXPECT_EQ(u64, 6);
    EXPECT_EQ(u32, 1);
}

TEST(Tree, RefusedCalls) {
    // The cases cover a missing subcommand, repeated options (global ones included), version flags
    // after a subcommand, and a stray positional for derive. They also cover index and gas texts
    // that the strict decimal reader refuses. 4294967296 is one past the U32 maximum, and
    // 18446744073709551616 is one past the U64 maximum.
    const std::vector<std::vector<std::string>> refused = {
        {"--rpc", "http://127.0.0.1:1"},  // no subcommand
        {"frobnicate"},
        {"create", "--password-file", "a", "--password-file", "b"},
        {"import", "--password-file", "a", "--stdin", "--stdin"},
        {"--rpc", "a", "chain", "--rpc", "b"},  // a global given on both sides
        {"create", "--version"},
        {"chain", "-V"},
        {"derive", "5"},
        {"derive", "--index", "-1"},
        {"derive", "--index", "1e6"},
        {"derive", "--index", "0x10"},
        {"derive", "--index", "4294967296"},
        {"derive", "--index", "+1"},
        {"derive", "--index", ""},
        {"derive", "--index", "1.0"},
        {"bond", "--key", "k", "--amount", "1", "--gas", "-1"},
        {"bond", "--key", "k", "--amount", "1", "--gas", "1e6"},
        {"bond", "--key", "k", "--amount", "1", "--gas", "gas"},
        {"bond", "--key", "k", "--amount", "1", "--gas", "18446744073709551616"},
        {"settlement", "0x00", "--json"},
        {"settlement", "0x00", "0x01"},
        {"chain", "--from", "x"},
        {"help", "frobnicate"},
    };
    for (const auto& args : refused) {
        const ParseExit e = exited(args);
        EXPECT_EQ(e.status, 2) << joined(args);
        EXPECT_EQ(e.out, "") << joined(args);
        // Every refusal shows a usage line on err and leaves out empty, whatever the cause.
        EXPECT_NE(e.err.find("Usage: orvane-wallet"), std::string::npos) << joined(args) << e.err;
    }
}

TEST(Tree, HelpAndVersionScreens) {
    struct Case {
        std::vector<std::string> args;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {{"--version"}, "orvane-wallet 0.0.2\n"},
        {{"-V"}, "orvane-wallet 0.0.2\n"},
        {{"--rpc", "x", "--version"}, "orvane-wallet 0.0.2\n"},
        {{"--help"}, "Print this message or the help of the given subcommand(s)"},
        {{"-h"}, "the node's JSON-RPC URL"},
        {{"help"}, "Orvane Wallet on the command line"},
        {{"create", "--help"}, "Make a new wallet: 24 words shown once, the vault written"},
        {{"help", "import"}, "read the phrase or key from stdin"},
        {{"help", "claim"}, std::string(subcommand_table()[16].about)},
        {{"bond", "-h"}, "build and show the envelope, sign nothing"},
    };
    // Pins the whole about text at index 16. The "help claim" case above searches for the same
    // entry, so a reordered table fails here.
    EXPECT_EQ(subcommand_table()[16].about,
              "DEV-ONLY (registry version 3): the claim: the proof pi under the bond's secret, made by the hash lead's "
              "prover (velkin) from the secret's file by path, carried to the registry. To the registered exit address "
              "it is your own release after the lock; to any other address it is the hostile claim, a quarter burnt");
    for (const Case& c : cases) {
        const ParseExit e = exited(c.args);
        EXPECT_EQ(e.status, 0) << joined(c.args);
        EXPECT_EQ(e.err, "") << joined(c.args);
        // An expected text ending in a newline must be the whole of out; any other text need only
        // appear somewhere in out.
        if (c.shows.ends_with("\n")) {
            EXPECT_EQ(e.out, c.shows);
        } else {
            EXPECT_NE(e.out.find(c.shows), std::string::npos) << joined(c.args) << e.out;
        }
    }
}

// --key-hex must be absent from the top help and from every subcommand's help. It is still
// accepted before or after the subcommand.
TEST(Tree, TheRawKeyOptionIsInNoHelpYetParses) {
    std::vector<std::vector<std::string>> screens = {{"--help"}};
    for (const SubcommandSpec& s : subcommand_table()) screens.push_back({"help", std::string(s.name)});
    for (const auto& args : screens) {
        const ParseExit e = exited(args);
        EXPECT_EQ(e.out.find("key-hex"), std::string::npos) << joined(args);
        EXPECT_EQ(e.out.find("differential gate only"), std::string::npos) << joined(args);
    }
    EXPECT_EQ(parsed({"sign", "--key-hex", "00ff"}).key_hex, "00ff");
    EXPECT_EQ(parsed({"--key-hex", "00ff", "sign"}).key_hex, "00ff");
}

TEST(Tree, GlobalsOnEitherSideOfTheSubcommand) {
    // Globals may sit before the subcommand, after it, or on both sides as long as none is
    // repeated. Repeating a global is refused in RefusedCalls.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--rpc", "http://n", "--vault", "v.json", "create", "--password-file", "p"},
             {"create", "--rpc", "http://n", "--password-file", "p", "--vault", "v.json"},
             {"--vault", "v.json", "create", "--password-file", "p", "--rpc", "http://n"},
         }) {
        const Cli cli = parsed(args);
        EXPECT_EQ(cli.rpc, "http://n") << joined(args);
        EXPECT_EQ(cli.vault, "v.json") << joined(args);
        EXPECT_FALSE(cli.key_hex);
        ASSERT_TRUE(std::holds_alternative<Create>(cli.command));
        EXPECT_EQ(std::get<Create>(cli.command).password_file, "p");
    }
    const Cli plain = parsed({"chain"});
    // With no --rpc given, rpc takes default_rpc; vault stays empty because it is Optional rather
    // than Default.
    EXPECT_EQ(plain.rpc, "http://127.0.0.1:8545");
    EXPECT_FALSE(plain.vault);
}

TEST(Tree, ValuesDefaultsAndFlags) {
    EXPECT_EQ(std::get<Derive>(parsed({"derive"}).command).index, 0u);
    EXPECT_EQ(std::get<Derive>(parsed({"derive", "--index", "0"}).command).index, 0u);
    EXPECT_EQ(std::get<Derive>(parsed({"derive", "--index", "4294967295"}).command).index, 4294967295u);
    // Leading zeros are accepted: "007" reads as 7.
    EXPECT_EQ(std::get<Derive>(parsed({"derive", "--index", "007"}).command).index, 7u);

    const auto prepare = std::get<Prepare>(parsed({"prepare", "--from", "f", "--to", "t", "--amount", "1.5"}).command);
    EXPECT_EQ(prepare.from, "f");
    EXPECT_EQ(prepare.to, "t");
    // Amounts stay text: "1.5" is passed on unparsed, and no numeric check applies.
    EXPECT_EQ(prepare.amount, "1.5");
    EXPECT_EQ(prepare.data, "");
    EXPECT_EQ(std::get<Simulate>(parsed({"simulate", "--from", "f", "--to", "t", "--amount", "1", "--data", "0x"}).command)
                  .data,
              "0x");

    EXPECT_FALSE(std::get<Import>(parsed({"import", "--password-file", "p"}).command).use_stdin);
    EXPECT_TRUE(std::get<Import>(parsed({"import", "--password-file", "p", "--stdin"}).command).use_stdin);
    EXPECT_FALSE(std::get<Sign>(parsed({"sign"}).command).password_file);
    // A Default option is filled from its default text when absent; here network becomes "Orvane
    // devnet" and, below, set-exit's amount becomes "0.001".
    EXPECT_EQ(std::get<SignTx>(parsed({"sign-tx"}).command).network, "Orvane devnet");
    EXPECT_EQ(std::get<SignTx>(parsed({"sign-tx", "--network", "x"}).command).network, "x");
    EXPECT_EQ(std::get<SetExit>(parsed({"set-exit", "--key", "k", "--exit", "e"}).command).amount, "0.001");
    EXPECT_EQ(std::get<Settlement>(parsed({"settlement", "0xab"}).command).hash, "0xab");
    EXPECT_EQ(std::get<SignHash>(parsed({"sign-hash", "ab"}).command).hash, "ab");

    const auto bond = std::get<Bond>(parsed({"bond", "--key", "k", "--amount", "2", "--gas", "21000"}).command);
    EXPECT_EQ(bond.gas, 21000u);
    EXPECT_FALSE(bond.dry_run);
    EXPECT_FALSE(bond.exit);
    EXPECT_EQ(std::get<Bond>(parsed({"bond", "--key", "k", "--amount", "2", "--gas", "18446744073709551615"}).command).gas,
              18446744073709551615u);

    const auto claim =
        std::get<Claim>(parsed({"claim", "--to", "t", "--sk-file", "s", "--pi-file", "p", "--reveal"}).command);
    // claim_nonce is a plain field, so when absent it keeps its member initializer 0 rather than
    // becoming nullopt.
    EXPECT_EQ(claim.claim_nonce, 0u);
    EXPECT_FALSE(claim.out);
    EXPECT_EQ(claim.sk_file, "s");
    EXPECT_EQ(claim.pi_file, "p");
    EXPECT_TRUE(claim.reveal);

    const auto draw = std::get<Draw>(parsed({"draw", "--at", "12"}).command);
    EXPECT_EQ(draw.at, 12u);
    EXPECT_FALSE(draw.key);
    const auto receipts =
        std::get<Receipts>(parsed({"receipts", "--file", "f", "--pool-key", "p", "--member-key", "m", "--json"}).command);
    EXPECT_TRUE(receipts.json);
    EXPECT_EQ(receipts.member_key, "m");
}

TEST(Tree, StrictDecimalReader) {
    struct Case {
        std::string text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    };
    const std::vector<Case> cases = {
        {"0", 10, 0},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999", UINT64_MAX, std::nullopt},
        {"", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"-0", 10, std::nullopt},
        {"1_0", 100, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(read_decimal(c.text, c.max), c.want) << c.text;
}

}  // namespace
}  // namespace orv::cli
