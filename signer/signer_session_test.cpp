// Whole sessions through the real orvane-signer program, as the engine runs it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "core/chain/envelope.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/message_sig.hpp"
#include "core/chain/records.hpp"
#include "core/chain/sentences.hpp"
#include "core/vault/vault.hpp"
#include "core/vault/vault_crypto.hpp"
#include "core/paths.hpp"
#include "platform/child.hpp"
#include "testing/start_again.hpp"
#include "testing/support.hpp"

namespace orv::signer {
namespace {

namespace fs = std::filesystem;
using json::Value;

// One running signer with the light key-derivation setting.
class Signer {
public:
    explicit Signer(bool light = true) {
        std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
        if (light) env["ORVANE_SIGNER_LIGHT_KDF"] = "";
        child_.emplace(orv::testing::started_again_once([&] {
                           return platform::LineChild::start({orv::testing::binary_path("signer/orvane-signer").string()}, env);
                       }).value());
    }

    // Sends one request; answers its whole reply object.
    Value call(Value request) {
        request["id"] = ++id_;
        EXPECT_TRUE(child_->send_line(json::write_compact(request)).has_value());
        auto line = child_->read_line().value();
        EXPECT_TRUE(line.has_value()) << "the signer stopped";
        Value reply = json::parse(line.value_or("null")).value();
        EXPECT_EQ(reply["id"], id_);
        return reply;
    }
    // The result of a request that must succeed.
    Value ok(Value request) {
        Value reply = call(request);
        EXPECT_EQ(reply["ok"], true) << json::write_compact(request) << " -> " << json::write_compact(reply);
        return reply["result"];
    }
    // The error text of a request that must fail.
    std::string error(Value request) {
        Value reply = call(request);
        EXPECT_EQ(reply["ok"], false) << json::write_compact(request) << " -> " << json::write_compact(reply);
        return reply.value("error", std::string("(no error)"));
    }
    int finish() { return child_->finish(); }

private:
    std::optional<platform::LineChild> child_;
    int id_ = 0;
};

const char* kPassword = "correct horse";
const std::string kPhrase = "test test test test test test test test test test test junk";
const std::string kPhraseAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";

Value open_request(const fs::path& p) { return {{"op", "open"}, {"path", path_to_utf8(p)}}; }

Value payment(std::uint64_t nonce, std::uint64_t chain = 7310) {
    return {{"type", "eip1559"},
            {"chain_id", chain},
            {"nonce", nonce},
            {"max_priority_fee_per_gas", "1000000000"},
            {"max_fee_per_gas", "0x77359400"},
            {"gas_limit", 21000},
            {"to", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359"},
            {"value", "1500000000000000000"},
            {"data", "0x"}};
}

std::vector<std::string> sentences_of(const Value& tx, const std::string& from, const std::string& network) {
    auto t = read_transaction_value(json::to_node(tx)).value();
    return transaction_sentences(t, parse_address(from).value(), network);
}

TEST(SignerSession, CreateConfirmLockUnlockSignRevealRemove) {
    orv::testing::TempDir dir;
    const fs::path vault = dir / "data" / "vault.json";
    Signer s;

    Value st = s.ok(open_request(vault));
    EXPECT_EQ(st, Value::parse(R"({"address":null,"backed_up":false,"fresh_phrase_pending":false,"has_vault":false,"kind":null,"legacy":false,"unlocked":false})"));

    EXPECT_EQ(s.error({{"op", "create"}, {"password", "short12"}}), "the password needs at least 8 characters");
    EXPECT_FALSE(fs::exists(vault));

    Value made = s.ok({{"op", "create"}, {"password", kPassword}, {"chain_id", 7310}});
    const std::string address = made["address"];
    ASSERT_EQ(made["words"].size(), 24U);
    std::vector<std::string> words = made["words"];
    const Value file = json::parse(orv::testing::read_file(vault)).value();
    EXPECT_EQ(file["backed_up"], false);
    EXPECT_EQ(file["public"]["chain_id_hint"], 7310);
    EXPECT_EQ(file["public"]["address"], address);
    EXPECT_EQ(file["kdf"]["m_kib"], 8192);
    EXPECT_FALSE(fs::exists(dir / "data" / "vault.json.tmp"));
    EXPECT_TRUE(orv::testing::owner_only_mode(vault));

    st = s.ok({{"op", "status"}});
    EXPECT_EQ(st["unlocked"], true);
    EXPECT_EQ(st["fresh_phrase_pending"], true);
    EXPECT_EQ(st["kind"], "phrase");
    EXPECT_EQ(st["address"], address);

    // Backup confirmation: its refusals, then three right words typed carelessly.
    auto check = [](std::uint64_t index, const std::string& word) { return Value{{"index", index}, {"word", word}}; };
    EXPECT_EQ(s.error({{"op", "confirm_words"}, {"checks", Value::array({check(0, words[0]), check(1, words[1])})}}),
              "three words are checked");
    EXPECT_EQ(s.error({{"op", "confirm_words"}, {"checks", "all"}}), "no checks");
    EXPECT_EQ(s.error({{"op", "confirm_words"},
                       {"checks", Value::array({check(0, words[0]), check(4, "wrong"), check(2, words[2])})}}),
              "refused: word 5 is not right");
    EXPECT_EQ(s.error({{"op", "confirm_words"},
                       {"checks", Value::array({check(0, words[0]), check(24, words[0]), check(2, words[2])})}}),
              "refused: word 25 is not right");
    EXPECT_EQ(s.error({{"op", "confirm_words"},
                       {"checks", Value::array({check(0, words[0]), check(UINT64_MAX, "x"), check(2, words[2])})}}),
              "refused: word 18446744073709551616 is not right");
    EXPECT_EQ(s.error({{"op", "confirm_words"},
                       {"checks", Value::array({check(0, words[0]), Value{{"index", -1}, {"word", "x"}}, check(2, words[2])})}}),
              "bad check");
    EXPECT_EQ(s.error({{"op", "confirm_words"},
                       {"checks", Value::array({check(0, words[0]), Value{{"index", "3"}, {"word", "x"}}, check(2, words[2])})}}),
              "bad check");
    EXPECT_EQ(s.error({{"op", "confirm_words"}, {"checks", Value::array({check(0, words[0]), Value{{"index", 1}}, check(2, words[2])})}}),
              "missing field word");
    std::string shouted = words[23];
    for (char& c : shouted) c = static_cast<char>(std::toupper(c));
    st = s.ok({{"op", "confirm_words"},
               {"checks", Value::array({check(0, " " + words[0] + " "), check(5, words[5]), check(23, shouted)})}});
    EXPECT_EQ(st["backed_up"], true);
    EXPECT_EQ(st["fresh_phrase_pending"], false);
    EXPECT_EQ(json::parse(orv::testing::read_file(vault)).value()["backed_up"], true);
    EXPECT_EQ(s.error({{"op", "confirm_words"}, {"checks", Value::array()}}), "no words to confirm");

    // Locked: signing is refused before anything is read.
    st = s.ok({{"op", "lock"}});
    EXPECT_EQ(st["unlocked"], false);
    EXPECT_EQ(s.error({{"op", "sign_tx"}}), "refused: the wallet is locked");
    EXPECT_EQ(s.error({{"op", "sign_envelope"}}), "refused: the wallet is locked");
    EXPECT_EQ(s.error({{"op", "sign_message"}}), "refused: the wallet is locked");
    EXPECT_EQ(s.error({{"op", "sign_typed"}}), "refused: the wallet is locked");
    EXPECT_EQ(s.error({{"op", "reveal_unlocked"}, {"host_confirmed", true}}), "refused: the wallet is locked");

    const std::string before = orv::testing::read_file(vault);
    EXPECT_EQ(s.error({{"op", "unlock"}, {"password", "not the password"}}), "wrong password, or the vault file is damaged");
    EXPECT_EQ(s.error({{"op", "unlock"}}), "missing field password");
    EXPECT_EQ(orv::testing::read_file(vault), before);
    EXPECT_EQ(s.ok({{"op", "unlock"}, {"password", kPassword}})["unlocked"], true);
    EXPECT_EQ(s.ok({{"op", "unlock"}, {"password", kPassword}})["unlocked"], true);  // again: fine
    EXPECT_EQ(s.ok({{"op", "verify_password"}, {"password", kPassword}}), Value({{"ok", true}}));

    // sign_tx: the shown sentences must be the ones the signer builds.
    const Value tx = payment(0);
    const auto shown = sentences_of(tx, address, "Orvane devnet");
    Value signed_tx = s.ok({{"op", "sign_tx"}, {"transaction", tx}, {"from", address}, {"network", "Orvane devnet"}, {"sentences", shown}});
    const Bytes raw = hex_decode(signed_tx["raw"].get<std::string>()).value();
    EXPECT_EQ(signed_tx["hash"], hex_encode(keccak256(raw)));
    EXPECT_EQ(json::write_compact(signed_tx["signature"]).substr(0, 6), "{\"r\":\"");
    auto sig = read_signature(json::to_node(Value{{"r", signed_tx["signature"]["r"]}, {"s", signed_tx["signature"]["s"]},
                                                  {"recovery_id", signed_tx["signature"]["recovery_id"]}}))
                   .value();
    const auto t = read_transaction_value(json::to_node(tx)).value();
    EXPECT_EQ(to_checksum(recover_address(sig, keccak256(encode_signing_payload(t))).value()), address);

    auto edited = shown;
    edited[0] += " ";
    const std::string changed = "refused: what was shown is not what would be signed; the request was changed after it was displayed";
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"transaction", tx}, {"from", address}, {"network", "Orvane devnet"}, {"sentences", edited}}), changed);
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"transaction", tx}, {"from", address}, {"network", "Orvane devnet"}}), changed);
    const std::string other = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"transaction", tx}, {"from", other}, {"network", "Orvane devnet"},
                       {"sentences", sentences_of(tx, other, "Orvane devnet")}}),
              "refused: the transaction is from 0x7E5F45…5Bdf but this signer is " + address.substr(0, 8) + "…" + address.substr(38));
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"from", address}}),
              "invalid type: null, expected internally tagged enum Transaction");
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"transaction", tx}}), "missing field from");
    EXPECT_EQ(s.error({{"op", "sign_tx"}, {"transaction", tx}, {"from", address.substr(0, 41)}}),
              "an address has 40 hex digits, not 39");

    // sign_envelope answers the signed envelope with its keys in ascending order; verify_envelope checks it.
    UnsignedEnvelope envelope = build_unsigned_envelope("Orvane devnet", parse_address(address).value(), t);
    const Value unsigned_value = json::Value::parse(write_unsigned_envelope(envelope));
    Value signed_env = s.ok({{"op", "sign_envelope"}, {"envelope", unsigned_value}});
    EXPECT_EQ(json::write_compact(signed_env).substr(0, 12), "{\"chain_id\":");
    EXPECT_EQ(signed_env["raw"], signed_tx["raw"]);  // deterministic signing
    Value verified = s.ok({{"op", "verify_envelope"}, {"unsigned", unsigned_value}, {"signed", signed_env}});
    EXPECT_EQ(verified, Value({{"from", address}, {"hash", signed_env["hash"]}, {"ok", true}}));
    Value tampered_env = unsigned_value;
    tampered_env["sentences"][0] = "You send 0 ORV to nobody";
    EXPECT_EQ(s.error({{"op", "sign_envelope"}, {"envelope", tampered_env}}),
              "refused: the envelope's sentences do not describe its transaction");
    // One an earlier version prepared, its amount cut short (1.234567 ORV as 1.2345): prepared again.
    UnsignedEnvelope earlier = envelope;
    std::visit([](auto& body) { body.value = from_u64(1'234'567'000'000'000'000ULL); }, earlier.transaction);
    earlier.sentences = brief_sentences(earlier.transaction, earlier.from, earlier.network);
    EXPECT_EQ(s.error({{"op", "sign_envelope"}, {"envelope", json::Value::parse(write_unsigned_envelope(earlier))}}),
              "refused: the envelope was prepared by an earlier version, whose sentences showed amounts cut short; "
              "prepare it again");
    Value bad_raw = signed_env;
    bad_raw["raw"] = bad_raw["raw"].get<std::string>() + "00";
    EXPECT_EQ(s.error({{"op", "verify_envelope"}, {"unsigned", unsigned_value}, {"signed", bad_raw}}),
              "the raw bytes do not match the transaction and signature");

    // Personal messages, and recovering their signer.
    Value message_sig = s.ok({{"op", "sign_message"}, {"message", "0x68656c6c6f"}});
    const std::string sig_hex = message_sig["signature"];
    EXPECT_EQ(sig_hex.size(), 132U);
    const std::string digest = hex_encode(personal_message_hash(as_bytes("hello")));
    EXPECT_EQ(s.ok({{"op", "recover"}, {"hash", digest}, {"signature", sig_hex}})["address"], address);
    EXPECT_NE(s.ok({{"op", "recover"}, {"hash", hex_encode(keccak256(as_bytes("hello")))}, {"signature", sig_hex}})["address"], address);
    EXPECT_EQ(s.error({{"op", "recover"}, {"hash", digest.substr(0, 64)}, {"signature", sig_hex}}), "a hash has 32 bytes");
    EXPECT_EQ(s.error({{"op", "recover"}, {"hash", digest}, {"signature", sig_hex.substr(0, 130)}}), "a signature has 65 bytes, not 64");

    // Reveal needs the password; reveal_unlocked a host-confirmed request.
    Value revealed = s.ok({{"op", "reveal"}, {"password", kPassword}});
    EXPECT_EQ(revealed["words"], made["words"]);
    EXPECT_EQ(revealed["key"].get<std::string>().size(), 66U);
    EXPECT_EQ(s.error({{"op", "reveal"}, {"password", "wrong password"}}), "wrong password, or the vault file is damaged");
    EXPECT_EQ(s.error({{"op", "reveal_unlocked"}, {"host_confirmed", "true"}}), "refused: reveal_unlocked needs a host-confirmed request");
    Value unlocked_reveal = s.ok({{"op", "reveal_unlocked"}, {"host_confirmed", true}});
    EXPECT_EQ(unlocked_reveal, Value({{"address", address}, {"key", revealed["key"]}, {"words", made["words"]}}));

    // Remove: the wrong password deletes nothing; the right one deletes the file and keeps the path.
    EXPECT_EQ(s.error({{"op", "remove"}, {"password", "wrong password"}}), "wrong password, or the vault file is damaged");
    EXPECT_TRUE(fs::exists(vault));
    st = s.ok({{"op", "remove"}, {"password", kPassword}});
    EXPECT_EQ(st["has_vault"], false);
    EXPECT_EQ(st["unlocked"], false);
    EXPECT_FALSE(fs::exists(vault));
    EXPECT_EQ(s.error({{"op", "verify_password"}, {"password", kPassword}}), "no wallet on this machine");
    EXPECT_EQ(s.error({{"op", "unlock"}, {"password", kPassword}}), "no wallet on this machine");
    s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}});
    EXPECT_TRUE(fs::exists(vault));
    EXPECT_EQ(s.finish(), 0);
}

