/*
 * Turns a transaction into an ordered list of plain-language lines built from one table of
 * templates, and reads such lines back. sentences_in takes a common view of either transaction
 * kind and decodes the call data in one of two ways. It reads it as a registry operation only when
 * the network preset has an authority part and the recipient is its registry; otherwise it reads
 * it as a general call. Each decoded variant picks its lines by overload, and NamesCoins then
 * decides whether a separate line naming the carried coins goes first; the fee and sender lines
 * always close the list. The builder runs with an exact or a brief amount form, and restated
 * matches a kept line against a template, either to rewrite its value holes or to recognise the
 * fee line.
 */
#include "core/chain/sentences.hpp"

#include <array>
#include <initializer_list>
#include <optional>

#include "core/chain/amount.hpp"
#include "core/chain/calls.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"

namespace orv {

namespace {

// Every word of the description. Each "{}" takes the next value, in order.
namespace text {
// A change of one word here changes the lines the signer compares. The templates listed in
// kValueLines must keep each coin hole directly before " ORV", because restated finds the
// transaction's value by that following text.
constexpr std::string_view kPlain = "You send {} ORV to {}";
// Before a call whose own first line does not name the coins the transaction carries.
constexpr std::string_view kCoinsWithCall = "You send {} ORV to {}, calling it:";
constexpr std::string_view kMemo =
    "You send {} ORV to {} with the 32-byte memo {}; a contract at that address would receive the memo as call data";
// The token amount is the raw integer from dec, with no decimal point, unlike native amounts,
// which go through the coin form.
constexpr std::string_view kTransfer = "You send {} units of the token at {} to {}";
constexpr std::string_view kApproveUnlimited = "You allow {} to spend an UNLIMITED amount of the token at {}";
constexpr std::string_view kApproveLimited = "You allow {} to spend up to {} units of the token at {} (not unlimited)";
constexpr std::string_view kApprovalForAll = "You allow {} to move EVERY item of the collection at {}";
constexpr std::string_view kApprovalWithdrawn = "You withdraw {}'s permission over the collection at {}";
constexpr std::string_view kPayInvoice = "You pay invoice {} through Orvane Pay at {}: {} ORV";
// Used when the call carries no coins, so the line names no figure and points to the invoice
// record kept on the chain.
constexpr std::string_view kPayInvoiceZero =
    "Gross: the invoice's token amount as recorded on the chain for this id (this call sends 0 ORV); fees: none, the "
    "contract takes nothing and Orvane Labs is paid nothing; the payee receives the whole amount; the network fee is "
    "the line below";
constexpr std::string_view kPayInvoiceGross =
    "Gross {} ORV; fees: none, the contract takes nothing and Orvane Labs is paid nothing; the payee receives {} ORV "
    "net; the network fee is the line below";
constexpr std::string_view kPayRequest = "You pay a request of {} to {} through Orvane Pay at {}{}";
constexpr std::string_view kPayRequestPayer = " (the request names {} as the payer)";
constexpr std::string_view kPayRequestGross =
    "Gross {}; fees: none, the contract takes nothing and Orvane Labs is paid nothing; {} receives {} net; the request "
    "expires at unix second {}; the network fee is the line below";
constexpr std::string_view kPayRequestWrongValue =
    "This call sends {} ORV, which is not the request's amount: the contract will refuse it";
constexpr std::string_view kCreateInvoice =
    "You create an invoice for {} on Orvane Pay at {}, payable by {}, expiring at unix second {}";
constexpr std::string_view kAnyone = "anyone";
constexpr std::string_view kCreateInvoiceGross =
    "When it is paid: gross {}; fees: none, the contract takes nothing and Orvane Labs is paid nothing; you receive {} "
    "net";
constexpr std::string_view kAuthorise =
    "You authorise {} to be paid {} every {} seconds from unix second {} to {} through Orvane Pay at {}, up to {} in "
    "all";
constexpr std::string_view kAuthoriseEach =
    "Each collection: gross {}; {} to {}; the operator fee {} to whoever submits the collection (set by you, paid from "
    "your deposit); the contract takes nothing and Orvane Labs is paid nothing; the cap counts both";
// Written in place of a per-collection gross whose sum does not fit in 256 bits.
constexpr std::string_view kTooLarge = "more than the chain can hold";
constexpr std::string_view kAuthoriseDeposit = "Deposited now: {} ORV, yours to withdraw while unspent";
constexpr std::string_view kOpenEscrow =
    "You lock {} in escrow for {} through Orvane Pay at {} until unix second {}; after that {}; {}";
constexpr std::string_view kPayeeClaims = "the payee may claim it";
constexpr std::string_view kYouTakeBack = "you may take it back";
constexpr std::string_view kNoArbiter = "no arbiter: there is no dispute, the timeout rule is the whole agreement";
constexpr std::string_view kArbiter = "on a dispute before then only the arbiter {} decides the split";
constexpr std::string_view kOpenEscrowGross =
    "Gross {}; fees: none, the contract takes nothing, the arbiter is paid nothing by it and Orvane Labs is paid "
    "nothing; released to {} in full, returned to you in full, or split by the arbiter's share; the network fee is the "
    "line below";
constexpr std::string_view kPaymentCall = "You call {} on Orvane Pay at {} with {} ORV";
constexpr std::string_view kPaymentClaim =
    "You take the balance credited to you by the contract, in full; the contract takes nothing";
constexpr std::string_view kPaymentRefund = "The escrow is returned to the payer in full; the contract takes nothing";
constexpr std::string_view kPaymentCollect =
    "You collect a due period: the payee is paid the period's amount and you receive the operator fee the payer set, "
    "both from the payer's deposit as recorded on the chain for this id; the contract takes nothing and Orvane Labs is "
    "paid nothing";
constexpr std::string_view kPaymentDeposit =
    "Deposited: {} ORV into your authorisation, yours to withdraw while unspent; the contract takes nothing";
constexpr std::string_view kPaymentRelease =
    "You release the escrow to the payee in full; the contract takes nothing and the arbiter is paid nothing by it";
constexpr std::string_view kPaymentResolve =
    "The arbiter splits the escrow by the share given, nothing kept by the contract or the arbiter";
constexpr std::string_view kPaymentOther =
    "Fees: none, the contract takes nothing and Orvane Labs is paid nothing; the network fee is the line below";
constexpr std::string_view kDeploy = "You deploy a contract ({} bytes of code) with {} ORV";
constexpr std::string_view kUnknown =
    "You call {} with {} bytes of data (selector {}) and {} ORV: this wallet cannot read this call";

constexpr std::string_view kBond =
    "You bond {} ORV to the identity key {} in the registry at {}: the bond belongs to this account, is locked by the "
    "chain's rule, and only this account can add to it or rotate its signer";
constexpr std::string_view kBondExit =
    "You bond {} ORV to the identity key {} with the exit address {}: a fresh key records this account and that exit; "
    "on a bonded key this changes the exit address at once (the lab build models no lock) and a claim to any other "
    "address burns a quarter";
constexpr std::string_view kReadKey =
    "You send a read of the identity key {} to the registry at {} as a transaction: it changes nothing and costs its "
    "fee";
constexpr std::string_view kSetSigner =
    "You set the signing key of the identity {} to {} in the registry at {}: from the next block, templates under this "
    "identity are signed by that key and no other; the bond does not move";
constexpr std::string_view kRevealClaim =
    "DEV-ONLY (the lab registry's stand-in): You reveal a bond's SECRET on the chain (the first 32 bytes of the data) "
    "to claim its whole bond to {}: to the registered exit address everything is paid (your own exit), to any other "
    "address one quarter is burnt to the fund; the secret becomes readable in the transaction and a sealer that sees "
    "it first could claim ahead of you";
constexpr std::string_view kClaim =
    "DEV-ONLY (registry version 3, not on any chain yet): You present the proof pi ({} bytes) under the identity {}'s "
    "secret to claim its whole bond to {}: to the registered exit address this is your own release after the lock; to "
    "any other address it is hostile, one quarter is burnt to the fund, the key leaves the next epoch's table and its "
    "pending rewards are burnt";
constexpr std::string_view kRegistryUnknown =
    "You call the registry at {} with {} bytes the registry has no operation for, and {} ORV: the chain will refuse "
    "this";

// The first hole holds the highest fee at 6 decimal digits, in whichever form fee_line is given;
// is_fee_line recognises both forms by this template's fixed parts alone.
constexpr std::string_view kFee = "Fee up to {} ORV ({} gas)";
constexpr std::string_view kFeeNotComputable = "Fee: not computable";
// Filled by sentences_in for every transaction as the last line: sender, network text as given,
// chain id and nonce.
constexpr std::string_view kSender = "From {} on {} (chain {}), nonce {}";
}  // namespace text

// The second line of a payment-contract call, by the call's name; kPaymentOther for the rest.
struct PaymentLine {
    std::string_view name;
    std::string_view line;
};
constexpr std::array<PaymentLine, 6> kPaymentLines = {{
    {"claim", text::kPaymentClaim},
    {"refund", text::kPaymentRefund},
    {"collect", text::kPaymentCollect},
    {"deposit", text::kPaymentDeposit},
    {"release", text::kPaymentRelease},
    {"resolve", text::kPaymentResolve},
}};

// The template with each "{}" replaced by the next value.
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values = {}) {
    std::string out;
    auto value = values.begin();
    std::size_t at = 0;
    for (std::size_t hole = tpl.find("{}"); hole != std::string_view::npos; hole = tpl.find("{}", at)) {
        out.append(tpl.substr(at, hole - at));
        if (value != values.end()) out.append(*value++);
        // Resume after the two-character hole, so the text after the last hole is the tail
        // appended below.
        at = hole + 2;
    }
    out.append(tpl.substr(at));
    return out;
}

// How a coin amount is written: exact now, in the four-decimal short form earlier versions wrote.
using CoinForm = std::string (*)(const U256&);

// The values that most lines share.
struct Context {
    // Built once per transaction in sentences_in and passed to every call_lines and registry_line
    // overload.
    std::string contract;  // short form of the recipient; empty for a creation
    U256 value;
    CoinForm form;
    // Computed once from value so every line that names the carried coins shows the same text.
    std::string coin;  // the value, in that form

