/*
 * Tests the report layer. One run of check_receipts over blank text fixes the echoed key texts,
 * the prefixed zero digest and both renderings. Hand-built reports fix the column padding and the
 * agreement line, and parse and key errors are shown to pass through unchanged.
 */
#include "authority/receipts_report.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orv::authority {
namespace {

// A public key that is a curve point (the Ed25519 base point).
const std::string base_point = "5866666666666666666666666666666666666666666666666666666666666666";
const std::string member_hex = std::string(64, '6');

ReceiptVerdict verdict(std::uint64_t seq, bool ok, std::uint64_t weight, std::uint64_t total, std::string share,
                       std::string reason = "") {
    // The braced order follows ReceiptVerdict's fields, so reason goes between ok and weight even
    // though it is the last parameter.
    return {seq, ok, std::move(reason), weight, total, std::move(share)};
}

TEST(ReceiptsReport, KeysAsGivenAndTheDigestWithItsPrefix) {
    const std::string pool = "  0X" + base_point;  // any form the decoder accepts is echoed unchanged
    // The text has only blank lines, so no receipt is read and the report holds just the keys,
    // zero counts and the zero digest.
    auto report = check_receipts("\n \n", pool, "0x" + member_hex);
    ASSERT_TRUE(report) << format_error(report.error());
    EXPECT_EQ(report->pool_key, pool);
    EXPECT_EQ(report->member_key, "0x" + member_hex);
    // With nothing verified the digest is 64 zeros, and check_read_receipts adds the "0x".
    EXPECT_EQ(report->last_digest, "0x" + std::string(64, '0'));
    EXPECT_EQ(receipts_report_text(*report),
              "receipts 0 verified 0 bad 0\n"
              "your count 0 the pool's running total 0 (they agree)\n"
              "pool key " + pool + " member key 0x" + member_hex + "\n");
    EXPECT_EQ(receipts_report_to_json(*report),
              "{\n  \"pool_key\": \"" + pool + "\",\n  \"member_key\": \"0x" + member_hex +
                  "\",\n  \"receipts\": 0,\n  \"verified\": 0,\n  \"bad\": 0,\n  \"weight_counted\": 0,\n"
                  "  \"pool_total\": 0,\n  \"last_digest\": \"0x" + std::string(64, '0') +
                  "\",\n  \"verdicts\": []\n}");

    // An unclosed object fails the parse, so the key checks never run.
    EXPECT_EQ(format_error(check_receipts("{", pool, member_hex).error()).substr(0, 8), "line 1: ");
    // Empty text parses to no receipts, so the one-byte pool key is what fails.
    EXPECT_EQ(format_error(check_receipts("", "00", member_hex).error()), "pool key has 1 bytes, not 32");
}

TEST(ReceiptsReport, RowsAreAlignedAndWiderNumbersPrintWhole) {
    ReceiptsReport r;
    r.pool_key = "p";
    r.member_key = "m";
    r.receipts = 3;
    r.verified = 2;
    r.bad = 1;
    r.weight_counted = 10;
    r.pool_total = 10;
    r.verdicts = {verdict(7, true, 3, 3, "0x" + std::string(64, 'a')),
                  verdict(1234567, true, 7, 10, "abc"),
                  verdict(9, false, 123456789, 1, "ff", "the signature does not verify under the pool key")};
    // The text uses the stored counts without recomputing them: bad is 1, so the line says they
    // disagree although both totals are 10. The 7-digit seq and the 9-digit weight overrun their
    // widths.
    EXPECT_EQ(receipts_report_text(r),
              "receipts 3 verified 2 bad 1\n"
              "your count 10 the pool's running total 10 (THEY DO NOT AGREE)\n"
              "pool key p member key m\n"
              "       7  ok      weight      3  total        3  share 0xaaaaaaaaaaaaaa\n"
              "  1234567  ok      weight      7  total       10  share abc\n"
              "       9  BAD     weight 123456789  total        1  the signature does not verify under the pool key\n");
    // With no bad receipt, agreement rests on the totals alone.
    r.bad = 0;
    r.pool_total = 11;
    EXPECT_NE(receipts_report_text(r).find("total 11 (THEY DO NOT AGREE)\n"), std::string::npos);
    r.pool_total = 10;
    EXPECT_NE(receipts_report_text(r).find("total 10 (they agree)\n"), std::string::npos);
}

}  // namespace
}  // namespace orv::authority