TEST(SignerSession, ImportsAndPublishedSignatures) {
    orv::testing::TempDir dir;
    const fs::path vault = dir / "vault.json";
    Signer s;
    EXPECT_EQ(s.error({{"op", "create"}, {"password", kPassword}}), "no vault path: send open first");
    s.ok(open_request(vault));

    // A phrase wallet answers its first account and counts as backed up.
    EXPECT_EQ(s.ok({{"op", "import_phrase"}, {"phrase", "  TEST test test test test test test test test test test junk "},
                    {"password", kPassword}, {"chain_id", "7310"}}),
              Value({{"address", kPhraseAddress}}));
    Value st = s.ok({{"op", "status"}});
    EXPECT_EQ(st["backed_up"], true);
    EXPECT_EQ(st["unlocked"], true);
    EXPECT_EQ(json::parse(orv::testing::read_file(vault)).value()["public"]["chain_id_hint"], nullptr);
    EXPECT_EQ(s.ok({{"op", "reveal"}, {"password", kPassword}})["words"].size(), 12U);

    // The key of the published personal-message signatures, given with spaces and no prefix.
    const Value vectors = json::parse(orv::testing::read_file(orv::testing::source_path("core/testdata/personal_sign.json"))).value();
    const std::string key = vectors["private_key"].get<std::string>().substr(2);
    EXPECT_EQ(s.ok({{"op", "import_key"}, {"key", "  " + key + "\n"}, {"password", kPassword}})["address"], vectors["address"]);
    // The previous vault was kept beside the new one.
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("vault.json.replaced-")) ++kept;
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(s.ok({{"op", "reveal"}, {"password", kPassword}}), Value({{"key", "0x" + key}, {"words", nullptr}}));
    for (const auto& c : vectors["cases"]) {
        std::string message = c.contains("message_hex") ? c["message_hex"].get<std::string>()
                                                         : hex_encode(as_bytes(c["message_utf8"].get<std::string>()));
        EXPECT_EQ(s.ok({{"op", "sign_message"}, {"message", message}})["signature"], c["signature"]);
    }

    // The published transactions, signed through sign_tx.
    const Value txs = json::parse(orv::testing::read_file(orv::testing::source_path("core/testdata/transactions.json"))).value();
    for (const auto& c : txs["cases"]) {
        const Value& v = c["tx"];
        const bool typed = v["type"] == 2;
        Value tx = {{"type", typed ? "eip1559" : "legacy"},
                    {"chain_id", std::stoull(v["chainId"].get<std::string>())},
                    {"nonce", v["nonce"]},
                    {"gas_limit", std::stoull(v["gasLimit"].get<std::string>())},
                    {"to", v.contains("to") ? v["to"] : Value(nullptr)},
                    {"value", v["value"]},
                    {"data", v["data"]}};
        if (typed) {
            tx["max_priority_fee_per_gas"] = v["maxPriorityFeePerGas"];
            tx["max_fee_per_gas"] = v["maxFeePerGas"];
        } else {
            tx["gas_price"] = v["gasPrice"];
        }
        const std::string from = to_checksum(key_from_hex(c["private_key"].get<std::string>()).value().address());
        s.ok({{"op", "import_key"}, {"key", c["private_key"]}, {"password", kPassword}});
        const std::string network = "chain " + tx["chain_id"].dump();
        Value r = s.ok({{"op", "sign_tx"}, {"transaction", tx}, {"from", from}, {"network", network},
                        {"sentences", sentences_of(tx, from, network)}});
        EXPECT_EQ(r["raw"], c["raw"]) << c["label"];
        EXPECT_EQ(r["hash"], c["hash"]) << c["label"];
        EXPECT_EQ(r["signature"]["r"], c["r"]) << c["label"];
    }
}

