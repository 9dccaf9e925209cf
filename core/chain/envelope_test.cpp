/*
 * Tests envelopes end to end. It builds an unsigned envelope from one fixed EIP-1559 transfer,
 * writes it to an exact JSON layout and reads it back in object and array form, then signs it. It
 * also tests refusing envelopes whose version, chain id or sentences disagree with their
 * transaction, and verifying a signed envelope against its unsigned one. Keys come from the shared
 * key test data, and a counting signer shows that a refused envelope never reaches sign_hash.
 * Tables of cases run through both readers (text and parsed value), or through both check and
 * sign, so each pair must give the same message.
 */
#include "core/chain/envelope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/crypto/keccak.hpp"
#include "core/chain/sentences.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// The first two keys of the test data (see the file's "source").
WalletKey fixture_key(std::size_t i) {
    // The file is read and parsed on every call; value() on a missing file, bad JSON or a bad key
    // makes the test fail instead of continuing with a default key.
    const auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/keys.json"))).value();
    return key_from_hex(doc["cases"][i]["private_key"].get<std::string>()).value();
}

// Counts the digests it is asked to sign.
class CountingSigner : public TxSigner {
public:
    // Wraps a WalletKey so a test can see whether signing was reached, by reading count after
    // sign_unsigned_envelope returns.
    explicit CountingSigner(const WalletKey& key) : key_(key) {}
    Address address() const override { return key_.address(); }
    // Every digest passed in is counted before the key signs it, so count stays 0 exactly when the
    // code under test refused before hashing anything.
    Result<Signature> sign_hash(const Bytes32& hash) const override {
        ++count;
        return key_.sign_hash(hash);
    }
    // Mutable because sign_hash is a const override but still has to record the call.
    mutable int count = 0;

private:
    // Held by reference, so the key must outlive the signer; in the tests below each signer lives
    // inside the scope of the key it wraps.
    const WalletKey& key_;
};

const Address kEnvelopeTo = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
// Fields in order: chain id 7310, nonce 0, priority fee 1 gwei, highest fee 2 gwei, 21000 gas,
// recipient, value 1.5 × 10^18 wei, no data. The highest fee times the gas gives the fixture's fee
// line: 2,000,000,000 × 21000 = 42 × 10^12 wei, shown as 0.000042.
const Transaction kEnvelopeTx = Eip1559Tx{7310, 0, from_u64(1'000'000'000), from_u64(2'000'000'000), 21000, kEnvelopeTo,
                                       from_u64(1'500'000'000'000'000'000ULL), {}};

UnsignedEnvelope fixture_envelope(const Address& from) {
    UnsignedEnvelope e = build_unsigned_envelope("Orvane devnet", from, kEnvelopeTx);
    // The build date comes from the system clock, so it is pinned here to make the written text
    // comparable byte for byte with kUnsignedText.
    e.created_unix = 1700000000;
    return e;
}

// The exact output of write_unsigned_envelope for fixture_envelope of key 0. It has members in
// declaration order, amounts as minimal hex quantities, small integers as JSON numbers and no
// final line feed. Its 23 lines matter to the trailing-characters case in ReadingErrors.
const std::string kUnsignedText = R"text({
  "version": 1,
  "network": "Orvane devnet",
  "chain_id": 7310,
  "from": "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",
  "transaction": {
    "type": "eip1559",
    "chain_id": 7310,
    "nonce": 0,
    "max_priority_fee_per_gas": "0x3b9aca00",
    "max_fee_per_gas": "0x77359400",
    "gas_limit": 21000,
    "to": "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
    "value": "0x14d1120d7b160000",
    "data": "0x"
  },
  "sentences": [
    "You send 1.5 ORV to 0xfB6916…d359",
    "Fee up to 0.000042 ORV (21000 gas)",
    "From 0x7E5F45…5Bdf on Orvane devnet (chain 7310), nonce 0"
  ],
  "created_unix": 1700000000
})text";

