// A member's receipts text checked and shown: the report that the tool prints and the engine
// answers, as JSON and as the tool's text rows.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "authority/receipts.hpp"
#include "core/error.hpp"

namespace orv::authority {

// Reads the JSON lines and verifies them. Unlike the bare verifier's record, the report carries
// both key texts exactly as the caller gave them and the last verified digest as "0x" hex, so
// that what is shown can be matched with what was typed.
Result<ReceiptsReport> check_receipts(std::string_view lines, std::string_view pool_key,
                                      std::string_view member_key);
// The same for receipts already read, for a caller that has more to check between the two.
Result<ReceiptsReport> check_read_receipts(std::span<const Receipt> receipts, std::string_view pool_key,
                                           std::string_view member_key);

// Pretty JSON, two spaces per level, the fields in their declared order; no final line feed.
std::string receipts_report_to_json(const ReceiptsReport& report);

// The text form, each line ending in a line feed: the counts, the totals and whether they agree,
// the keys, then one row per receipt.
std::string receipts_report_text(const ReceiptsReport& report);

}  // namespace orv::authority