// An older-layout vault, made the way the older wallet made it: no associated data.
std::string legacy_vault_text(const std::string& password, const std::string& address, bool backed_up,
                              const std::string& phrase = kPhrase) {
    const KdfParams kdf = new_kdf_params(8192, 1);
    auto key = derive_vault_key(as_bytes(password), kdf).value();
    const Nonce nonce = new_nonce();
    const std::string secret = json::write_compact(Value{{"private_key", ""}, {"mnemonic", phrase}});
    auto sealed = xchacha_seal(vault_key_view(key), nonce, as_bytes(secret), {}).value();
    Value v = {{"version", 3},
               {"address", address},
               {"source", "seed"},
               {"created", 1600000000},
               {"kdf", {{"algo", "argon2id"}, {"m_kib", kdf.m_kib}, {"t", kdf.t}, {"p", kdf.p}, {"salt", kdf.salt}}},
               {"cipher", "xchacha20poly1305"},
               {"nonce", hex_encode(nonce)},
               {"ciphertext", hex_encode(sealed).substr(2)},
               {"backed_up", backed_up}};
    return json::write_pretty(v);
}

TEST(SignerSession, MigratesAnOlderVaultOnUnlock) {
    orv::testing::TempDir dir;
    const fs::path vault = dir / "vault.json";
    const std::string old_text = legacy_vault_text(kPassword, "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266", true);
    orv::testing::write_file(vault, old_text);
    Signer s;
    Value st = s.ok(open_request(vault));
    EXPECT_EQ(st, Value::parse(R"({"address":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","backed_up":true,"fresh_phrase_pending":false,"has_vault":true,"kind":"phrase","legacy":true,"unlocked":false})"));
    EXPECT_EQ(s.error({{"op", "verify_password"}, {"password", kPassword}}), "no wallet on this machine");

    EXPECT_EQ(s.error({{"op", "unlock"}, {"password", "wrong password"}}), "wrong password, or the old vault file is damaged");
    EXPECT_EQ(orv::testing::read_file(vault), old_text);
    EXPECT_FALSE(fs::exists(dir / "vault.json.old"));

    st = s.ok({{"op", "unlock"}, {"password", kPassword}});
    EXPECT_EQ(st["migrated_from_legacy"], true);
    EXPECT_EQ(st["legacy"], false);
    EXPECT_EQ(st["unlocked"], true);
    EXPECT_EQ(st["address"], kPhraseAddress);
    EXPECT_EQ(orv::testing::read_file(dir / "vault.json.old"), old_text);
    const Value migrated = json::parse(orv::testing::read_file(vault)).value();
    EXPECT_EQ(migrated["backed_up"], true);
    EXPECT_EQ(migrated["public"]["chain_id_hint"], nullptr);
    EXPECT_EQ(migrated["public"]["address"], kPhraseAddress);
    EXPECT_FALSE(fs::exists(dir / "vault.json.tmp"));

    // A fresh signer opens the migrated vault in the current layout with the same password.
    Signer again;
    EXPECT_EQ(again.ok(open_request(vault))["legacy"], false);
    EXPECT_EQ(again.ok({{"op", "unlock"}, {"password", kPassword}})["address"], kPhraseAddress);
}