// Floors to whole seconds, so the two readings taken around a build bracket the whole-second date
// the build stores.
std::uint64_t now() {
    return static_cast<std::uint64_t>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(Envelope, Build) {
    const WalletKey key = fixture_key(0);
    const std::uint64_t before = now();
    const UnsignedEnvelope a = build_unsigned_envelope("Orvane devnet", key.address(), kEnvelopeTx);
    const std::uint64_t after = now();
    EXPECT_EQ(a.version, 1U);
    EXPECT_EQ(a.network, "Orvane devnet");
    EXPECT_EQ(a.chain_id, 7310U);
    EXPECT_EQ(a.from, key.address());
    EXPECT_EQ(a.transaction, kEnvelopeTx);
    EXPECT_EQ(a.sentences, transaction_sentences(kEnvelopeTx, key.address(), "Orvane devnet"));
    // Only bounds are checked, because the date is taken from the live clock between the two
    // readings.
    EXPECT_GE(a.created_unix, before);
    EXPECT_LE(a.created_unix, after);
    EXPECT_TRUE(check_unsigned_envelope(a));

    // Built again later, only the date may differ.
    UnsignedEnvelope b = build_unsigned_envelope("Orvane devnet", key.address(), kEnvelopeTx);
    // With the date copied over, defaulted operator== compares every other member, which shows the
    // build is otherwise deterministic.
    b.created_unix = a.created_unix;
    EXPECT_EQ(a, b);
}

TEST(Envelope, UnsignedLayoutAndReadBack) {
    const UnsignedEnvelope e = fixture_envelope(fixture_key(0).address());
    const std::string text = write_unsigned_envelope(e);
    EXPECT_EQ(text, kUnsignedText);
    // The write and read round trip is checked in both directions: reading gives back the
    // envelope, and writing what was read gives back the same text.
    EXPECT_EQ(read_unsigned_envelope(text).value(), e);
    EXPECT_EQ(write_unsigned_envelope(read_unsigned_envelope(text).value()), text);
    EXPECT_EQ(read_unsigned_envelope_value(json::to_node(json::parse(text).value())).value(), e);

    UnsignedEnvelope empty = e;
    empty.sentences.clear();
    // An empty list is written inline as [] on the member's own line, not opened onto lines of its
    // own.
    EXPECT_NE(write_unsigned_envelope(empty).find("\n  \"sentences\": [],\n"), std::string::npos);
}

TEST(Envelope, UnsignedArrayFormAndUnknownMembers) {
    const UnsignedEnvelope e = fixture_envelope(fixture_key(0).address());
    json::Value v = json::parse(kUnsignedText).value();
    // The array form takes the values by position in the struct's member order, so this loop's key
    // order is the order the reader expects.
    json::Value array = json::Value::array();
    for (const char* k : {"version", "network", "chain_id", "from", "transaction", "sentences", "created_unix"})
        array.push_back(v[k]);
    EXPECT_EQ(read_unsigned_envelope(json::write_compact(array)).value(), e);
    // An unknown member is ignored whatever its content, here a nested array holding an object
    // with a null.
    v["comment"] = json::Value::array({1, {{"x", nullptr}}});
    EXPECT_EQ(read_unsigned_envelope(json::write_compact(v)).value(), e);
}

TEST(Envelope, SignedEnvelope) {
    const WalletKey key = fixture_key(0);
    const UnsignedEnvelope e = fixture_envelope(key.address());
    const SignedEnvelope s = sign_unsigned_envelope(e, key).value();
    EXPECT_EQ(s.version, 1U);
    EXPECT_EQ(s.chain_id, 7310U);
    EXPECT_EQ(s.from, key.address());
    EXPECT_EQ(s.sentences, e.sentences);
    // hash is the Keccak-256 of the raw bytes, while the signature is checked separately against
    // the payload digest on the next lines; the two digests differ.
    EXPECT_EQ(s.hash, keccak256(s.raw));
    EXPECT_EQ(s.raw, encode_signed_tx(kEnvelopeTx, s.signature));
    // The signature is over the signing payload's digest, not over the hash.
    EXPECT_EQ(recover_address(s.signature, keccak256(encode_signing_payload(kEnvelopeTx))).value(), key.address());

    const std::string text = write_signed_envelope(s);
    // Only the start and end of the signed text are fixed, because the signature and raw bytes are
    // compared by reading back, not as literal text.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"chain_id\": 7310,\n  \"from\": "
                                 "\"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf\",\n  \"signature\": {\n    \"r\": \"0x"));
    EXPECT_TRUE(text.ends_with("\n  ]\n}"));
    EXPECT_EQ(read_signed_envelope(text).value(), s);
    EXPECT_EQ(read_signed_envelope_value(json::to_node(json::parse(text).value())).value(), s);
    EXPECT_EQ(write_signed_envelope(read_signed_envelope(text).value()), text);
}