    // A token amount; the native coin's in this form.
    std::string token_amount(const Address& token, const U256& amount) const {
        // The zero address stands for the native coin: its amount takes this context's form plus "
        // ORV", while any other token goes to format_token_amount.
        return token == Address{} ? form(amount) + " ORV" : format_token_amount(token, amount);
    }
};

// The U256 overload prints the full integer, so a 256-bit value is never truncated; the test's
// all-ones expiry prints 78 digits.
std::string dec(const U256& v) { return to_decimal(v); }
std::string dec(std::uint64_t v) { return std::to_string(v); }

using Lines = std::vector<std::string>;

Lines call_lines(const call::Plain&, const Context& c) { return {fill(text::kPlain, {c.coin, c.contract})}; }

Lines call_lines(const call::Memo& m, const Context& c) {
    return {fill(text::kMemo, {c.coin, c.contract, hex_encode(m.memo)})};
}

Lines call_lines(const call::Transfer& t, const Context& c) {
    return {fill(text::kTransfer, {dec(t.amount), c.contract, short_address(t.to)})};
}

Lines call_lines(const call::Approve& a, const Context& c) {
    // When the decoded call is flagged unlimited, no amount is printed at all.
    if (a.unlimited) return {fill(text::kApproveUnlimited, {short_address(a.spender), c.contract})};
    return {fill(text::kApproveLimited, {short_address(a.spender), dec(a.amount), c.contract})};
}

Lines call_lines(const call::ApprovalForAll& a, const Context& c) {
    const std::string_view tpl = a.approved ? text::kApprovalForAll : text::kApprovalWithdrawn;
    return {fill(tpl, {short_address(a.operator_), c.contract})};
}

Lines call_lines(const call::PayInvoice& p, const Context& c) {
    // The coin text fills both gross and net holes because the line states that nothing is taken
    // between them.
    Lines lines = {fill(text::kPayInvoice, {shorten_hash(p.id), c.contract, c.coin})};
    if (is_zero(c.value))
        lines.emplace_back(text::kPayInvoiceZero);
    else
        lines.push_back(fill(text::kPayInvoiceGross, {c.coin, c.coin}));
    return lines;
}

Lines call_lines(const call::PayRequest& p, const Context& c) {
    const std::string amount = c.token_amount(p.token, p.amount), payee = short_address(p.payee);
    // A zero payer leaves this hole empty, so the sentence ends at the contract address.
    const std::string payer = p.payer == Address{} ? "" : fill(text::kPayRequestPayer, {short_address(p.payer)});
    Lines lines = {fill(text::kPayRequest, {amount, payee, c.contract, payer}),
                   fill(text::kPayRequestGross, {amount, payee, amount, dec(p.expiry)})};
    // Only a native-coin request can be checked against the carried value. NamesCoins uses the
    // same test, so a mismatch gets both the leading coins line and this refusal line; for
    // example, 0.5 carried against a request of 1.
    if (p.token == Address{} && c.value != p.amount) lines.push_back(fill(text::kPayRequestWrongValue, {c.coin}));
    return lines;
}

Lines call_lines(const call::CreateInvoice& i, const Context& c) {
    const std::string amount = c.token_amount(i.token, i.amount);
    // A zero payer address means the invoice can be paid by anyone.
    const std::string payer = i.payer == Address{} ? std::string(text::kAnyone) : short_address(i.payer);
    return {fill(text::kCreateInvoice, {amount, c.contract, payer, dec(i.expiry)}),
            fill(text::kCreateInvoiceGross, {amount, amount})};
}

Lines call_lines(const call::Authorise& a, const Context& c) {
    const std::string amount = c.token_amount(a.token, a.amount), payee = short_address(a.payee);
    // Gross per collection is amount plus operator fee. checked_add yields none when the sum
    // exceeds 256 bits, for example an all-ones amount plus a fee of 1, and the line then says
    // kTooLarge instead of a wrapped figure.
    const auto sum = checked_add(a.amount, a.operator_fee);
    const std::string gross = sum ? c.token_amount(a.token, *sum) : std::string(text::kTooLarge);
    Lines lines = {
        fill(text::kAuthorise, {payee, amount, dec(a.period), dec(a.start), dec(a.end), c.contract,
                                c.token_amount(a.token, a.cap)}),
        fill(text::kAuthoriseEach, {gross, amount, payee, c.token_amount(a.token, a.operator_fee)}),
    };
    // The deposit line appears only when coins are carried. NamesCoins returns false for
    // Authorise, so the coins line also leads in that case.
    if (!is_zero(c.value)) lines.push_back(fill(text::kAuthoriseDeposit, {c.coin}));
    return lines;
}

Lines call_lines(const call::OpenEscrow& e, const Context& c) {
    const std::string amount = c.token_amount(e.token, e.amount), payee = short_address(e.payee);
    // A zero arbiter address selects the no-dispute wording; any other address is named as the
    // sole arbiter.
    const std::string arbiter =
        e.arbiter == Address{} ? std::string(text::kNoArbiter) : fill(text::kArbiter, {short_address(e.arbiter)});
    return {fill(text::kOpenEscrow, {amount, payee, c.contract, dec(e.deadline),
                                     e.payee_claims ? text::kPayeeClaims : text::kYouTakeBack, arbiter}),
            fill(text::kOpenEscrowGross, {amount, payee})};
}

Lines call_lines(const call::PaymentCall& p, const Context& c) {
    std::string_view second = text::kPaymentOther;
    // A plain scan over six entries; the last matching name wins, and names are unique.
    for (const PaymentLine& l : kPaymentLines)
        if (l.name == p.name) second = l.line;
    return {fill(text::kPaymentCall, {p.name, c.contract, c.coin}), fill(second, {c.coin})};
}

Lines call_lines(const call::Deploy& d, const Context& c) { return {fill(text::kDeploy, {dec(d.code_len), c.coin})}; }

Lines call_lines(const call::Unknown& u, const Context& c) {
    return {fill(text::kUnknown, {c.contract, dec(u.len), hex_encode(u.selector), c.coin})};
}

std::string registry_line(const registry::Bond& b, const Context& c) {
    // Without an exit address, the bond line names the registry. With one, kBondExit names the
    // exit instead and has no hole for the registry.
    if (!b.exit) return fill(text::kBond, {c.coin, shorten_hash(b.key), c.contract});
    return fill(text::kBondExit, {c.coin, shorten_hash(b.key), short_address(*b.exit)});
}

std::string registry_line(const registry::ReadKey& r, const Context& c) {
    return fill(text::kReadKey, {shorten_hash(r.key), c.contract});
}

std::string registry_line(const registry::SetSigner& s, const Context& c) {
    return fill(text::kSetSigner, {shorten_hash(s.key), shorten_hash(s.signer), c.contract});
}

// Both claim lines show only the recipient and data from the call, never the carried coins, so the
// context goes unused.
std::string registry_line(const registry::RevealClaim& r, const Context&) {
    return fill(text::kRevealClaim, {short_address(r.to)});
}

std::string registry_line(const registry::Claim& cl, const Context&) {
    return fill(text::kClaim, {dec(cl.proof_len), shorten_hash(cl.key), short_address(cl.to)});
}

std::string registry_line(const registry::Unknown& u, const Context& c) {
    return fill(text::kRegistryUnknown, {c.contract, dec(u.len), c.coin});
}

// Whether a call's first line already names the coins the transaction carries; where it does not,
// a line naming them goes first, so that coins never hide behind what the call says.
struct NamesCoins {
    const U256& value;
    bool operator()(const call::Plain&) const { return true; }
    bool operator()(const call::Memo&) const { return true; }
    bool operator()(const call::Transfer&) const { return false; }
    bool operator()(const call::Approve&) const { return false; }
    bool operator()(const call::ApprovalForAll&) const { return false; }
    bool operator()(const call::PayInvoice&) const { return true; }
    // True only for a native request of exactly the carried value; in every other case the coins
    // line is placed first.
    bool operator()(const call::PayRequest& p) const { return p.token == Address{} && p.amount == value; }
    bool operator()(const call::CreateInvoice&) const { return false; }
    bool operator()(const call::Authorise&) const { return false; }
    bool operator()(const call::OpenEscrow& e) const { return e.token == Address{} && e.amount == value; }
    bool operator()(const call::PaymentCall&) const { return true; }
    bool operator()(const call::Deploy&) const { return true; }
    bool operator()(const call::Unknown&) const { return true; }
    // The bond line names the carried coins itself, while the read, signer and claim lines have no
    // coin hole.
    bool operator()(const registry::Bond&) const { return true; }
    bool operator()(const registry::ReadKey&) const { return false; }
    bool operator()(const registry::SetSigner&) const { return false; }
    bool operator()(const registry::RevealClaim&) const { return false; }
    bool operator()(const registry::Claim&) const { return false; }
    bool operator()(const registry::Unknown&) const { return true; }
};

// The fields both kinds of transaction share; the price is what the sender pays at most per gas.
struct TxView {
    std::uint64_t chain_id;
    std::uint64_t nonce;
    const U256& price;
    std::uint64_t gas_limit;
    const std::optional<Address>& to;
    const U256& value;
    const Bytes& data;
};

// LegacyTx is read directly and anything else is taken as Eip1559Tx through std::get. For the
// typed kind the price is max_fee_per_gas, so the fee shown is the most it can cost, not the
// priority fee.
TxView view_of(const Transaction& tx) {
    if (const auto* l = std::get_if<LegacyTx>(&tx))
        return {l->chain_id, l->nonce, l->gas_price, l->gas_limit, l->to, l->value, l->data};
    const auto& e = std::get<Eip1559Tx>(tx);
    return {e.chain_id, e.nonce, e.max_fee_per_gas, e.gas_limit, e.to, e.value, e.data};
}

// All three conditions must hold: a known preset name, an authority part in that preset, and a
// recipient equal to its registry. A name such as "chain 7315", or a preset without an authority,
// makes the same data an ordinary call.
bool is_registry_call(const TxView& tx, std::string_view network) {
    const auto preset = preset_by_name(network);
    return preset && preset->authority && tx.to && *tx.to == preset->authority->registry;
}

// The highest fee at 6 digits, written by `form`: cut, as the reviews' exact figure begins, so that
// one fee reads as one number at two precisions; rounded up in the lines of an earlier version.
std::string fee_line(const TxView& tx, std::string (*form)(const U256&, unsigned)) {
    // Example: 21000 gas at 2,000,000,000 per gas is 42,000,000,000,000 base units, which reads as
    // 0.000042. A product beyond 256 bits gives kFeeNotComputable, and a gas limit of 0 gives a
    // fee of 0.
    const auto fee = checked_mul(from_u64(tx.gas_limit), tx.price);
    if (!fee) return std::string(text::kFeeNotComputable);
    return fill(text::kFee, {form(*fee, 6), dec(tx.gas_limit)});
}

// Every line that names the transaction's value: its "{} ORV" holes hold it (the fee line's does not).
constexpr std::array<std::string_view, 14> kValueLines = {
    text::kPlain,          text::kCoinsWithCall,  text::kMemo,           text::kPayInvoice,
    text::kPayInvoiceGross, text::kPayRequestWrongValue, text::kAuthoriseDeposit, text::kPaymentCall,
    text::kPaymentDeposit, text::kDeploy,         text::kUnknown,        text::kBond,
    text::kBondExit,       text::kRegistryUnknown,
};

// The line again with each "{} ORV" hole that holds `cut` holding `exact`, when the line is the
// template filled (each hole the text up to the template's next fixed part); else none.
std::optional<std::string> restated(std::string_view tpl, std::string_view line, std::string_view cut,
                                    std::string_view exact) {
    // Splits the template into the fixed parts around each hole; a template with n holes gives n +
    // 1 parts. kPlain, for example, gives "You send ", " ORV to " and "".
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        const std::size_t hole = tpl.find("{}", at);
        parts.push_back(tpl.substr(at, hole == std::string_view::npos ? hole : hole - at));
        if (hole == std::string_view::npos) break;
        at = hole + 2;
    }
    // A template with no hole yields one part and never matches, so fixed lines such as
    // kPayInvoiceZero are never restated.
    if (parts.size() < 2 || !line.starts_with(parts.front())) return std::nullopt;
    std::string out(parts.front());
    std::size_t at = parts.front().size();
    // Each middle part is taken at its first occurrence after the current position, and the text
    // before it is the hole's value. Example: "You send 0.0001 ORV to X" with cut 0.0001 and exact
    // 0.00019 becomes "You send 0.00019 ORV to X".
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        std::size_t end = 0;
        if (i + 1 == parts.size()) {
            // The size check keeps the last part from overlapping text already consumed. An empty
            // last part always matches, and its hole takes the rest of the line.
            if (line.size() < at + part.size() || !line.ends_with(part)) return std::nullopt;
            end = line.size() - part.size();
        } else {
            end = line.find(part, at);
            if (end == std::string_view::npos) return std::nullopt;
        }
        const std::string_view value = line.substr(at, end - at);
        // A value is swapped only in a coin hole, meaning one followed by " ORV", and only when it
        // equals cut exactly; recipients, selectors and other holes are copied as read.
        out += part.starts_with(" ORV") && value == cut ? exact : value;
        out += part;
        at = end + part.size();
    }
    return out;
}

