// prepare, simulate, sign, broadcast, send, sign-hash and sign-tx, and the envelope builder that
// the payment and registry commands share.
#include <cstdio>
#include <string>

#include "cli/commands.hpp"
#include "core/chain/signed_tx.hpp"
#include "cli/streams.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/records.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/signing.hpp"
#include "rpc/operations.hpp"

namespace orv::cli {

namespace {

// Gas limit used when the caller gives none and the payment carries no call data; in that case the
// node is not asked for an estimate.
constexpr std::uint64_t plain_transfer_gas = 21000;

// A fifth more than the node's estimate, so that a small change of state before inclusion does
// not run the transaction out of gas.
std::uint64_t with_margin(std::uint64_t estimate) { return estimate * 12 / 10; }

// Encodes the 256-bit value's bytes as a JSON-RPC quantity string, as used for "value" and "gas"
// in call objects.
std::string quantity(const U256& v) { return to_quantity(v.bytes); }

// Builds the eth_call / trace object for an envelope with the envelope's own gas limit, so a
// simulation runs under the same limit the signed transaction would carry.
json::Value envelope_call(const UnsignedEnvelope& envelope) {
    // Every transaction kind held in the envelope's variant must offer to, value, data and
    // gas_limit, since one generic lambda serves them all.
    return std::visit(
        [&](const auto& tx) { return call_object(envelope.from, tx.to, tx.value, tx.data, tx.gas_limit); },
        envelope.transaction);
}

// Prints each sentence through the given printer, in order; an empty list prints nothing and
// succeeds.
Status print_sentences(const std::vector<std::string>& sentences, Status (*print)(std::string_view)) {
    // The first failing print ends the loop and its status is returned, so later sentences are not
    // attempted.
    for (const std::string& s : sentences)
        if (auto ok = print(s); !ok) return ok;
    return {};
}

// Indents by two spaces and ends the line, the same layout the sentences have on standard error,
// so simulate's output reads like sign's.
Status line_out(std::string_view s) { return print_out(std::string("  ") + std::string(s) + "\n"); }

// The JSON reader's words alone, or, for an envelope of the other kind, our words after them.
CoreError envelope_unreadable(JsonError e, bool other_kind, std::string_view what_to_do) {
    // Without an envelope of the other kind, the reader's error passes through unchanged as a JSON
    // error.
    if (!other_kind) return CoreError::from_json(std::move(e));
    return CoreError::input(format_json_error(e) + "; " + std::string(what_to_do));
}

}  // namespace

// The node may have what it did not confirm taking: that is no failure, and the same transaction
// is not to be paid again.
Status print_broadcast(const rpc::Broadcast& sent) {
    // The hash goes to standard output before anything else, so a caller always has it, even when
    // the note follows.
    if (auto ok = print_out(hex_encode(sent.hash) + "\n"); !ok) return ok;
    // An unconfirmed broadcast still returns success once the note is written; only a failing
    // print turns it into a failure.
    if (!sent.confirmed) return print_note(text::unconfirmed);
    return {};
}

// Replaces each "{}" in turn with the next argument. Holes beyond the arguments stay literal and
// extra arguments are ignored, e.g. fill("a {} b {}", {"x"}) gives "a x b {}".
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    std::size_t at = 0;
    // Each search starts at the end of the previous hole, so "{}" inside an inserted argument is
    // never treated as a hole.
    for (std::size_t hole = templ.find("{}"); hole != std::string_view::npos && arg != args.end();
         hole = templ.find("{}", at)) {
        out += templ.substr(at, hole - at);
        out += *arg++;
        at = hole + 2;
    }
    // Whatever follows the last filled hole, including unfilled holes, is copied as it stands.
    out += templ.substr(at);
    return out;
}

