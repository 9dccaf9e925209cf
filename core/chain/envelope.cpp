/*
 * Builds, checks, signs, verifies and reads or writes the envelopes that carry a transaction
 * through signing. An unsigned envelope holds the transaction together with the readable sentences
 * built for it; before signing, check_unsigned_envelope rebuilds those sentences and refuses any
 * mismatch, naming the case where an earlier version's fee or amount lines explain it.
 * sign_unsigned_envelope runs that check first, and verify_signed_envelope recovers the signer and
 * re-encodes the raw bytes to tie a signed envelope back to its unsigned one. Each field table
 * uses the same seven keys as its JSON writer, so a written envelope can be read back.
 */
#include "core/chain/envelope.hpp"

#include <array>

#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/records.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/signing.hpp"

namespace orv {

namespace {

// The "{}" is replaced by hand with the rejected version in check_unsigned_envelope.
constexpr std::string_view kBadVersion = "envelope version {} is not supported";
constexpr std::string_view kChainIdMismatch = "the envelope's chain id does not match its transaction";
constexpr std::string_view kSentencesDiffer = "the envelope's sentences do not describe its transaction";
constexpr std::string_view kPreparedBefore =
    "the envelope was prepared by an earlier version, whose fee line rounded the highest fee up; prepare it again";
constexpr std::string_view kPreparedBeforeAmounts =
    "the envelope was prepared by an earlier version, whose sentences showed amounts cut short; prepare it again";

using json::Field;
using json::Presence;

// Each entry binds a JSON key to a member and its reader; read_record fills an envelope from
// these.
const std::array<Field<UnsignedEnvelope>, 7> kUnsignedFields = {
    member_field("version", &UnsignedEnvelope::version, json::read_u32),
    member_field("network", &UnsignedEnvelope::network, json::read_string),
    member_field("chain_id", &UnsignedEnvelope::chain_id, json::read_u64),
    member_field("from", &UnsignedEnvelope::from, read_address_value),
    member_field("transaction", &UnsignedEnvelope::transaction, read_transaction_value),
    member_field("sentences", &UnsignedEnvelope::sentences, json::read_string_list),
    member_field("created_unix", &UnsignedEnvelope::created_unix, json::read_u64),
};

const std::array<Field<SignedEnvelope>, 7> kSignedFields = {
    member_field("version", &SignedEnvelope::version, json::read_u32),
    member_field("chain_id", &SignedEnvelope::chain_id, json::read_u64),
    member_field("from", &SignedEnvelope::from, read_address_value),
    member_field("signature", &SignedEnvelope::signature, read_signature),
    member_field("raw", &SignedEnvelope::raw, read_hex_bytes),
    member_field("hash", &SignedEnvelope::hash, read_hex32),
    member_field("sentences", &SignedEnvelope::sentences, json::read_string_list),
};

json::Ordered sentences_json(const std::vector<std::string>& sentences) {
    json::Ordered list = json::Ordered::array();
    for (const std::string& s : sentences) list.push_back(s);
    return list;
}

// Whether the shown lines differ from `built` only in the fee line, and that line is the one
// earlier versions wrote (the highest fee rounded up at 6 digits).
bool rounded_fee_only(const std::vector<std::string>& built, const std::vector<std::string>& shown,
                      const Transaction& tx) {
    // With fewer than two lines there is no fee line before the sender line, so nothing is
    // recognized.
    if (built.size() != shown.size() || built.size() < 2) return false;
    const std::size_t fee = built.size() - 2;  // the fee line stands before the sender line
    // Example: with five lines the fee line is index 3; every other line must match exactly, and
    // the shown fee line must be the old rounded form.
    for (std::size_t i = 0; i < built.size(); ++i)
        if (i != fee && built[i] != shown[i]) return false;
    return shown[fee] == rounded_fee_line(tx);
}

// Whether the envelope holds the lines an earlier version wrote for its transaction, amounts cut
// to 4 decimals (with the fee line of either kind), where those differ from the lines built now.
bool cut_amounts(const std::vector<std::string>& built, const UnsignedEnvelope& envelope) {
    const std::vector<std::string> brief = brief_sentences(envelope.transaction, envelope.from, envelope.network);
    // When the cut form equals today's lines, a mismatch cannot be put down to cut amounts, so the
    // envelope is not taken for an old one.
    if (brief == built) return false;
    return envelope.sentences == brief || rounded_fee_only(brief, envelope.sentences, envelope.transaction);
}

}  // namespace

UnsignedEnvelope build_unsigned_envelope(std::string network, const Address& from, Transaction tx) {
    std::vector<std::string> sentences = transaction_sentences(tx, from, network);
    // Sentences and chain id must be read before tx and network are moved into the result.
    const std::uint64_t id = chain_id(tx);
    return UnsignedEnvelope{kEnvelopeVersion, std::move(network), id, from,
                            std::move(tx), std::move(sentences), unix_now()};
}

Status check_unsigned_envelope(const UnsignedEnvelope& envelope) {
    // The checks run in this order: version, chain id against the transaction, the legacy chain-id
    // check, then rebuilding the sentences.
    if (envelope.version != kEnvelopeVersion) {
        std::string text(kBadVersion);
        text.replace(text.find("{}"), 2, std::to_string(envelope.version));
        return fail(CoreError::input(std::move(text)));
    }
    if (envelope.chain_id != chain_id(envelope.transaction))
        return fail(CoreError::input(std::string(kChainIdMismatch)));
    if (auto fits = check_legacy_chain_id(envelope.transaction); !fits) return fail(std::move(fits.error()));
    const std::vector<std::string> built = transaction_sentences(envelope.transaction, envelope.from, envelope.network);
    // An exact match is the only way to pass; every mismatch is refused, and the older-version
    // messages are used only when they explain it.
    if (built == envelope.sentences) return {};
    // The rounded-fee case is tried before the cut-amount case, so an envelope differing only in
    // its fee line gets the fee message.
    if (rounded_fee_only(built, envelope.sentences, envelope.transaction))
        return fail(CoreError::refused(std::string(kPreparedBefore)));
    if (cut_amounts(built, envelope)) return fail(CoreError::refused(std::string(kPreparedBeforeAmounts)));
    return fail(CoreError::refused(std::string(kSentencesDiffer)));
}

Result<SignedEnvelope> sign_unsigned_envelope(const UnsignedEnvelope& envelope, const TxSigner& signer) {
    // The check runs before the signer is used, so no signature is made over sentences that don't
    // describe the transaction.
    if (auto ok = check_unsigned_envelope(envelope); !ok) return fail(std::move(ok.error()));
    auto signed_tx =
        sign_transaction(signer, envelope.transaction, envelope.from, envelope.network, envelope.sentences);
    if (!signed_tx) return fail(std::move(signed_tx.error()));
    // The signed envelope repeats the unsigned one's chain id and sender, which
    // verify_signed_envelope compares back, and carries the same sentences.
    return SignedEnvelope{kEnvelopeVersion,
                          envelope.chain_id,
                          envelope.from,
                          signed_tx->signature,
                          std::move(signed_tx->raw),
                          signed_tx->hash,
                          envelope.sentences};
}

Status verify_signed_envelope(const SignedEnvelope& signed_envelope, const UnsignedEnvelope& unsigned_envelope) {
    if (signed_envelope.chain_id != unsigned_envelope.chain_id || signed_envelope.from != unsigned_envelope.from)
        return fail(CoreError::input("the signed envelope answers a different transaction"));
    if (auto fits = check_legacy_chain_id(unsigned_envelope.transaction); !fits) return fail(std::move(fits.error()));
    // The signer is recovered from the keccak256 digest of the unsigned transaction's signing
    // payload and must equal the envelope's sender.
    const Bytes32 digest = keccak256(encode_signing_payload(unsigned_envelope.transaction));
    auto signer = recover_address(signed_envelope.signature, digest);
    if (!signer) return fail(std::move(signer.error()));
    if (*signer != unsigned_envelope.from)
        return fail(CoreError::refused("the signature is not from the wallet's address"));
    // Re-encoding the transaction with the signature must reproduce the raw bytes exactly, tying
    // the bytes to be sent to the checked transaction.
    if (encode_signed_tx(unsigned_envelope.transaction, signed_envelope.signature) != signed_envelope.raw)
        return fail(CoreError::input("the raw bytes do not match the transaction and signature"));
    return {};
}

// Writes the same seven keys that kUnsignedFields reads, with the sender in checksummed form.
json::Ordered unsigned_envelope_json(const UnsignedEnvelope& envelope) {
    json::Ordered o = json::Ordered::object();
    o["version"] = envelope.version;
    o["network"] = envelope.network;
    o["chain_id"] = envelope.chain_id;
    o["from"] = to_checksum(envelope.from);
    o["transaction"] = transaction_json(envelope.transaction);
    o["sentences"] = sentences_json(envelope.sentences);
    o["created_unix"] = envelope.created_unix;
    return o;
}

// Mirrors kSignedFields; raw and hash are written as hex text.
json::Ordered signed_envelope_json(const SignedEnvelope& envelope) {
    json::Ordered o = json::Ordered::object();
    o["version"] = envelope.version;
    o["chain_id"] = envelope.chain_id;
    o["from"] = to_checksum(envelope.from);
    o["signature"] = signature_json(envelope.signature);
    o["raw"] = hex_encode(envelope.raw);
    o["hash"] = hex_encode(envelope.hash);
    o["sentences"] = sentences_json(envelope.sentences);
    return o;
}

std::string write_unsigned_envelope(const UnsignedEnvelope& envelope) {
    return json::write_pretty(unsigned_envelope_json(envelope));
}

std::string write_signed_envelope(const SignedEnvelope& envelope) {
    return json::write_pretty(signed_envelope_json(envelope));
}

// read_record fills `out` from the field table; any failure is passed on instead of a partly
// filled envelope.
json::JResult<UnsignedEnvelope> read_unsigned_envelope_value(const json::Node& n) {
    UnsignedEnvelope out;
    if (auto r = json::read_record<UnsignedEnvelope>(n, "UnsignedEnvelope", kUnsignedFields, out); !r)
        return json::jfail(std::move(r.error()));
    return out;
}

json::JResult<SignedEnvelope> read_signed_envelope_value(const json::Node& n) {
    SignedEnvelope out;
    if (auto r = json::read_record<SignedEnvelope>(n, "SignedEnvelope", kSignedFields, out); !r)
        return json::jfail(std::move(r.error()));
    return out;
}

// read_text parses the text and hands the root node to the value reader.
json::JResult<UnsignedEnvelope> read_unsigned_envelope(std::string_view text) {
    return json::read_text<UnsignedEnvelope>(text, read_unsigned_envelope_value);
}

json::JResult<SignedEnvelope> read_signed_envelope(std::string_view text) {
    return json::read_text<SignedEnvelope>(text, read_signed_envelope_value);
}

}  // namespace orv