// The call's own lines come first, with the coins line inserted before them when the value is
// nonzero and the first call line does not name it. The fee line and then the sender line follow.
// The fee always uses format_amount whatever form is given, so the exact and brief lists differ
// only in coin amounts.
Lines sentences_in(const Transaction& transaction, const Address& from, std::string_view network, CoinForm form) {
    const TxView tx = view_of(transaction);
    // A creation has no recipient, so contract is empty; the deploy line has no hole for it.
    const Context c{tx.to ? short_address(*tx.to) : std::string(), tx.value, form, form(tx.value)};
    Lines lines;
    bool names_coins = true;
    if (is_registry_call(tx, network)) {
        // Registry decoding takes the value too, so the same data can read as a different
        // operation with and without coins.
        const RegistryCall call = decode_registry_call(tx.data, tx.value);
        lines.push_back(std::visit([&](const auto& r) { return registry_line(r, c); }, call));
        names_coins = std::visit(NamesCoins{tx.value}, call);
    } else {
        const DecodedCall call = classify_call(tx.to, tx.data);
        lines = std::visit([&](const auto& decoded) { return call_lines(decoded, c); }, call);
        names_coins = std::visit(NamesCoins{tx.value}, call);
    }
    // A zero value never adds the coins line, even for calls whose first line does not name coins.
    if (!is_zero(tx.value) && !names_coins) lines.insert(lines.begin(), fill(text::kCoinsWithCall, {c.coin, c.contract}));
    lines.push_back(fee_line(tx, format_amount));
    lines.push_back(fill(text::kSender, {short_address(from), network, dec(tx.chain_id), dec(tx.nonce)}));
    return lines;
}

}  // namespace