// An older wallet stored its phrase as typed: the words shown are those key derivation reads,
// whatever white space and letter case lie between them, and the stored text stays as it was.
TEST(SignerSession, RevealShowsTheWordsOfAnOlderVaultsPhrase) {
    orv::testing::TempDir dir;
    const fs::path vault = dir / "vault.json";
    const std::string stored = "  TEST test\ttest  test test test test test test test test\n junk ";
    orv::testing::write_file(vault, legacy_vault_text(kPassword, kPhraseAddress, true, stored));
    Signer s;
    s.ok(open_request(vault));
    EXPECT_EQ(s.ok({{"op", "unlock"}, {"password", kPassword}})["migrated_from_legacy"], true);

    Value words = Value::array();
    for (int i = 0; i < 11; ++i) words.push_back("test");
    words.push_back("junk");
    EXPECT_EQ(s.ok({{"op", "reveal"}, {"password", kPassword}})["words"], words);
    EXPECT_EQ(s.ok({{"op", "reveal_unlocked"}, {"host_confirmed", true}})["words"], words);
    const VaultFile migrated = parse_vault_file_bytes(orv::testing::read_file(vault)).value();
    EXPECT_EQ(open_vault(migrated, kPassword).value().text.view(), stored);
}

// A phrase waiting for confirmation belongs to the wallet that create made: opening another
// vault, or importing a wallet, drops it, so that confirming its words can never mark another
// wallet backed up or show a pending phrase for a key wallet. Opening the same vault keeps it.
TEST(SignerSession, PendingPhraseGoesWithItsWallet) {
    orv::testing::TempDir dir;
    const fs::path a = dir / "a.json", b = dir / "b.json";
    Signer s;
    s.ok(open_request(b));
    s.ok({{"op", "create"}, {"password", kPassword}});
    s.ok(open_request(a));
    const Value words = s.ok({{"op", "create"}, {"password", kPassword}})["words"];
    auto checks = Value::array();
    for (std::uint64_t i = 0; i < 3; ++i) checks.push_back({{"index", i}, {"word", words[i]}});

    EXPECT_EQ(s.ok(open_request(a))["fresh_phrase_pending"], true);
    EXPECT_EQ(s.ok(open_request(b))["fresh_phrase_pending"], false);
    EXPECT_EQ(s.error({{"op", "confirm_words"}, {"checks", checks}}), "no words to confirm");
    EXPECT_EQ(json::parse(orv::testing::read_file(b)).value()["backed_up"], false);
    EXPECT_EQ(s.ok(open_request(a))["fresh_phrase_pending"], false);

    s.ok({{"op", "create"}, {"password", kPassword}});
    s.ok({{"op", "import_key"}, {"key", "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"},
          {"password", kPassword}});
    Value st = s.ok({{"op", "status"}});
    EXPECT_EQ(st["kind"], "key");
    EXPECT_EQ(st["fresh_phrase_pending"], false);
    s.ok({{"op", "create"}, {"password", kPassword}});
    EXPECT_EQ(s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}})["address"], kPhraseAddress);
    EXPECT_EQ(s.ok({{"op", "status"}})["fresh_phrase_pending"], false);
}

