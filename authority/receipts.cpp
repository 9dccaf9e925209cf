/*
 * Parses pool receipts from line-delimited JSON and verifies them as one hash-linked, signed chain
 * for a single member. parse_receipts turns each non-blank line into a Receipt. verify_receipts
 * decodes the pool and member keys, then runs check_receipt on each receipt in order against a
 * Chain that only verified receipts advance, and records a verdict for every receipt. A receipt's
 * digest is a BLAKE3 hash of a fixed tag and its fields, signed with Ed25519 under the pool key;
 * its prev must equal the last verified digest. The report and its verdicts convert to JSON
 * objects.
 */
#include "authority/receipts.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>

#include "core/crypto/blake3.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/text.hpp"

namespace orv::authority {

namespace {

// The prefix hashed before every receipt's fields in compute_receipt_digest.
constexpr std::string_view receipt_tag = "OrvanePool/receipt/v0";

using json::Presence;

// prev, job_id and nonce are marked Presence::Default, unlike every other member.
const json::Field<Receipt> receipt_fields[] = {
    member_field("seq", &Receipt::seq, json::read_u64),
    member_field("share_hash", &Receipt::share_hash, json::read_string),
    member_field("key", &Receipt::key, json::read_string),
    member_field("weight", &Receipt::weight, json::read_u64),
    member_field("total", &Receipt::total, json::read_u64),
    member_field("digest", &Receipt::digest, json::read_string),
    member_field("prev", &Receipt::prev, json::read_string, Presence::Default),
    member_field("pool_key", &Receipt::pool_key, json::read_string),
    member_field("sig", &Receipt::sig, json::read_string),
    member_field("job_id", &Receipt::job_id, json::read_string, Presence::Default),
    member_field("nonce", &Receipt::nonce, json::read_u64, Presence::Default),
};

// A line is a bare receipt or a pool notification carrying it in "params".
json::JResult<Receipt> read_receipt_line(std::string_view line) {
    auto node = json::parse_node(line);
    if (!node) return json::jfail(std::move(node.error()));
    const json::Node* receipt = &*node;
    // A "params" member is used only when the line is an object; without one, the line itself is
    // read as the receipt.
    if (node->is_object())
        if (const json::Node* params = node->find("params")) receipt = params;
    Receipt r;
    if (auto ok = json::read_record<Receipt>(*receipt, "Receipt", receipt_fields, r); !ok)
        return json::jfail(std::move(ok.error()));
    return r;
}

void put_be64(Blake3Hasher& h, std::uint64_t v) {
    std::array<std::uint8_t, 8> b;
    // Big-endian: byte 0 takes the top 8 bits, so 1 becomes 00 00 00 00 00 00 00 01.
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    h.update(b);
}

// The first n characters of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t at = 0;
    // Counts characters by stepping over continuation bytes (10xxxxxx), so a cut never splits a
    // multi-byte sequence; with n = 16, at most 16 code points are kept.
    for (std::size_t count = 0; at < s.size() && count < n; ++count) {
        ++at;
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
    }
    return s.substr(0, at);
}

std::string_view drop_all_0x(std::string_view s) {
    while (s.starts_with("0x")) s.remove_prefix(2);
    return s;
}

std::string bytes_text(std::string_view name, std::size_t count, std::size_t wanted) {
    return std::string(name) + " has " + std::to_string(count) + " bytes, not " + std::to_string(wanted);
}

std::unexpected<std::string> reason(std::string text) { return std::unexpected(std::move(text)); }

// Running state of the verified part of the chain. last_digest starts all zero, weight_counted
// sums verified weights, verified counts them, and pool_total holds the last verified receipt's
// total.
struct Chain {
    Bytes32 last_digest{};
    std::uint64_t weight_counted = 0;
    std::uint64_t verified = 0;
    std::uint64_t pool_total = 0;
};

// The receipt's digest when it passes, else the reason of the first test it fails; the tests
// run in a fixed order, so a receipt's reason is always the same.
std::expected<Bytes32, std::string> check_receipt(const Receipt& r, const Bytes32& pool_key,
                                                  const Bytes32& member_key, const Chain& chain) {
    // Fields are decoded first; the member key, pool key, link, digest, signature and running
    // total are then tested in that order.
    const auto share_hash = parse_hex32_field("share_hash", r.share_hash);
    if (!share_hash) return reason(format_error(share_hash.error()));
    const auto key = parse_hex32_field("key", r.key);
    if (!key) return reason(format_error(key.error()));
    const auto sig = hex_decode(r.sig);
    if (!sig) return reason("sig: " + format_error(sig.error()));
    if (sig->size() != 64) return reason(bytes_text("sig", sig->size(), 64));
    const auto digest = parse_hex32_field("digest", r.digest);
    if (!digest) return reason(format_error(digest.error()));
    Bytes32 prev{};
    // An empty prev counts as all zero, which links only while nothing has been verified yet.
    if (!r.prev.empty()) {
        const auto p = parse_hex32_field("prev", r.prev);
        if (!p) return reason(format_error(p.error()));
        prev = *p;
    }
    if (*key != member_key) return reason("the receipt names another member's key");
    // An empty pool_key skips this test; the signature test below still ties the receipt to the
    // given pool key.
    if (!r.pool_key.empty()) {
        const auto named = parse_hex32_field("pool_key", r.pool_key);
        if (!named) return reason(format_error(named.error()));
        if (*named != pool_key) return reason("the receipt names another pool key");
    }
    // A failed receipt leaves last_digest unchanged, so a later receipt linked to the failed one
    // also fails here.
    if (prev != chain.last_digest)
        return reason("not linked: prev " + std::string(first_chars(r.prev, 16)) +
                               " is not the last verified digest " +
                               hex_encode(std::span<const std::uint8_t>(chain.last_digest).first(8)));
    if (compute_receipt_digest(r.seq, *share_hash, *key, r.weight, r.total, prev) != *digest)
        return reason("the digest is not the message of the fields");
    if (!ed25519_verify(pool_key, *digest, std::span<const std::uint8_t, 64>(sig->data(), 64)))
        return reason("the signature does not verify under the pool key");
    // The test is written as a subtraction so that the sum cannot wrap before it is compared.
    if (r.weight > std::numeric_limits<std::uint64_t>::max() - chain.weight_counted)
        return reason("the total overflows");
    const std::uint64_t own = chain.weight_counted + r.weight;
    // total must be the member's cumulative verified weight: weights 3 then 4 need totals 3 then
    // 7.
    if (r.total != own)
        return reason("the running total " + std::to_string(r.total) + " is not the member's own count " +
                               std::to_string(own));
    return *digest;
}

}  // namespace