std::string rounded_fee_line(const Transaction& transaction) {
    // The same product as the current fee line, written with format_amount_up, so the two differ
    // only in how a fee with more than 6 decimals reaches its sixth digit.
    return fee_line(view_of(transaction), format_amount_up);
}

std::vector<std::string> transaction_sentences(const Transaction& transaction, const Address& from,
                                               std::string_view network) {
    // Every coin amount is written with format_amount_exact, the form the signer rebuilds and
    // compares.
    return sentences_in(transaction, from, network, format_amount_exact);
}

std::vector<std::string> brief_sentences(const Transaction& transaction, const Address& from,
                                         std::string_view network) {
    // The same lines with coin amounts in format_amount_brief, to match lists kept in that form.
    return sentences_in(transaction, from, network, format_amount_brief);
}

// With an empty cut nothing is replaced; the call only asks whether the line fits kFee's fixed
// parts. The cut and the rounded fee lines both fit, while "Fee: not computable" does not.
bool is_fee_line(std::string_view line) { return restated(text::kFee, line, {}, {}).has_value(); }

std::vector<std::string> restate_value(std::span<const std::string> lines, const U256& value) {
    std::vector<std::string> out(lines.begin(), lines.end());
    const std::string cut = format_amount_brief(value), exact = format_amount_exact(value);
    // When both forms agree, as for 0.00005 or a single base unit, every line already reads whole
    // and comes back unchanged.
    if (cut == exact) return out;
    for (std::string& line : out) {
        // Each line is restated by the first template it fits. A line fitting none, such as the
        // fee or sender line, stays as written.
        for (const std::string_view tpl : kValueLines) {
            if (auto again = restated(tpl, line, cut, exact)) {
                line = std::move(*again);
                break;
            }
        }
    }
    return out;
}

}  // namespace orv