// A vault path is UTF-8 text: a folder named with spaces and letters outside ASCII holds the vault,
// its temporary file and the file an old vault is moved aside to, under exactly that name.
TEST(SignerSession, VaultPathsWithLettersOutsideAscii) {
    orv::testing::TempDir dir;
    const std::string folder = "Geldb\xC3\xB6rse \xE8\xB2\xA1\xE5\xB8\x83";
    const fs::path vault = dir.path() / path_from_utf8(folder) / "vault.json";
    Signer s;
    s.ok(open_request(vault));
    s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}});
    EXPECT_EQ(json::parse(orv::testing::read_file(vault)).value()["public"]["address"], kPhraseAddress);
    s.ok({{"op", "lock"}});
    Signer t;
    EXPECT_EQ(t.ok(open_request(vault))["address"], kPhraseAddress);
    t.ok({{"op", "unlock"}, {"password", kPassword}});
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(path_to_utf8(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{folder});
}

// open reads only a regular file no larger than a vault could be; whatever else the path names
// is refused at once, and the wallet loaded before stays.
TEST(SignerSession, OpenReadsOnlyARegularFileOfVaultSize) {
    orv::testing::TempDir dir;
    Signer s;
    s.ok(open_request(dir / "vault.json"));
    s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}});
    orv::testing::write_file(dir / "big.json", std::string((1 << 20) + 1, ' '));
