// The plain-language lines that describe a transaction. Whoever shows them and the signer build
// them by the same rules, and the signer refuses when one character differs, so the list is a wire
// format: its words live in one table in sentences.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/transaction.hpp"

namespace orv {

// The call's lines, the fee line and the sender line. `network` is a preset name (or "chain {}");
// it picks the registry address and is repeated in the last line. Never fails.
std::vector<std::string> transaction_sentences(const Transaction& tx, const Address& from, std::string_view network);

// The fee line as earlier versions wrote it, the highest fee cut at its 6 digits, so that a
// request prepared by one is told apart from one changed after it was shown.
std::string cut_fee_line(const Transaction& tx);

}  // namespace orv
