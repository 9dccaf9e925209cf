/*
 * Wraps the verifier for display. check_receipts parses the text and hands the receipts to
 * check_read_receipts, which runs verify_receipts and then puts back the caller's own key texts
 * and adds "0x" before the last digest. The finished report is rendered either as pretty JSON or
 * as text rows built by row and padded.
 */
#include "authority/receipts_report.hpp"

namespace orv::authority {

namespace {

// How many bytes of a verified receipt's share hash its row shows.
constexpr std::size_t share_shown = 16;

// The number right-aligned in the width; a wider number is written whole.
std::string padded(std::uint64_t n, std::size_t width) {
    std::string text = std::to_string(n);
    // For example, 42 in width 6 gets four leading spaces, while 1234567 in width 6 stays whole
    // and pushes the rest of its row to the right.
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string row(const ReceiptVerdict& v) {
    std::string out = "  " + padded(v.seq, 6) + (v.ok ? "  ok      weight " : "  BAD     weight ") +
                      padded(v.weight, 6) + "  total " + padded(v.total, 8) + "  ";
    // A verified row shows the first share_shown characters of the share hash as stored, with any
    // "0x" counted among them; a bad row shows its reason instead.
    if (v.ok) out += "share " + v.share_hash.substr(0, share_shown);
    else out += v.reason;
    return out + "\n";
}

}  // namespace

Result<ReceiptsReport> check_receipts(std::string_view lines, std::string_view pool_key,
                                      std::string_view member_key) {
    auto receipts = parse_receipts(lines);
    if (!receipts) return fail(std::move(receipts.error()));
    return check_read_receipts(*receipts, pool_key, member_key);
}

Result<ReceiptsReport> check_read_receipts(std::span<const Receipt> receipts, std::string_view pool_key,
                                           std::string_view member_key) {
    auto report = verify_receipts(receipts, pool_key, member_key);
    if (!report) return fail(std::move(report.error()));
    // verify_receipts stored the keys with "0x" removed, so overwriting them echoes spaces and
    // "0X" exactly as typed.
    report->pool_key = std::string(pool_key);
    report->member_key = std::string(member_key);
    report->last_digest = "0x" + report->last_digest;
    return report;
}

std::string receipts_report_to_json(const ReceiptsReport& report) {
    return json::write_pretty(receipts_report_json(report));
}

std::string receipts_report_text(const ReceiptsReport& r) {
    // Equal totals alone are not enough, because one bad receipt makes the line read THEY DO NOT
    // AGREE.
    const bool agree = r.bad == 0 && r.weight_counted == r.pool_total;
    std::string out = "receipts " + std::to_string(r.receipts) + " verified " + std::to_string(r.verified) + " bad " +
                      std::to_string(r.bad) + "\n";
    out += "your count " + std::to_string(r.weight_counted) + " the pool's running total " +
           std::to_string(r.pool_total) + (agree ? " (they agree)" : " (THEY DO NOT AGREE)") + "\n";
    out += "pool key " + r.pool_key + " member key " + r.member_key + "\n";
    for (const ReceiptVerdict& v : r.verdicts) out += row(v);
    return out;
}

}  // namespace orv::authority