#ifdef _WIN32
    EXPECT_EQ(s.error(open_request("NUL")), "the vault path does not name a regular file");
#else
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(s.error(open_request("/dev/zero")), "the vault path does not name a regular file");
    EXPECT_EQ(s.error(open_request(dir / "pipe")), "the vault path does not name a regular file");
#endif
    EXPECT_EQ(s.error(open_request(dir.path())), "the vault path does not name a regular file");
    EXPECT_EQ(s.error(open_request(dir / "big.json")), "the vault file is larger than 1048576 bytes");
    EXPECT_EQ(s.ok({{"op", "status"}})["address"], kPhraseAddress);
}

// The temporary file is always made anew: a link planted at its name is not followed, and a
// leftover file's looser mode is not kept.
TEST(SignerSession, VaultIsNeverWrittenThroughALinkAtTheTemporaryName) {
    orv::testing::TempDir dir;
    const fs::path vault = dir / "vault.json";
    const fs::path target = dir / "elsewhere";
    orv::testing::write_file(target, "not the vault");
    std::error_code no_link;
    fs::create_symlink(target, dir / "vault.json.tmp", no_link);
#ifndef _WIN32
    ASSERT_FALSE(no_link);
#endif
    // Where links cannot be made (Windows without the right to), a plain file stands there.
    if (no_link) orv::testing::write_file(dir / "vault.json.tmp", "planted");
    Signer s;
    s.ok(open_request(vault));
    s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}});
    EXPECT_EQ(orv::testing::read_file(target), "not the vault");
    EXPECT_FALSE(fs::is_symlink(vault));
    EXPECT_EQ(json::parse(orv::testing::read_file(vault)).value()["public"]["address"], kPhraseAddress);
    EXPECT_TRUE(orv::testing::owner_only_mode(vault));

    orv::testing::write_file(dir / "vault.json.tmp", "left behind");
    fs::permissions(dir / "vault.json.tmp", fs::perms::all);
    s.ok({{"op", "set_backed_up"}});
    EXPECT_TRUE(orv::testing::owner_only_mode(vault));
    EXPECT_FALSE(fs::exists(dir / "vault.json.tmp"));
}

