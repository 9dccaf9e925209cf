// Amounts of the native coin between base units and the decimal text people read and type, and
// the short forms of token amounts and 32-byte values that the sentences use.
#pragma once

#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/chain/u256.hpp"

namespace orv {

// Base units in one ORV.
inline constexpr unsigned kOrvDecimals = 18;

// The amount in ORV with at most `digits` decimals: cut, never rounded, trailing zeros dropped.
std::string format_amount(const U256& amount, unsigned digits);
// The same, rounded up at the last decimal shown, so that a bound never reads below itself.
std::string format_amount_up(const U256& amount, unsigned digits);
// Every decimal the amount has, trailing zeros dropped: short where short is exact, never cut. The
// form of every amount a person confirms or keeps (the sentences, a review, a payment's record).
std::string format_amount_exact(const U256& amount);
// At most `digits` decimals, cut, for a figure nobody confirms (a balance); all eighteen when that
// would show a non-zero amount as "0".
std::string format_amount_short(const U256& amount, unsigned digits);
// format_amount_short with four decimals: the form the sentences of earlier versions held, kept
// only to tell what they prepared or recorded.
std::string format_amount_brief(const U256& amount);
// Decimal ORV text ("1.5", ".5", "5.") to base units.
Result<U256> parse_amount(std::string_view text);
// "{} ORV" (exact) for the native coin (the zero address), else the plain count of the token's units.
std::string format_token_amount(const Address& token, const U256& amount);
// "0x", 4 digits, "…", 4 digits.
std::string shorten_hash(const Bytes32& bytes);

}  // namespace orv