TEST(Envelope, DateIsNotChecked) {
    const WalletKey key = fixture_key(0);
    // The lowest, a large and the highest 64-bit value all sign, so no range check on created_unix
    // stands between checking and signing.
    for (std::uint64_t date : {std::uint64_t{0}, std::uint64_t{4102444800}, UINT64_MAX}) {
        UnsignedEnvelope e = fixture_envelope(key.address());
        e.created_unix = date;
        EXPECT_TRUE(sign_unsigned_envelope(e, key)) << date;
    }
}

// The envelope of a legacy transaction on chain 2^63 - 17, where v = recovery id + 2 x chain id + 35
// would wrap to 0 or 1, with the sentences that describe it.
UnsignedEnvelope wrapping_legacy(UnsignedEnvelope e) {
    // With v = recovery id + 2 × chain + 35, the largest chain that fits 64 bits is 2^63 − 19:
    // 2^64 − 38 + 35 + 1 = 2^64 − 2. At 2^63 − 17, 2 × chain + 35 is already 2^64 + 1, which is
    // past the limit the error text names.
    const std::uint64_t chain = (std::uint64_t{1} << 63) - 17;
    e.transaction = LegacyTx{chain, 0, from_u64(1), 21000, kEnvelopeTo, from_u64(1), {}};
    e.chain_id = chain;
    // The sentences are rebuilt for the new transaction so that only the chain limit, and not a
    // sentence mismatch, can cause the refusal.
    e.sentences = transaction_sentences(e.transaction, e.from, e.network);
    return e;
}
const std::string kWrappingText =
    "chain id 9223372036854775791 is too large for a legacy transaction (at most 9223372036854775789); use an "
    "EIP-1559 transaction";