// The system's own words for a folder where a file is written.
#ifdef _WIN32
constexpr std::string_view kFolderInTheWay = "Permission denied (os error 13)";
#else
constexpr std::string_view kFolderInTheWay = "Is a directory (os error 21)";
#endif

TEST(SignerSession, FailedWritesLoseNothing) {
    orv::testing::TempDir dir;
    // Migration whose new file cannot be written: the old vault stays where it was.
    const fs::path vault = dir / "vault.json";
    const std::string old_text = legacy_vault_text(kPassword, kPhraseAddress, false);
    orv::testing::write_file(vault, old_text);
    fs::create_directories(dir / "vault.json.tmp" / "in-the-way");
    Signer s;
    s.ok(open_request(vault));
    EXPECT_EQ(s.error({{"op", "unlock"}, {"password", kPassword}}), kFolderInTheWay);
    EXPECT_EQ(orv::testing::read_file(vault), old_text);
    EXPECT_FALSE(fs::exists(dir / "vault.json.old"));
    Value st = s.ok({{"op", "status"}});
    EXPECT_EQ(st["legacy"], true);
    EXPECT_EQ(st["unlocked"], false);
    fs::remove_all(dir / "vault.json.tmp");
    EXPECT_EQ(s.ok({{"op", "unlock"}, {"password", kPassword}})["migrated_from_legacy"], true);

    // A vault path under a plain file cannot be made: create fails and nothing changes.
    orv::testing::write_file(dir / "plain", "x");
    Signer t;
    t.ok(open_request(dir / "plain" / "vault.json"));
    EXPECT_EQ(t.error({{"op", "create"}, {"password", kPassword}}), "Not a directory (os error 20)");
    st = t.ok({{"op", "status"}});
    EXPECT_EQ(st["unlocked"], false);
    EXPECT_EQ(st["has_vault"], false);
    EXPECT_EQ(st["fresh_phrase_pending"], false);
}

