// The plain-language lines that describe a transaction. Whoever shows them and the signer build
// them by the same rules, and the signer refuses when one character differs, so the list is a wire
// format: its words live in one table in sentences.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/transaction.hpp"

namespace orv {

// The call's lines, the fee line and the sender line. `network` is a preset name (or "chain {}");
// it picks the registry address and is repeated in the last line. Every coin amount is written
// whole (format_amount_exact): what the user confirms is what is signed. Never fails.
std::vector<std::string> transaction_sentences(const Transaction& tx, const Address& from, std::string_view network);

// What earlier versions wrote, so that a request prepared by one is told apart from one changed
// after it was shown, and the records they kept are read with the amounts they stand for:
// the fee line with the highest fee rounded up at its 6 digits,
std::string rounded_fee_line(const Transaction& tx);
// the lines with every coin amount cut to 4 decimals (format_amount_brief),
std::vector<std::string> brief_sentences(const Transaction& tx, const Address& from, std::string_view network);
// and kept lines again with the transaction's value written whole where a line names it in that
// cut form (lines of this version come back as they are).
std::vector<std::string> restate_value(std::span<const std::string> lines, const U256& value);
// Whether the line is the fee line, with the highest fee the transaction may pay (in either form).
bool is_fee_line(std::string_view line);

}  // namespace orv
