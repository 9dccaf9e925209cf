#include "cli/tree.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace orv::cli {

namespace {

using enum ValueKind;
using enum Requirement;

constexpr std::string_view help_name = "help";
constexpr std::string_view help_about = "Print this message or the help of the given subcommand(s)";

const std::vector<OptionSpec> globals = {
    {"rpc", Text, Default, default_rpc, "the node's JSON-RPC URL"},
    {"vault", Path, Optional, "", "the vault file"},
    // Hidden from every help screen: a key on the command line is seen by anyone who can list
    // processes or read the shell's history.
    {"key_hex", Text, Optional, "", "a raw key for the differential gate only; never for real funds"},
};

OptionSpec password_file(Requirement r) { return {"password_file", Path, r, "", ""}; }
OptionSpec gas(std::string_view help = "") { return {"gas", U64, Optional, "", help}; }
OptionSpec dry_run(std::string_view help = "") { return {"dry_run", Flag, Optional, "", help}; }
OptionSpec text(std::string_view field, Requirement r = Required, std::string_view help = "") {
    return {field, Text, r, "", help};
}
OptionSpec hash_argument() { return {"hash", Text, Required, "", "", true}; }

std::vector<OptionSpec> payment_options(std::string_view amount_help) {
    return {text("from"), text("to"), text("amount", Required, amount_help), {"data", Text, Default, "", ""}};
}

const std::vector<SubcommandSpec> subcommands = {
    {"create", "Make a new wallet: 24 words shown once, the vault written", {password_file(Required)}},
    {"import",
     "Import words or a raw key into a vault",
     {password_file(Required), {"stdin", Flag, Optional, "", "read the phrase or key from stdin"}}},
    {"address", "Show the vault's address and kind", {}},
    {"derive",
     "Derive the address at an index of a phrase read from stdin (no vault written)",
     {{"index", U32, Default, "0", ""}}},
    {"prepare",
     "Build an unsigned envelope for a payment (watch-only or not): the node supplies nonce, fees and gas",
     payment_options("in ORV, for example 1.5")},
    {"sign", "Sign an unsigned envelope read from stdin; writes the signed envelope", {password_file(Optional)}},
    {"broadcast", "Broadcast a signed envelope read from stdin", {}},
    {"send", "Prepare, sign and broadcast in one step", {text("to"), text("amount"), password_file(Optional)}},
    {"simulate", "Show the sentences and the simulation for a payment without signing", payment_options("")},
    {"settlement", "The settlement words for a transaction hash", {hash_argument()}},
    {"sign-hash",
     "Sign a raw 32-byte hash (the differential gate's primitive); prints r, s, recovery id",
     {hash_argument()}},
    {"sign-tx",
     "Sign a transaction given as JSON on stdin (the differential gate against cast and the node); prints raw and "
     "hash",
     {password_file(Optional), {"network", Text, Default, "Orvane devnet", ""}}},
    {"chain", "Which chain the node serves: the chain id, the genesis hash and the name the wallet pins to it", {}},
    {"bond",
     "Bond ORV to a mining identity (a 32-byte Ed25519 public key) in the chain's registry; prepare, sign, broadcast",
     {text("key", Required, "the identity key, 32 bytes of hex"), text("amount", Required, "in ORV"),
      text("exit", Optional,
           "DEV-ONLY, registry version 3: name the exit address in the bond transaction (refused by today's "
           "registry)"),
      password_file(Optional),
      gas("skip the node's gas estimate and send with this gas limit (to record a chain's refusal on the chain "
          "itself)"),
      dry_run("build and show the envelope, sign nothing")}},
    {"set-signer",
     "Rotate a mining identity's signing key (the registry's 64-byte call, from the bond's account)",
     {text("key"),
      text("signer", Required,
           "the new signing key, 32 bytes of hex (an Ed25519 public key); zero means the identity key itself signs"),
      password_file(Optional), gas(), dry_run()}},
    {"set-exit",
     "Registry version 3: change a mining identity's exit address, by the bond's account, with a top-up (the lab "
     "build models no lock: the exit changes at once)",
     {text("key"), text("exit"),
      {"amount", Text, Default, "0.001", "the top-up in ORV the lab form carries (the bond grows by it)"},
      password_file(Optional), gas(), dry_run()}},
    {"claim",
     "DEV-ONLY (registry version 3): the claim: the proof pi under the bond's secret, made by the hash lead's "
     "prover (velkin) from the secret's file by path, carried to the registry. To the registered exit address it "
     "is your own release after the lock; to any other address it is the hostile claim, a quarter burnt",
     {{"sk_file", Path, Optional, "",
       "the bond's secret, a 32-byte hex file (0600; never the vault); the prover reads it by path"},
      text("key", Optional, "the identity key, when a proof file is given instead of the secret"),
      text("to", Required, "the claimant's address (the exit address for your own release)"),
      text("c_hex", Optional,
           "the chain id the claim message is bound to, when it is not the node's (a fixture's row); the node's own "
           "chain id otherwise (the envelope's C, u64 big-endian)"),
      {"claim_nonce", U64, Default, "0", "the bond's claim counter nonce_b (0 for a first claim)"},
      {"prover", Path, Optional, "",
       "the prover binary (velkin) to make the proof with; the proof is written to --out"},
      {"out", Path, Optional, "", ""},
      {"pi_file", Path, Optional, "", "a proof file made earlier (with --key and --share)"},
      {"reveal", Flag, Optional, "",
       "DEV-ONLY, the lab registry's stand-in (devnet5 until the verifier is in the node): put the bond's SECRET "
       "itself in the transaction (with --sk-file); the secret becomes readable on the chain"},
      text("share", Optional, "the share s_0 the prover printed, when --pi-file is given"), password_file(Optional),
      gas(), dry_run()}},
    {"identity",
     "The identity key pk = G(sk) of a bond's secret file (BLAKE3 over the tagged secret); prints the key only",
     {{"seed_file", Path, Required, "", ""}}},
    {"signing-key",
     "The sortition signing key (an Ed25519 public key) of a 32-byte seed file; prints the key only",
     {{"seed_file", Path, Required, "", ""}}},
    {"draw",
     "A mining identity's bond and its share of the draw: units, share of the bonded total, round-0 chance, and its "
     "eligible round at the next height recomputed from the chain's seed (the node's own reading beside it)",
     {text("key", Optional, "the identity key; without it, the node's own bond key"),
      {"at", U64, Optional, "", "the height to draw at; the next height without it"}}},
    {"receipts",
     "Verify a pool member's signed receipts (JSON lines of mining.receipt params) under the pool's receipt key",
     {{"file", Path, Required, "", ""},
      text("pool_key", Required, "the pool's receipt key (the subscribe result's receipt_key), 32 bytes of hex"),
      text("member_key", Required, "the member's own key, 32 bytes of hex"),
      {"json", Flag, Optional, "", "print the whole report as JSON"}}},
};

std::string upper(std::string_view field) {
    std::string out(field);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// "--password-file" for the field password_file; "HASH" for a positional.
std::string option_name(const OptionSpec& spec) {
    if (spec.positional) return upper(spec.field);
    std::string out = "--";
    for (char c : spec.field) out += c == '_' ? '-' : c;
    return out;
}

std::uint64_t kind_max(ValueKind kind) {
    return kind == U32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
}

CLI::Option* add_option(CLI::App& app, const OptionSpec& spec) {
    const std::string name = option_name(spec);
    const std::string help(spec.help);
    CLI::Option* opt = nullptr;
    if (spec.kind == Flag) {
        opt = app.add_flag(name, help)->disable_flag_override();
    } else {
        opt = app.add_option(name, CLI::callback_t{}, help, false)->type_size(1)->expected(1);
        opt->type_name(spec.positional ? "" : "<" + upper(spec.field) + ">");
        if (spec.requirement == Required) opt->required();
        if (spec.requirement == Default) opt->default_str(std::string(spec.default_text));
        if (spec.kind == U32 || spec.kind == U64) {
            const std::uint64_t max = kind_max(spec.kind);
            opt->check(CLI::Validator(
                [max](std::string& value) -> std::string {
                    if (read_decimal(value, max)) return {};
                    return "'" + value + "' is not a whole number from 0 to " + std::to_string(max);
                },
                "", "decimal"));
        }
    }
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    if (spec.field == "key_hex") opt->group("");
    return opt;
}

const SubcommandSpec* find_subcommand(std::string_view name) {
    for (const SubcommandSpec& s : subcommands)
        if (s.name == name) return &s;
    return nullptr;
}

// The values of one parsed subcommand, read by field name.
class Matches {
public:
    Matches(const CLI::App& app, const SubcommandSpec& spec) : app_(app), spec_(spec) {}

    std::optional<std::string> optional_text(std::string_view field) const {
        const CLI::Option* opt = option(field);
        if (opt->count() > 0) return opt->results().front();
        const OptionSpec& s = spec_of(field);
        if (s.requirement == Default) return std::string(s.default_text);
        return std::nullopt;
    }
    std::string text(std::string_view field) const {
        auto value = optional_text(field);
        // The parser refuses a call without a required option, so this is never met in use.
        if (!value) throw CLI::RequiredError(option_name(spec_of(field)));
        return *value;
    }
    bool flag(std::string_view field) const { return option(field)->count() > 0; }
    std::optional<std::uint64_t> optional_number(std::string_view field) const {
        auto value = optional_text(field);
        if (!value) return std::nullopt;
        auto n = read_decimal(*value, kind_max(spec_of(field).kind));
        if (!n) throw CLI::ValidationError(option_name(spec_of(field)), "'" + *value + "' is not a whole number");
        return n;
    }
    std::uint64_t number(std::string_view field) const {
        auto n = optional_number(field);
        if (!n) throw CLI::RequiredError(option_name(spec_of(field)));
        return *n;
    }

private:
    const OptionSpec& spec_of(std::string_view field) const {
        for (const OptionSpec& s : spec_.options)
            if (s.field == field) return s;
        throw std::logic_error("no such field");
    }
    const CLI::Option* option(std::string_view field) const { return app_.get_option(option_name(spec_of(field))); }

    const CLI::App& app_;
    const SubcommandSpec& spec_;
};

CliCommand subcommand_from_matches(std::string_view name, const Matches& m) {
    if (name == "create") return Create{m.text("password_file")};
    if (name == "import") return Import{m.text("password_file"), m.flag("stdin")};
    if (name == "address") return ShowAddress{};
    if (name == "derive") return Derive{static_cast<std::uint32_t>(m.number("index"))};
    if (name == "prepare") return Prepare{m.text("from"), m.text("to"), m.text("amount"), m.text("data")};
    if (name == "sign") return Sign{m.optional_text("password_file")};
    if (name == "broadcast") return Broadcast{};
    if (name == "send") return Send{m.text("to"), m.text("amount"), m.optional_text("password_file")};
    if (name == "simulate") return Simulate{m.text("from"), m.text("to"), m.text("amount"), m.text("data")};
    if (name == "settlement") return Settlement{m.text("hash")};
    if (name == "sign-hash") return SignHash{m.text("hash")};
    if (name == "sign-tx") return SignTx{m.optional_text("password_file"), m.text("network")};
    if (name == "chain") return Chain{};
    if (name == "bond")
        return Bond{m.text("key"), m.text("amount"), m.optional_text("exit"), m.optional_text("password_file"),
                    m.optional_number("gas"), m.flag("dry_run")};
    if (name == "set-signer")
        return SetSigner{m.text("key"), m.text("signer"), m.optional_text("password_file"), m.optional_number("gas"),
                         m.flag("dry_run")};
    if (name == "set-exit")
        return SetExit{m.text("key"), m.text("exit"), m.text("amount"), m.optional_text("password_file"),
                       m.optional_number("gas"), m.flag("dry_run")};
    if (name == "claim")
        return Claim{m.optional_text("sk_file"), m.optional_text("key"),    m.text("to"),
                     m.optional_text("c_hex"),   m.number("claim_nonce"),   m.optional_text("prover"),
                     m.optional_text("out"),     m.optional_text("pi_file"), m.flag("reveal"),
                     m.optional_text("share"),   m.optional_text("password_file"), m.optional_number("gas"),
                     m.flag("dry_run")};
    if (name == "identity") return Identity{m.text("seed_file")};
    if (name == "signing-key") return SigningKey{m.text("seed_file")};
    if (name == "draw") return Draw{m.optional_text("key"), m.optional_number("at")};
    return Receipts{m.text("file"), m.text("pool_key"), m.text("member_key"), m.flag("json")};
}

// A usage error: the parser's message, the usage line of the (sub)command that refused, and a hint.
std::string usage_error(const CLI::App& app, std::string_view message) {
    const CLI::App* at = &app;
    std::string path(program_name);
    auto chosen = app.get_subcommands();
    if (!chosen.empty()) {
        at = chosen.front();
        path += " " + at->get_name();
    }
    CLI::Formatter formatter;
    std::string out = "error: ";
    out += message;
    out += "\n\n" + formatter.make_usage(at, path);
    out += "\nFor more information, try '--help'.\n";
    return out;
}

ParseExit refused(const CLI::App& app, std::string_view message) { return {2, "", usage_error(app, message)}; }

// The help subcommand: the tool's help, or that of the named subcommand, on standard output.
ParseExit help_screen(const CLI::App& app, const std::vector<std::string>& names) {
    // The tool's own screen: app.help() would show the help subcommand's, as it is the one chosen.
    if (names.empty()) return {0, app.get_formatter()->make_help(&app, std::string(program_name), CLI::AppFormatMode::Normal), ""};
    if (names.size() > 1) return refused(app, "help takes one subcommand");
    for (const CLI::App* sub : app.get_subcommands({}))
        if (sub->get_name() == names.front()) return {0, sub->help(std::string(program_name)), ""};
    return refused(app, "unrecognized subcommand '" + names.front() + "'");
}

// The parser asks for a subcommand before it looks at the words it did not take: the first such word
// that is not an option stands where the subcommand goes, and is named as the unknown subcommand.
std::optional<std::string> unknown_subcommand(const CLI::App& app) {
    if (!app.get_subcommands().empty()) return std::nullopt;
    for (const std::string& word : app.remaining())
        if (!word.starts_with("-")) return word;
    return std::nullopt;
}

// The parser checks for missing values before it looks at the words it did not take, so a misspelt
// option is refused as the missing one it stands for: the words not taken are named first.
// They are named in the order they were given, whatever order the parser kept them in.
std::optional<std::string> not_taken(const CLI::App& app, std::span<const std::string> args) {
    std::vector<std::string> left = app.remaining(true);
    if (std::none_of(left.begin(), left.end(), [](const std::string& w) { return w.starts_with("-"); }))
        return std::nullopt;
    std::vector<std::string> words;
    for (const std::string& arg : args.subspan(1)) {
        auto it = std::find(left.begin(), left.end(), arg);
        if (it == left.end()) continue;
        words.push_back(arg);
        left.erase(it);
    }
    words.insert(words.end(), left.begin(), left.end());
    std::string text = words.size() > 1 ? "The following arguments were not expected:"
                                        : "The following argument was not expected:";
    for (const std::string& w : words) text += " " + w;
    return text;
}

// A global option's value from either side of the subcommand's name, where it may stand once.
std::optional<std::string> global_value(const CLI::App& app, const CLI::App& sub, std::string_view field) {
    const std::string name = option_name({field, Text, Optional, "", ""});
    const CLI::Option* before = app.get_option(name);
    const CLI::Option* after = sub.get_option(name);
    if (before->count() + after->count() > 1)
        throw CLI::ArgumentMismatch("the argument '" + name + "' cannot be used multiple times",
                                    CLI::ExitCodes::ArgumentMismatch);
    if (before->count() > 0) return before->results().front();
    if (after->count() > 0) return after->results().front();
    return std::nullopt;
}

}  // namespace

std::span<const OptionSpec> global_options() { return globals; }
std::span<const SubcommandSpec> subcommand_table() { return subcommands; }

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (n > (max - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::unique_ptr<CLI::App> build_cli_command() {
    auto app = std::make_unique<CLI::App>("Orvane Wallet on the command line", std::string(program_name));
    app->set_help_flag("-h,--help", "Print help");
    app->set_version_flag("-V,--version", std::string(program_name) + " " + std::string(program_version),
                          "Print version");
    app->require_subcommand(1);
    for (const OptionSpec& g : globals) add_option(*app, g);
    add_subcommands(*app);
    return app;
}

CLI::App& add_subcommands(CLI::App& app) {
    for (const SubcommandSpec& spec : subcommands) {
        CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
        for (const OptionSpec& o : spec.options) add_option(*sub, o);
        // The global options stand on either side of the subcommand's name.
        for (const OptionSpec& g : globals) add_option(*sub, g);
    }
    CLI::App* help = app.add_subcommand(std::string(help_name), std::string(help_about));
    help->allow_extras();
    return app;
}

std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
    auto app = build_cli_command();
    // Without any argument the tool shows everything it can do, but as a refusal.
    if (args.size() <= 1) return ParseExit{2, "", app->help()};
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, app->help(), ""};
    } catch (const CLI::CallForVersion& v) {
        return ParseExit{0, std::string(v.what()) + "\n", ""};
    } catch (const CLI::ParseError& e) {
        if (auto word = unknown_subcommand(*app)) return refused(*app, "unrecognized subcommand '" + *word + "'");
        if (auto words = not_taken(*app, args)) return refused(*app, *words);
        return refused(*app, e.what());
    }
    const CLI::App* sub = app->get_subcommands().front();
    if (sub->get_name() == help_name) return help_screen(*app, sub->remaining());
    const SubcommandSpec& spec = *find_subcommand(sub->get_name());

    Cli cli;
    try {
        cli.rpc = global_value(*app, *sub, "rpc").value_or(std::string(default_rpc));
        cli.vault = global_value(*app, *sub, "vault");
        cli.key_hex = global_value(*app, *sub, "key_hex");
    } catch (const CLI::ParseError& e) {
        return refused(*app, e.what());
    }
    try {
        cli.command = subcommand_from_matches(spec.name, Matches(*sub, spec));
    } catch (const CLI::ParseError& e) {
        // Reported against a fresh definition, like any refusal of the parser.
        return refused(*build_cli_command(), e.what());
    }
    return cli;
}

}  // namespace orv::cli