Result<std::vector<Receipt>> parse_receipts(std::string_view text) {
    std::vector<Receipt> out;
    std::size_t number = 0;
    // start <= size lets the last line run without a trailing newline, and a text that ends in a
    // newline adds one empty line, which is skipped. number counts blank lines too, so an error's
    // line number matches the text.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        ++number;
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        auto r = read_receipt_line(line);
        if (!r) return fail(CoreError::input("line " + std::to_string(number) + ": " + format_json_error(r.error())));
        out.push_back(std::move(*r));
    }
    return out;
}

Bytes32 compute_receipt_digest(std::uint64_t seq, std::span<const std::uint8_t, 32> share_hash,
                               std::span<const std::uint8_t, 32> key, std::uint64_t weight, std::uint64_t total,
                               std::span<const std::uint8_t, 32> prev) {
    // Fixed order: tag, seq, share_hash, key, weight, total, prev, with each integer as 8 bytes
    // big-endian.
    Blake3Hasher h;
    h.update(as_bytes(receipt_tag));
    put_be64(h, seq);
    h.update(share_hash);
    h.update(key);
    put_be64(h, weight);
    put_be64(h, total);
    h.update(prev);
    return h.finish();
}

Result<Bytes32> parse_hex32_field(std::string_view name, std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return fail(CoreError::input(std::string(name) + ": " + format_error(bytes.error())));
    if (bytes->size() != 32) return fail(CoreError::input(bytes_text(name, bytes->size(), 32)));
    Bytes32 out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Result<ReceiptsReport> verify_receipts(std::span<const Receipt> receipts, std::string_view pool_key_text,
                                       std::string_view member_key_text) {
    const auto pool_key = parse_hex32_field("pool key", pool_key_text);
    if (!pool_key) return fail(pool_key.error());
    const auto member_key = parse_hex32_field("member key", member_key_text);
    if (!member_key) return fail(member_key.error());
    // Any encoding of a curve point passes here, small-order points included: such a key can
    // sign nothing, and the signature test refuses every receipt it would vouch for.
    if (!ed25519_point_decompresses(*pool_key)) return fail(CoreError::input("the pool key is not an Ed25519 point"));

    ReceiptsReport report;
    // The report keeps the caller's key texts with any leading "0x" removed.
    report.pool_key = drop_all_0x(pool_key_text);
    report.member_key = drop_all_0x(member_key_text);
    Chain chain;
    for (const Receipt& r : receipts) {
        const auto digest = check_receipt(r, *pool_key, *member_key, chain);
        // Only a passing receipt advances the chain; every receipt gets a verdict either way.
        if (digest) {
            chain.weight_counted += r.weight;
            chain.verified += 1;
            chain.pool_total = r.total;
            chain.last_digest = *digest;
        }
        report.verdicts.push_back({r.seq, digest.has_value(), digest ? std::string() : digest.error(), r.weight,
                                   r.total, r.share_hash});
    }
    report.receipts = receipts.size();
    report.verified = chain.verified;
    // verified counts only receipts from this span, so the difference cannot go below zero.
    report.bad = report.receipts - report.verified;
    report.weight_counted = chain.weight_counted;
    report.pool_total = chain.pool_total;
    // Gives 64 zero digits when no receipt verified.
    report.last_digest = hex_encode(chain.last_digest).substr(2);
    return report;
}

json::Ordered receipt_verdict_json(const ReceiptVerdict& v) {
    json::Ordered o = json::Ordered::object();
    o["seq"] = v.seq;
    o["ok"] = v.ok;
    o["reason"] = v.reason;
    o["weight"] = v.weight;
    o["total"] = v.total;
    o["share_hash"] = v.share_hash;
    return o;
}

json::Ordered receipts_report_json(const ReceiptsReport& r) {
    json::Ordered o = json::Ordered::object();
    o["pool_key"] = r.pool_key;
    o["member_key"] = r.member_key;
    o["receipts"] = r.receipts;
    o["verified"] = r.verified;
    o["bad"] = r.bad;
    o["weight_counted"] = r.weight_counted;
    o["pool_total"] = r.pool_total;
    o["last_digest"] = r.last_digest;
    json::Ordered verdicts = json::Ordered::array();
    for (const auto& v : r.verdicts) verdicts.push_back(receipt_verdict_json(v));
    o["verdicts"] = std::move(verdicts);
    return o;
}

}  // namespace orv::authority