TEST(Envelope, Refusals) {
    const WalletKey key = fixture_key(0), other = fixture_key(1);
    const UnsignedEnvelope good = fixture_envelope(key.address());
    // Copies the good envelope and applies one mutation, so each case differs from a passing
    // envelope only in what its lambda changes.
    const auto changed = [&](auto change) {
        UnsignedEnvelope e = good;
        change(e);
        return e;
    };
    const std::string sentences_text = "refused: the envelope's sentences do not describe its transaction";
    struct Case {
        const char* what;
        UnsignedEnvelope envelope;
        ErrorKind kind;
        std::string text;
    };
    // A fee of more than 6 digits (0.000021000147 ORV): cut to 0.000021 now, rounded up to 0.000022 by the
    // version before.
    const auto fee_of_more_digits = [](UnsignedEnvelope& e) {
        // 1,000,000,007 × 21000 gas = 21,000,000,147,000 wei, which is 0.000021000147 in whole
        // units. That is more than six decimals, so the current sentences and the earlier rounded
        // form disagree.
        std::get<Eip1559Tx>(e.transaction).max_fee_per_gas = from_u64(1'000'000'007);
        e.sentences = transaction_sentences(e.transaction, e.from, e.network);
    };
    const std::string prepared_before_text =
        "refused: the envelope was prepared by an earlier version, whose fee line rounded the highest fee up; prepare "
        "it again";
    // A value of 1.23456789 ORV, which earlier versions wrote as 1.2345.
    const auto value_of_more_digits = [](UnsignedEnvelope& e) {
        std::get<Eip1559Tx>(e.transaction).value = from_u64(1'234'567'890'000'000'000ULL);
        // brief_sentences gives the shorter amount wording; the check names it as the older form
        // of the sentences instead of a plain mismatch.
        e.sentences = brief_sentences(e.transaction, e.from, e.network);
    };
    const std::string amounts_before_text =
        "refused: the envelope was prepared by an earlier version, whose sentences showed amounts cut short; prepare "
        "it again";
    // The order of causes is shown by the cases. An unsupported version is reported before a chain
    // id mismatch, and a chain id mismatch before a sentence mismatch. An earlier-version message
    // only comes when that older form is the only difference.
    const std::vector<Case> cases = {
        {"prepared before amounts were written whole", changed(value_of_more_digits), ErrorKind::Refused,
         amounts_before_text},
        {"amounts cut short and the fee line rounded up",
         changed([&](auto& e) {
             fee_of_more_digits(e);
             value_of_more_digits(e);
             // Both older traits at once still get the amounts message, so that test is reached
             // before the rounded-fee one.
             e.sentences[1] = "Fee up to 0.000022 ORV (21000 gas)";
         }),
         ErrorKind::Refused, amounts_before_text},
        {"amounts cut, and another line changed too",
         changed([&](auto& e) {
             value_of_more_digits(e);
             // A changed line beyond the older form falls back to the plain mismatch, so only an
             // exact earlier rendering earns the "prepare it again" message.
             e.sentences[2] += " ";
         }),
         ErrorKind::Refused, sentences_text},
        {"an amount cut by hand where the earlier form was whole",
         changed([](auto& e) { e.sentences[0] = "You send 1 ORV to 0xfB6916…d359"; }), ErrorKind::Refused,
         sentences_text},
        {"prepared while the fee line was rounded up",
         changed([&](auto& e) { fee_of_more_digits(e); e.sentences[1] = "Fee up to 0.000022 ORV (21000 gas)"; }),
         ErrorKind::Refused, prepared_before_text},
        {"a fee line of another amount",
         changed([&](auto& e) { fee_of_more_digits(e); e.sentences[1] = "Fee up to 0.00002 ORV (21000 gas)"; }),
         ErrorKind::Refused, sentences_text},
        {"the rounded fee line, but another line changed too",
         changed([&](auto& e) {
             fee_of_more_digits(e);
             e.sentences[1] = "Fee up to 0.000022 ORV (21000 gas)";
             e.sentences[0] += " ";
         }),
         ErrorKind::Refused, sentences_text},
        {"version 2, with a wrong chain id and sentences too",
         changed([](auto& e) { e.version = 2; e.chain_id = 1; e.sentences.pop_back(); }), ErrorKind::Input,
         "envelope version 2 is not supported"},
        {"version 0", changed([](auto& e) { e.version = 0; }), ErrorKind::Input, "envelope version 0 is not supported"},
        {"chain id changed, not its transaction, sentences wrong too",
         changed([](auto& e) { e.chain_id = 7315; e.sentences.clear(); }), ErrorKind::Input,
         "the envelope's chain id does not match its transaction"},
        {"one trailing space", changed([](auto& e) { e.sentences[0] += " "; }), ErrorKind::Refused, sentences_text},
        {"letter case", changed([](auto& e) { e.sentences[2][0] = 'f'; }), ErrorKind::Refused, sentences_text},
        {"reordered", changed([](auto& e) { std::swap(e.sentences[1], e.sentences[2]); }), ErrorKind::Refused,
         sentences_text},
        {"shortened", changed([](auto& e) { e.sentences.pop_back(); }), ErrorKind::Refused, sentences_text},
        {"lengthened", changed([](auto& e) { e.sentences.push_back("Fee up to 0.000042 ORV (21000 gas)"); }),
         ErrorKind::Refused, sentences_text},
        {"another network", changed([](auto& e) { e.network = "Orvane devnet4"; }), ErrorKind::Refused, sentences_text},
        {"sender changed without new sentences", changed([&](auto& e) { e.from = other.address(); }),
         ErrorKind::Refused, sentences_text},
        {"transaction changed", changed([](auto& e) { std::get<Eip1559Tx>(e.transaction).nonce = 1; }),
         ErrorKind::Refused, sentences_text},
        {"a legacy transaction on a chain id whose v would wrap", changed([](auto& e) { e = wrapping_legacy(e); }),
         ErrorKind::Input, kWrappingText},
    };
    // Each case has to fail identically in check and in sign. A signer count of 0 shows
    // sign_unsigned_envelope re-checks before asking for any signature.
    for (const Case& c : cases) {
        auto checked = check_unsigned_envelope(c.envelope);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().kind, c.kind) << c.what;
        EXPECT_EQ(format_error(checked.error()), c.text) << c.what;

        CountingSigner signer(key);
        auto signed_env = sign_unsigned_envelope(c.envelope, signer);
        ASSERT_FALSE(signed_env) << c.what;
        EXPECT_EQ(format_error(signed_env.error()), c.text) << c.what;
        EXPECT_EQ(signer.count, 0) << c.what;
    }

    // The fee cut at its 6 digits is this version's own line.
    EXPECT_TRUE(check_unsigned_envelope(changed(fee_of_more_digits)));

    // Sentences that match another sender pass the check; the signer then refuses to sign for it.
    const UnsignedEnvelope theirs = fixture_envelope(other.address());
    // The check compares sentences with the envelope's own sender only; matching that sender to
    // the signer's address is done by sign_unsigned_envelope, again before any digest is signed.
    EXPECT_TRUE(check_unsigned_envelope(theirs));
    CountingSigner signer(key);
    auto r = sign_unsigned_envelope(theirs, signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    EXPECT_EQ(format_error(r.error()), "refused: the transaction is from 0x9d8A62…5A4F but this signer is 0x7E5F45…5Bdf");
    EXPECT_EQ(signer.count, 0);
}

// The reader's messages, from text with the position and from a parsed value without it.
TEST(Envelope, ReadingErrors) {
    // Each case is a JSON text; the same text is also parsed and converted to a node, so both
    // reader entry points see identical input.
    json::Value full = json::parse(kUnsignedText).value();
    const auto without = [&](const char* key) {
        json::Value v = full;
        v.erase(key);
        return json::write_compact(v);
    };
    json::Value six = json::Value::array();
    // The seven-member order minus created_unix, giving an array one short of the struct's length.
    for (const char* k : {"version", "network", "chain_id", "from", "transaction", "sentences"}) six.push_back(full[k]);

    struct Case {
        const char* what;
        std::string text;
        std::string message;  // without the position
        std::string position;
    };
    const std::vector<Case> cases = {
        {"missing created_unix", without("created_unix"), "missing field `created_unix`", ""},
        {"missing from", without("from"), "missing field `from`", ""},
        {"not a record", R"("envelope")", "invalid type: string \"envelope\", expected struct UnsignedEnvelope", ""},
        {"too few values", json::write_compact(six),
         "invalid length 6, expected struct UnsignedEnvelope with 7 elements", ""},
        {"version as text", R"({"version":"1"})", "invalid type: string \"1\", expected u32", ""},
        {"version too wide", R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32", ""},
        {"chain id as text", R"({"version":1,"network":"x","chain_id":"7310"})",
         "invalid type: string \"7310\", expected u64", ""},
        {"sentences not a list", R"({"sentences":"You send"})", "invalid type: string \"You send\", expected a sequence",
         ""},
    };
    for (const Case& c : cases) {
        auto from_text = read_unsigned_envelope(c.text);
        ASSERT_FALSE(from_text) << c.what;
        EXPECT_EQ(from_text.error().message, c.message) << c.what;
        // Errors read from text carry a line of at least 1, and their formatted form adds " at
        // line " after the message; errors from a parsed value format to the bare message.
        EXPECT_GT(from_text.error().line, 0U) << c.what;
        EXPECT_TRUE(format_error(CoreError::from_json(from_text.error())).starts_with(c.message + " at line "))
            << c.what;

        auto from_value = read_unsigned_envelope_value(json::to_node(json::parse(c.text).value()));
        ASSERT_FALSE(from_value) << c.what;
        EXPECT_EQ(format_error(CoreError::from_json(from_value.error())), c.message) << c.what;
    }

    // Where the reader stopped: a missing field is known at the object's closing brace.
    const std::string one_line = without("created_unix");
    // The one-line text ends with the object's closing brace, so the missing field is reported at
    // a column equal to the text's length.
    EXPECT_EQ(format_error(CoreError::from_json(read_unsigned_envelope(one_line).error())),
              "missing field `created_unix` at line 1 column " + std::to_string(one_line.size()));
    // In {"version":1,"version" the second key's closing quote is the 22nd character, where the
    // repeat is noticed.
    EXPECT_EQ(format_error(CoreError::from_json(read_unsigned_envelope(R"({"version":1,"version":1})").error())),
              "duplicate field `version` at line 1 column 22");  // the second key's closing quote
    EXPECT_EQ(format_error(CoreError::from_json(read_unsigned_envelope(kUnsignedText + "\n{}").error())),
              "trailing characters at line 24 column 1");
}

TEST(Envelope, SignedReadingErrors) {
    const WalletKey key = fixture_key(0);
    json::Value v = json::parse(write_signed_envelope(sign_unsigned_envelope(fixture_envelope(key.address()), key).value()))
                        .value();
    // 62 digits are 31 bytes; the hash member needs exactly 32, in both reader forms.
    v["hash"] = "0x" + std::string(62, '0');
    auto short_hash = read_signed_envelope(json::write_compact(v));
    ASSERT_FALSE(short_hash);
    EXPECT_EQ(short_hash.error().message, "expected 32 bytes");
    EXPECT_GT(short_hash.error().line, 0U);
    EXPECT_EQ(format_error(CoreError::from_json(read_signed_envelope_value(json::to_node(v)).error())), "expected 32 bytes");

    // The hash is restored to a valid 32 bytes first so that the next error comes only from the
    // missing raw member.
    v["hash"] = "0x" + std::string(64, '0');
    v.erase("raw");
    EXPECT_EQ(read_signed_envelope_value(json::to_node(v)).error().message, "missing field `raw`");
    // An empty array fails on its length against the seven members of SignedEnvelope, as the
    // unsigned reader does.
    EXPECT_EQ(read_signed_envelope("[]").error().message,
              "invalid length 0, expected struct SignedEnvelope with 7 elements");
    EXPECT_EQ(read_signed_envelope("null").error().message, "invalid type: null, expected struct SignedEnvelope");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

TEST(Envelope, VerifySignedAgainstUnsigned) {
    const WalletKey key = fixture_key(0);
    const UnsignedEnvelope e = fixture_envelope(key.address());
    const SignedEnvelope good = sign_unsigned_envelope(e, key).value();
    ASSERT_TRUE(verify_signed_envelope(good, e).has_value());

    auto verdict = [&](const SignedEnvelope& s, const UnsignedEnvelope& u) {
        auto r = verify_signed_envelope(s, u);
        return r ? std::string("ok") : format_error(r.error());
    };
    // What is not compared: the hash, version and sentences of the signed envelope.
    SignedEnvelope wrong_hash = good;
    // These three changes together still pass, which shows verify_signed_envelope compares none of
    // the hash, version or sentences.
    wrong_hash.hash[0] ^= 1;
    wrong_hash.version = 9;
    wrong_hash.sentences.clear();
    EXPECT_EQ(verdict(wrong_hash, e), "ok");

    SignedEnvelope other_chain = good;
    other_chain.chain_id = 1;
    // Chain id and sender are compared before any signature work, both giving the same message.
    EXPECT_EQ(verdict(other_chain, e), "the signed envelope answers a different transaction");
    SignedEnvelope other_from = good;
    other_from.from = kEnvelopeTo;
    EXPECT_EQ(verdict(other_from, e), "the signed envelope answers a different transaction");

    SignedEnvelope longer_raw = good;
    // One extra byte fails the comparison of raw with the encoding of the unsigned transaction
    // under the envelope's signature.
    longer_raw.raw.push_back(0);
    EXPECT_EQ(verdict(longer_raw, e), "the raw bytes do not match the transaction and signature");

    // A signature over another transaction recovers to someone else.
    UnsignedEnvelope next_nonce = e;
    std::get<Eip1559Tx>(next_nonce.transaction).nonce = 1;
    SignedEnvelope over_other = good;
    // Signing the fixture with key 1 is refused, as the Refusals test shows for another sender, so
    // this picks the key 0 signature over the nonce-1 payload. Recovering it against the nonce-0
    // payload gives an address other than the sender.
    over_other.signature = sign_unsigned_envelope(fixture_envelope(key.address()), fixture_key(1)).error().kind ==
                                   ErrorKind::Refused
                               ? key.sign_hash(keccak256(encode_signing_payload(next_nonce.transaction))).value()
                               : good.signature;
    EXPECT_EQ(verdict(over_other, e), "refused: the signature is not from the wallet's address");

    // The same signature checked against the legacy form of the transaction is someone else's.
    UnsignedEnvelope legacy = e;
    // The same fields as a legacy transaction, gas price 2 gwei, give a different signing payload,
    // so the good signature recovers to another address.
    legacy.transaction = LegacyTx{7310, 0, from_u64(2'000'000'000), 21000, kEnvelopeTo, from_u64(1'500'000'000'000'000'000ULL), {}};
    EXPECT_EQ(verdict(good, legacy), "refused: the signature is not from the wallet's address");

    // A signature made over a wrapping legacy transaction, with the raw bytes its v wraps into.
    const UnsignedEnvelope wrapping = wrapping_legacy(e);
    SignedEnvelope wrapped = good;
    wrapped.chain_id = wrapping.chain_id;
    wrapped.signature = key.sign_hash(keccak256(encode_signing_payload(wrapping.transaction))).value();
    wrapped.raw = encode_signed_tx(wrapping.transaction, wrapped.signature);
    // The raw bytes are built to match the wrapped encoding, so the refusal comes from the chain
    // limit and has the same text as check_unsigned_envelope gives.
    EXPECT_EQ(verdict(wrapped, wrapping), kWrappingText);

    SignedEnvelope high_s = good;
    high_s.signature.s.fill(0xff);
    // An s of all 0xff bytes is turned down as a bad signature before any address comparison.
    EXPECT_EQ(verdict(high_s, e), "bad signature: signature error");
}

}  // namespace
}  // namespace orv