TEST(SignerSession, OpenKeepsThePreviousVaultWhenAFileDoesNotRead) {
    orv::testing::TempDir dir;
    Signer s;
    s.ok(open_request(dir / "vault.json"));
    s.ok({{"op", "import_phrase"}, {"phrase", kPhrase}, {"password", kPassword}});
    orv::testing::write_file(dir / "other.json", "{\"version\": 1,");
    EXPECT_EQ(s.error(open_request(dir / "other.json")), "EOF while parsing a value at line 1 column 14");
    Value st = s.ok({{"op", "status"}});
    EXPECT_EQ(st["has_vault"], true);
    EXPECT_EQ(st["address"], kPhraseAddress);
    // set_backed_up with no vault says nothing.
    Signer fresh;
    EXPECT_EQ(fresh.ok({{"op", "set_backed_up"}})["has_vault"], false);
}

TEST(SignerSession, StandardSettingWithoutTheLightVariable) {
    orv::testing::TempDir dir;
    Signer s(false);
    s.ok(open_request(dir / "vault.json"));
    s.ok({{"op", "import_key"}, {"key", "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"}, {"password", kPassword}});
    const Value file = json::parse(orv::testing::read_file(dir / "vault.json")).value();
    EXPECT_EQ(file["kdf"]["m_kib"], 262144);
    EXPECT_EQ(file["kdf"]["t"], 3);
    EXPECT_EQ(file["kdf"]["p"], 1);
}

}  // namespace
}  // namespace orv::signer