// Formats v with exactly the given number of decimals in the C locale style of snprintf.
std::string fixed_digits(double v, int digits) {
    char buf[400];
    // snprintf writes at most sizeof buf bytes including the terminator, so longer text is cut at
    // 399 characters.
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// Collects chain, nonce and fee quotes from the node in that order, picks a gas limit and wraps an
// EIP-1559 transaction in an unsigned envelope. Any node failure returns at once, so later calls
// are not made.
Result<UnsignedEnvelope> build_envelope(rpc::RpcClient& client, const Address& from, const Address& to,
                                        const U256& value, const Bytes& data, std::optional<std::uint64_t> gas_limit) {
    auto preset = identify_chain(client);
    if (!preset) return fail(std::move(preset.error()));
    auto nonce = rpc::get_transaction_count(client, from);
    if (!nonce) return fail(std::move(nonce.error()));
    auto fees = rpc::quote_fees(client);
    if (!fees) return fail(std::move(fees.error()));

    // Gas choice: an explicit limit wins even with call data, and no estimate is asked. Empty data
    // with no limit keeps 21000. Otherwise the node's estimate plus a fifth is used, e.g. 21000
    // becomes 25200 and 21001 becomes 25201 after truncation.
    std::uint64_t gas = plain_transfer_gas;
    if (gas_limit) {
        gas = *gas_limit;
    } else if (!data.empty()) {
        // The estimate request carries no "gas" key, since call_object omits it for nullopt.
        auto estimate = rpc::estimate_gas(client, call_object(from, to, value, data, std::nullopt));
        // A refused estimate becomes a refusal that quotes the node's error inside the
        // estimate_refused text, so nothing is signed.
        if (!estimate) return fail(CoreError::refused(fill(text::estimate_refused, {format_error(estimate.error())})));
        gas = with_margin(*estimate);
    }
    // Field order follows Eip1559Tx: chain id, nonce, priority fee, max fee, gas, to, value, data.
    Eip1559Tx tx{preset->chain_id, *nonce, fees->max_priority_fee, fees->max_fee, gas, to, value, data};
    return build_unsigned_envelope(preset->name, from, std::move(tx));
}

// Parses the amount before the data, so an input with both wrong reports the amount. No gas limit
// is passed, so only the data decides between 21000 and an estimate.
Result<UnsignedEnvelope> prepare_payment(rpc::RpcClient& client, const Address& from, const Address& to,
                                         std::string_view amount, std::string_view data) {
    auto value = parse_amount(amount);
    if (!value) return fail(std::move(value.error()));
    Bytes bytes;
    // Empty data skips decoding. hex_decode also turns "0x" into no bytes, so both mean a plain
    // transfer.
    if (!data.empty()) {
        auto decoded = hex_decode(data);
        if (!decoded) return fail(std::move(decoded.error()));
        bytes = std::move(*decoded);
    }
    return build_envelope(client, from, to, *value, bytes, std::nullopt);
}

json::Value call_object(const Address& from, const std::optional<Address>& to, const U256& value, const Bytes& data,
                        std::optional<std::uint64_t> gas) {
    json::Value call = json::Value::object();
    call["from"] = to_checksum(from);
    // A missing recipient is written as JSON null rather than leaving the key out.
    call["to"] = to ? json::Value(to_checksum(*to)) : json::Value();
    call["value"] = quantity(value);
    call["data"] = hex_encode(data);
    // "gas" appears only when a limit is given, which keeps estimate requests free of a limit.
    if (gas) call["gas"] = quantity(from_u64(*gas));
    return call;
}

// Checks, in this order, that the raw bytes hash to the stated hash, decode as a transaction, name
// the envelope's chain and recover to its sender. Any mismatch is a refusal, made before
// run_broadcast sends anything.
Status check_signed_envelope(const SignedEnvelope& envelope) {
    // A raw edited after signing but with the old hash kept fails here, before any decoding.
    if (keccak256(envelope.raw) != envelope.hash) return fail(CoreError::refused(std::string(text::raw_hash_differs)));
    auto decoded = decode_signed_tx(envelope.raw);
    if (!decoded) return fail(CoreError::refused(fill(text::raw_unreadable, {format_error(decoded.error())})));
    const std::uint64_t chain = chain_id(decoded->tx);
    if (chain != envelope.chain_id)
        return fail(CoreError::refused(
            fill(text::raw_chain_differs, {std::to_string(chain), std::to_string(envelope.chain_id)})));
    // If raw and hash were both edited to match, recovery yields some other address, which the
    // sender check below catches.
    auto signer = recover_address(decoded->signature, keccak256(encode_signing_payload(decoded->tx)));
    if (!signer) return fail(CoreError::refused(fill(text::raw_unreadable, {format_error(signer.error())})));
    if (*signer != envelope.from)
        return fail(CoreError::refused(fill(text::raw_sender_differs, {to_checksum(*signer), to_checksum(envelope.from)})));
    return {};
}

Status run_prepare(rpc::RpcClient& client, const Prepare& c) {
    auto from = parse_address(c.from);
    if (!from) return fail(std::move(from.error()));
    auto to = parse_address(c.to);
    if (!to) return fail(std::move(to.error()));
    auto envelope = prepare_payment(client, *from, *to, c.amount, c.data);
    if (!envelope) return fail(std::move(envelope.error()));
    // Only the envelope record reaches standard output, so it can be piped straight into sign.
    return print_record(write_unsigned_envelope(*envelope));
}

// Prepares like prepare, then asks the node what the call would do. Neither a failing eth_call nor
// a missing trace fails the run; both are reported as lines on standard output.
Status run_simulate(rpc::RpcClient& client, const Simulate& c) {
    auto from = parse_address(c.from);
    if (!from) return fail(std::move(from.error()));
    auto to = parse_address(c.to);
    if (!to) return fail(std::move(to.error()));
    auto envelope = prepare_payment(client, *from, *to, c.amount, c.data);
    if (!envelope) return fail(std::move(envelope.error()));
    // Unlike sign and send, simulate prints the sentences to standard output through line_out,
    // leaving standard error empty.
    if (auto ok = print_sentences(envelope->sentences, line_out); !ok) return ok;

    const json::Value call = envelope_call(*envelope);
    auto result = rpc::call_contract(client, call);
    // A call error is reported as "this would fail: …" and the run goes on to the trace.
    const std::string outcome = result ? "eth_call: ok, " + std::to_string(result->size()) + " bytes returned"
                                       : "this would fail: " + format_error(result.error());
    if (auto ok = line_out(outcome); !ok) return ok;
    auto trace = rpc::trace_call(client, call);
    // A node without tracing yields one closing line and success.
    if (!trace) return line_out("simulated without a trace (" + format_error(trace.error()) + ")");
    return line_out("trace: " + json::write_compact(*trace));
}

// Reads an unsigned envelope from standard input, checks it, shows its sentences on standard
// error, then unlocks the key and signs. No node is called at any step.
Status run_sign(const Cli& cli, const Sign& c) {
    auto input = read_stdin();
    if (!input) return fail(std::move(input.error()));
    auto envelope = read_unsigned_envelope(input->view());
    // What sign or send printed reads as a signed envelope: not damaged, only done.
    if (!envelope)
        return fail(envelope_unreadable(std::move(envelope.error()), read_signed_envelope(input->view()).has_value(),
                                        text::envelope_signed));
    // Runs before the sentences are shown, so sentences that do not describe the transaction are
    // refused without being printed.
    if (auto ok = check_unsigned_envelope(*envelope); !ok) return ok;
    if (auto ok = print_sentences(envelope->sentences, print_note); !ok) return ok;
    // The key is unlocked only after the sentences are out, so a wrong or missing password file
    // still leaves them on standard error.
    auto key = unlock_signing_key(cli, c.password_file);
    if (!key) return fail(std::move(key.error()));
    // The sender check happens during signing, after the sentences have been shown.
    auto signed_envelope = sign_unsigned_envelope(*envelope, *key);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    return print_record(write_signed_envelope(*signed_envelope));
}

// Reads a signed envelope from standard input, verifies it against its own raw bytes, then sends
// exactly those bytes.
Status run_broadcast(rpc::RpcClient& client) {
    auto input = read_stdin();
    if (!input) return fail(std::move(input.error()));
    auto envelope = read_signed_envelope(input->view());
    // What prepare printed reads as an envelope without its signature: not damaged, only early.
    if (!envelope)
        return fail(envelope_unreadable(std::move(envelope.error()), read_unsigned_envelope(input->view()).has_value(),
                                        text::envelope_unsigned));
    // The node hears nothing unless every check in check_signed_envelope passes.
    if (auto ok = check_signed_envelope(*envelope); !ok) return ok;
    auto sent = rpc::send_raw_transaction(client, envelope->raw);
    if (!sent) return fail(std::move(sent.error()));
    return print_broadcast(*sent);
}

// Unlocks the key, builds a payment from the key's own address, shows the sentences, signs and
// broadcasts in one run.
Status run_send(const Cli& cli, rpc::RpcClient& client, const Send& c) {
    // The vault first: a wrong password ends the run before the node hears of it.
    auto key = unlock_signing_key(cli, c.password_file);
    if (!key) return fail(std::move(key.error()));
    auto to = parse_address(c.to);
    if (!to) return fail(std::move(to.error()));
    // No call data is passed, so the gas limit is 21000 and no estimate is asked.
    auto envelope = prepare_payment(client, key->address(), *to, c.amount, "");
    if (!envelope) return fail(std::move(envelope.error()));
    if (auto ok = print_sentences(envelope->sentences, print_note); !ok) return ok;
    // The envelope built just above is signed without check_unsigned_envelope, since its sentences
    // were produced in this run.
    auto signed_envelope = sign_unsigned_envelope(*envelope, *key);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    auto sent = rpc::send_raw_transaction(client, signed_envelope->raw);
    if (!sent) return fail(std::move(sent.error()));
    return print_broadcast(*sent);
}

// Signs a given 32-byte hash and prints address, r, s, recovery id and the 65-byte r‖s‖v form.
Status run_sign_hash(const Cli& cli, const SignHash& c) {
    auto hash = read_hash32(c.hash);
    if (!hash) return fail(std::move(hash.error()));
    // No password file is passed, so the key must come from a source that needs none, such as
    // --key-hex.
    auto key = unlock_signing_key(cli, std::nullopt);
    if (!key) return fail(std::move(key.error()));
    auto sig = sign_hash(*key, *hash);
    if (!sig) return fail(std::move(sig.error()));
    Bytes rsv(sig->r.begin(), sig->r.end());
    rsv.insert(rsv.end(), sig->s.begin(), sig->s.end());
    // v is the recovery id plus 27: 0 gives 27 (0x1b) and 1 gives 28 (0x1c).
    rsv.push_back(static_cast<std::uint8_t>(sig->recovery_id + 27));
    json::Value out = json::Value::object();
    out["address"] = to_checksum(key->address());
    out["r"] = hex_encode(sig->r);
    out["s"] = hex_encode(sig->s);
    out["recovery_id"] = sig->recovery_id;
    out["rsv"] = hex_encode(rsv);
    return print_result(out);
}

// Reads a transaction as JSON from standard input and signs it as given. The network argument only
// shapes the sentences, not the signed bytes.
Status run_sign_tx(const Cli& cli, const SignTx& c) {
    auto input = read_stdin();
    if (!input) return fail(std::move(input.error()));
    auto tx = json::read_text<Transaction>(input->view(), read_transaction_value);
    if (!tx) return fail(CoreError::from_json(std::move(tx.error())));
    auto key = unlock_signing_key(cli, c.password_file);
    if (!key) return fail(std::move(key.error()));
    // Sentences are computed from the key's address and handed to sign_transaction, but they are
    // not printed here.
    const std::vector<std::string> sentences = transaction_sentences(*tx, key->address(), c.network);
    auto signed_tx = sign_transaction(*key, *tx, key->address(), c.network, sentences);
    if (!signed_tx) return fail(std::move(signed_tx.error()));
    json::Value out = json::Value::object();
    out["from"] = to_checksum(key->address());
    out["hash"] = hex_encode(signed_tx->hash);
    out["raw"] = hex_encode(signed_tx->raw);
    return print_result(out);
}

}  // namespace orv::cli
