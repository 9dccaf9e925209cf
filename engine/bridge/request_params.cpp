/*
 * Reads the params a website sends with eth_sendTransaction, a plain message signature and
 * eth_signTypedData_v4 into request structures, refusing any form that could be read two ways.
 * Each parser checks its fields in a fixed order and returns the first failure. Separate checks
 * cover the sender, the chain and coins lost to a contract creation. prepare_dapp_envelope asks
 * the node for nonce, fees and, when needed, a gas estimate, and builds an unsigned EIP-1559
 * envelope. differs_from_request then compares that transaction with what the site asked and words
 * each difference for the review.
 */
#include "engine/bridge/request_params.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "core/chain/amount.hpp"
#include "core/chain/calls.hpp"
#include "core/eip712/eip712.hpp"
#include "core/chain/hex.hpp"
#include "core/text.hpp"
#include "core/chain/transaction.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/send/send_quote.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// What the wallet answers a website whose request it cannot take. Each "{}" takes the next value.
namespace text {
constexpr std::string_view send_needs_object = "eth_sendTransaction needs a transaction object";
constexpr std::string_view other_sender = "the site named {} as the sender but this wallet is {}";
constexpr std::string_view empty_message = "an empty message";
constexpr std::string_view shaped_like_tx = "this message is shaped like a transaction; a site must use eth_sendTransaction";
constexpr std::string_view shaped_like_typed =
    "this message is shaped like typed data; a site must use eth_signTypedData_v4";
constexpr std::string_view typed_needs_address = "eth_signTypedData_v4 needs the address";
constexpr std::string_view typed_other_address = "the site named another address";
constexpr std::string_view typed_needs_data = "eth_signTypedData_v4 needs the typed data";
constexpr std::string_view typed_not_json = "the typed data is not JSON: {}";
constexpr std::string_view typed_other_chain = "the typed data is for chain {}; this wallet is on chain {}";
constexpr std::string_view send_other_chain = "the site asked for chain {} but this wallet is on chain {}";
constexpr std::string_view differs = "Differs from what the site asked: {}";
constexpr std::string_view differs_nonce = "nonce {} (the site asked {})";
constexpr std::string_view differs_fees = "fees up to {} wei per gas with a tip of {} wei (the site asked {})";
constexpr std::string_view differs_type = "type 2 (the site asked {})";
// Used only when the site's gas did not fit in 64 bits; the wallet's own gas limit comes first.
constexpr std::string_view differs_gas = "gas limit {} (the site asked {}, more than a transaction carries)";
constexpr std::string_view differs_left_out = "{} left out (the site asked {})";
// Chosen when a left-out list has exactly one entry; every other count takes the entries template
// below.
constexpr std::string_view one_entry = "1 entry";
constexpr std::string_view entries = "{} entries";
constexpr std::string_view not_a_quantity = "{} must be a quantity: \"0x\" and hex digits";
constexpr std::string_view not_a_recipient = "to must be an address, or null for a contract creation";
constexpr std::string_view not_a_chain_id = "chainId must be a non-negative integer";
constexpr std::string_view not_call_data = "{} must be hex text: \"0x\" and two hex digits per byte";
constexpr std::string_view data_differs = "data and input differ; a transaction has one call data";
constexpr std::string_view coins_lost =
    "This would send {} ORV to a new account with no code, where nobody could ever move them.";
}  // namespace text

// The lists a site's transaction may name that the wallet's transaction leaves out, and their
// words in the review.
struct ListField {
    std::string_view field;
    std::string_view words;
};
// Read by both parse_send_request, which records these fields, and differs_from_request, which
// finds their words by field; a LeftOut whose field is not listed here is skipped in the review.
constexpr ListField kLeftOutLists[] = {
    {"accessList", "the access list"},
    {"authorizationList", "the authorization list"},
    {"blobVersionedHashes", "the blobs"},
};

// The gas a plain payment takes; no estimate is asked for one.
constexpr std::uint64_t kPaymentGas = 21000;

// Each "{}" takes the next value in order. Once the values run out, any further "{}" stays as
// written, and extra values are ignored. fill("nonce {} (the site asked {})", {"5", "7"}) gives
// "nonce 5 (the site asked 7)".
std::string fill(std::string_view tpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] == '{' && i + 1 < tpl.size() && tpl[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += tpl[i];
        }
    }
    return out;
}

// Shorthands for the two error kinds returned below; input copies its view into a string.
CoreError input(std::string_view t) { return CoreError::input(std::string(t)); }
CoreError refused(std::string t) { return CoreError::refused(std::move(t)); }

// Null both for a value that is no object and for a missing key. The pointer refers into `object`
// and is valid only while it lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Also null when the member is there but is not a string, so callers cannot tell a wrong type from
// a missing one; parse_send_request therefore ignores a "from" that is not text.
const std::string* string_member(const json::Value& object, std::string_view key) {
    const json::Value* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The call data, named "data" or "input": each absent (or null) or hex text, and the same bytes
// when both are there. Any other shape is refused rather than read as another transaction (a
// dropped call would be reviewed as a plain payment).
Result<Bytes> read_call_data(const json::Value& tx) {
    // Stays empty until a key is present; "data" is read first, then "input".
    std::optional<Bytes> found;
    for (std::string_view key : {std::string_view("data"), std::string_view("input")}) {
        const json::Value* v = member(tx, key);
        if (v == nullptr || v->is_null()) continue;
        if (!v->is_string()) return fail(input(fill(text::not_call_data, {key})));
        auto bytes = hex_decode(v->get_ref<const std::string&>());
        if (!bytes) return fail(std::move(bytes.error()));
        // Both keys may be present only when they decode to the same bytes.
        if (found && *found != *bytes) return fail(input(text::data_differs));
        found = std::move(*bytes);
    }
    // With neither key, the call data is empty, which the rest of the file treats as a plain
    // payment.
    return std::move(found).value_or(Bytes{});
}

// Accepts "0x" or "0X"; the text "0x" alone also passes, leaving the digits to be judged later.
bool starts_with_hex_prefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// An EIP-1474 quantity of the transaction: absent or null is not named; otherwise it must be "0x"
// and hex digits (leading zeros accepted). Any other form, a decimal text or a JSON number among
// them, is refused rather than read as something the site did not mean.
Result<std::optional<U256>> hex_quantity(const json::Value& tx, std::string_view key) {
    const json::Value* v = member(tx, key);
    if (v == nullptr || v->is_null()) return std::optional<U256>();
    if (!v->is_string() || !starts_with_hex_prefix(v->get_ref<const std::string&>()))
        return fail(CoreError::input(fill(text::not_a_quantity, {key})));
    // Leading zeros are stripped down to one digit, so "0x0005" reaches from_quantity as "0x5" and
    // "0x000" as "0x0"; "0x" with no digits is passed on unchanged for from_quantity to judge.
    std::string_view digits = std::string_view(v->get_ref<const std::string&>()).substr(2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    auto q = from_quantity(std::string("0x") + std::string(digits));
    if (!q) return fail(std::move(q.error()));
    return std::optional<U256>(*q);
}

// The chain the site names: a JSON whole number from 0, or a "0x" quantity; null is none.
Result<std::optional<U256>> named_chain_id(const json::Value& tx) {
    const json::Value* v = member(tx, "chainId");
    if (v == nullptr || v->is_null()) return std::optional<U256>();
    // A negative or fractional JSON number is not unsigned and falls through to the refusal, as
    // does a decimal text such as "1".
    if (v->is_number_unsigned()) return std::optional<U256>(from_u64(v->get<std::uint64_t>()));
    if (v->is_string() && starts_with_hex_prefix(v->get_ref<const std::string&>())) return hex_quantity(tx, "chainId");
    return fail(CoreError::input(std::string(text::not_a_chain_id)));
}

// The transaction type the site names, only ever compared with the wallet's own: a text read as
// a hex quantity (its errors pass through) or a whole JSON number; any other type counts as not
// named.
Result<std::optional<U256>> named_quantity(const json::Value& tx, std::string_view key) {
    // Unlike hex_quantity, a string goes to from_quantity as written, with no leading zeros
    // stripped. A null, negative, fractional or structured value returns none rather than failing.
    const json::Value* v = member(tx, key);
    if (v == nullptr) return std::optional<U256>();
    if (v->is_string()) {
        auto q = from_quantity(v->get_ref<const std::string&>());
        if (!q) return fail(std::move(q.error()));
        return std::optional<U256>(*q);
    }
    if (v->is_number_unsigned()) return std::optional<U256>(from_u64(v->get<std::uint64_t>()));
    return std::optional<U256>();
}

// Text that the user can read as it is: valid UTF-8 without control characters other than tab
// and line breaks (U+0000 to U+001F, U+007F to U+009F).
bool reads_as_text(const Bytes& message) {
    const std::string_view s(reinterpret_cast<const char*>(message.data()), message.size());
    if (!is_valid_utf8(s)) return false;
    // A byte check is enough after UTF-8 validation: C0 controls and DEL are single bytes, and
    // U+0080 to U+009F are exactly C2 followed by 80 to 9F. So "hi\n" reads as text, and the bytes
    // C2 85 do not.
    for (std::size_t i = 0; i < message.size(); ++i) {
        const std::uint8_t b = message[i];
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return false;
        if (b == 0x7f) return false;
        // U+0080 to U+009F: the two bytes C2 80 to C2 9F in valid UTF-8.
        if (b == 0xc2 && i + 1 < message.size() && message[i + 1] <= 0x9f) return false;
    }
    return true;
}

// Returns the message bytes: an empty text is refused. A hex-prefixed text that decodes becomes
// those bytes, and one that decodes to nothing is refused. Any other text is its own bytes, so
// "0xzz" is the four characters 0, x, z, z.
Result<Bytes> message_bytes(const std::string& text) {
    if (text.empty()) return fail(refused(std::string(text::empty_message)));
    if (starts_with_hex_prefix(text)) {
        if (auto decoded = hex_decode(text)) {
            if (decoded->empty()) return fail(refused(std::string(text::empty_message)));
            return std::move(*decoded);
        }
        // Not hex after all: the characters themselves are the message.
    }
    return Bytes(text.begin(), text.end());
}

// Messages that a signature could be replayed as: a typed transaction, an RLP list, or an
// EIP-712 digest preimage.
Status check_message_shape(const Bytes& m) {
    // Indexes m[0] without a check, so m must not be empty; message_bytes guarantees that. A first
    // byte of 1 or 2 matches a typed transaction, a list prefix from 0xc0 with at least three
    // bytes matches RLP, and 66 bytes starting 19 01 match the 2 + 32 + 32 bytes hashed for
    // EIP-712.
    if (m[0] == 1 || m[0] == 2 || (m.size() >= 3 && m[0] >= 0xc0))
        return fail(refused(std::string(text::shaped_like_tx)));
    if (m.size() == 66 && m[0] == 0x19 && m[1] == 0x01) return fail(refused(std::string(text::shaped_like_typed)));
    return {};
}

// Yields an empty string for a missing or non-string element; message_bytes then refuses it as an
// empty message.
std::string string_element(const json::Value& params, std::size_t i) {
    if (!params.is_array() || params.size() <= i || !params[i].is_string()) return {};
    return params[i].get<std::string>();
}

}  // namespace

Result<SendRequest> parse_send_request(const json::Value& params, const Address& wallet) {
    if (!params.is_array() || params.empty()) return fail(input(text::send_needs_object));
    const json::Value& tx = params[0];
    if (!tx.is_object()) return fail(input(text::send_needs_object));
    SendRequest out;
    // A "from" that is not text is skipped by string_member; one that is text must parse as an
    // address and must equal the wallet.
    if (const std::string* from = string_member(tx, "from")) {
        auto named = parse_address(*from);
        if (!named) return fail(std::move(named.error()));
        if (*named != wallet)
            return fail(refused(fill(text::other_sender, {short_address(*named), short_address(wallet)})));
    }
    // A recipient that is there must read as one: anything else would send the coins elsewhere, or
    // into a contract creation that keeps them.
    if (const json::Value* to = member(tx, "to"); to != nullptr && !to->is_null()) {
        // An empty text is refused here so that it cannot pass as the null that marks a contract
        // creation.
        if (!to->is_string() || to->get_ref<const std::string&>().empty()) return fail(input(text::not_a_recipient));
        auto recipient = parse_address(to->get_ref<const std::string&>());
        if (!recipient) return fail(std::move(recipient.error()));
        out.to = *recipient;
    }
    auto value = hex_quantity(tx, "value");
    if (!value) return fail(std::move(value.error()));
    // An absent value is zero.
    out.value = value->value_or(U256{});
    auto data = read_call_data(tx);
    if (!data) return fail(std::move(data.error()));
    out.data = std::move(*data);
    auto gas = hex_quantity(tx, "gas");
    if (!gas) return fail(std::move(gas.error()));
    if (*gas) {
        // to_u64 fails for a gas past 64 bits, such as "0x10000000000000000"; out.gas then stays
        // empty, and prepare_dapp_envelope picks the gas itself.
        out.gas = to_u64(**gas);
        if (!out.gas) out.gas_beyond = **gas;  // as if the site had named none, and said so in the review
    }
    auto chain = named_chain_id(tx);
    if (!chain) return fail(std::move(chain.error()));
    out.chain_id = *chain;
    // Member pointers let each of these optional U256 fields be read through hex_quantity in the
    // same way, with the first failure returned.
    const std::pair<std::string_view, std::optional<U256> SendRequest::*> named[] = {
        {"nonce", &SendRequest::nonce},
        {"gasPrice", &SendRequest::gas_price},
        {"maxFeePerGas", &SendRequest::max_fee},
        {"maxPriorityFeePerGas", &SendRequest::max_priority_fee},
    };
    for (const auto& [key, field] : named) {
        auto q = hex_quantity(tx, key);
        if (!q) return fail(std::move(q.error()));
        out.*field = *q;
    }
    auto type = named_quantity(tx, "type");
    if (!type) return fail(std::move(type.error()));
    out.type = *type;
    // Any such list that is there and not empty is named in the review as left out; one that is
    // not a list counts as one entry.
    for (const ListField& list : kLeftOutLists) {
        const json::Value* v = member(tx, list.field);
        if (v == nullptr || v->is_null() || (v->is_array() && v->empty())) continue;
        out.left_out.push_back(LeftOut{std::string(list.field), v->is_array() ? v->size() : 1});
    }
    return out;
}

// Reports only a named sender or address that parses and differs from the wallet. Malformed
// params, an address that does not parse and other methods all give none, leaving those errors to
// the full parsers.
std::optional<CoreError> other_account(std::string_view method, const json::Value& params, const Address& wallet) {
    if (!params.is_array() || params.empty()) return std::nullopt;
    if (method == "eth_sendTransaction") {
        const std::string* from = string_member(params[0], "from");
        if (from == nullptr) return std::nullopt;
        auto named = parse_address(*from);
        if (!named || *named == wallet) return std::nullopt;
        return refused(fill(text::other_sender, {short_address(*named), short_address(wallet)}));
    }
    if (method == "eth_signTypedData_v4" && params[0].is_string()) {
        auto named = parse_address(params[0].get_ref<const std::string&>());
        if (!named || *named == wallet) return std::nullopt;
        return refused(std::string(text::typed_other_address));
    }
    return std::nullopt;
}

Status check_request_chain(const SendRequest& request, std::uint64_t chain_id) {
    // None named passes. A named id past 64 bits gets none from to_u64, which never equals
    // chain_id, so it is refused.
    if (!request.chain_id || to_u64(*request.chain_id) == chain_id) return {};
    return fail(CoreError::input(fill(text::send_other_chain, {to_decimal(*request.chain_id), std::to_string(chain_id)})));
}

std::optional<CoreError> coins_lost(const SendRequest& request) {
    // Refused only for a contract creation (no recipient) with no init code and a non-zero value;
    // a creation carrying code, or sending nothing, passes.
    if (request.to || !request.data.empty() || is_zero(request.value)) return std::nullopt;
    return CoreError::refused(fill(text::coins_lost, {format_amount_exact(request.value)}));
}

// The wallet's transaction has no gas price, so a site's gasPrice is compared with
// max_fee_per_gas. The parts are joined with "; " after one prefix: a site nonce of 7 against a
// built nonce of 5 reads "Differs from what the site asked: nonce 5 (the site asked 7)".
std::optional<std::string> differs_from_request(const SendRequest& request, const Eip1559Tx& tx) {
    std::vector<std::string> parts;
    if (request.nonce && *request.nonce != from_u64(tx.nonce))
        parts.push_back(fill(text::differs_nonce, {std::to_string(tx.nonce), to_decimal(*request.nonce)}));
    const bool fees_differ = (request.gas_price && *request.gas_price != tx.max_fee_per_gas) ||
                             (request.max_fee && *request.max_fee != tx.max_fee_per_gas) ||
                             (request.max_priority_fee && *request.max_priority_fee != tx.max_priority_fee_per_gas);
    if (fees_differ) {
        std::vector<std::string> asked;
        if (request.gas_price) asked.push_back("a gas price of " + to_decimal(*request.gas_price) + " wei");
        if (request.max_fee) asked.push_back("up to " + to_decimal(*request.max_fee) + " wei per gas");
        if (request.max_priority_fee) asked.push_back("a tip of " + to_decimal(*request.max_priority_fee) + " wei");
        std::string site;
        // The site's fee fields are joined with " and " in the order gas price, maximum fee, tip.
        for (std::size_t i = 0; i < asked.size(); ++i) site += (i == 0 ? "" : " and ") + asked[i];
        parts.push_back(fill(text::differs_fees,
                             {to_decimal(tx.max_fee_per_gas), to_decimal(tx.max_priority_fee_per_gas), site}));
    }
    if (request.gas_beyond)
        parts.push_back(fill(text::differs_gas, {std::to_string(tx.gas_limit), to_decimal(*request.gas_beyond)}));
    // Type 2 is the EIP-1559 form the wallet builds; any other type the site names is reported.
    if (request.type && *request.type != from_u64(2)) parts.push_back(fill(text::differs_type, {to_decimal(*request.type)}));
    for (const LeftOut& left : request.left_out) {
        const auto list = std::find_if(std::begin(kLeftOutLists), std::end(kLeftOutLists),
                                       [&](const ListField& l) { return l.field == left.field; });
        if (list == std::end(kLeftOutLists)) continue;
        const std::string count =
            left.entries == 1 ? std::string(text::one_entry) : fill(text::entries, {std::to_string(left.entries)});
        parts.push_back(fill(text::differs_left_out, {list->words, count}));
    }
    if (parts.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? "" : "; ") + parts[i];
    return fill(text::differs, {joined});
}

Result<MessageRequest> parse_message_request(const json::Value& params) {
    const std::string first = string_element(params, 0), second = string_element(params, 1);
    // The address may come first or second; it is never compared with the wallet.
    const bool address_first = parse_address(first).has_value() && !parse_address(second).has_value();
    auto message = message_bytes(address_first ? second : first);
    if (!message) return fail(std::move(message.error()));
    if (auto shape = check_message_shape(*message); !shape) return fail(std::move(shape.error()));
    MessageRequest out;
    // text is set only for printable messages; bytes and message are always set.
    if (reads_as_text(*message)) out.text = std::string(message->begin(), message->end());
    out.bytes = message->size();
    out.message = std::move(*message);
    return out;
}

Result<TypedDataRequest> parse_typed_data_request(const json::Value& params, const Address& wallet,
                                                  std::uint64_t chain_id) {
    // Unlike a plain message, the address here is required, must parse, and must be the wallet.
    if (!params.is_array() || params.empty() || !params[0].is_string()) return fail(input(text::typed_needs_address));
    auto named = parse_address(params[0].get_ref<const std::string&>());
    if (!named) return fail(std::move(named.error()));
    if (*named != wallet) return fail(refused(std::string(text::typed_other_address)));
    if (params.size() < 2) return fail(input(text::typed_needs_data));

    // A copy, so that typed data sent as JSON text can be replaced by what it parses to.
    json::Value typed = params[1];
    if (typed.is_string()) {
        auto parsed = json::parse(typed.get_ref<const std::string&>());
        if (!parsed) return fail(CoreError::input(fill(text::typed_not_json, {format_json_error(parsed.error())})));
        typed = std::move(*parsed);
    }
    if (auto checked = parse_typed_data(typed); !checked) return fail(std::move(checked.error()));
    const std::optional<std::uint64_t> domain_chain = domain_chain_id(typed);
    // Typed data that names no signed chain passes this check.
    if (domain_chain && *domain_chain != chain_id)
        return fail(refused(fill(text::typed_other_chain, {std::to_string(*domain_chain), std::to_string(chain_id)})));
    // Every value must encode before the user is asked; the digest itself is the signer's.
    if (auto digest = typed_data_digest(typed); !digest) return fail(std::move(digest.error()));
    auto lines = typed_data_review(typed);
    if (!lines) return fail(std::move(lines.error()));
    return TypedDataRequest{std::move(*lines), domain_chain, typed_data_addresses(typed)};
}

std::vector<NamedAddress> send_addresses(const SendRequest& request, std::optional<bool> has_code) {
    if (!request.to) return {};
    // When the caller does not know whether the recipient has code, non-empty call data counts as
    // a contract.
    const bool contract = has_code.value_or(!request.data.empty());
    std::vector<NamedAddress> out{{contract ? "Contract" : "Recipient", *request.to}};
    // Each party a decoded token transfer, approval or operator approval names is listed after the
    // recipient.
    const DecodedCall decoded = classify_call(request.to, request.data);
    if (const auto* t = std::get_if<call::Transfer>(&decoded)) out.push_back({"Token recipient", t->to});
    if (const auto* a = std::get_if<call::Approve>(&decoded)) out.push_back({"Spender", a->spender});
    if (const auto* o = std::get_if<call::ApprovalForAll>(&decoded)) out.push_back({"Operator", o->operator_});
    return out;
}

std::vector<NamedAddress> typed_data_addresses(const json::Value& typed) {
    std::vector<NamedAddress> out;
    auto address_at = [](const json::Value* object, std::string_view key) -> std::optional<Address> {
        const std::string* text = object ? string_member(*object, key) : nullptr;
        return text ? address_or_none(*text) : std::nullopt;
    };
    // The verifying contract is listed only when it is text that parses as an address.
    if (auto contract = address_at(member(typed, "domain"), "verifyingContract"))
        out.push_back({"Verifying contract", *contract});
    // Only a spender the primary type declares as an address: what is signed is what is shown.
    const std::string* primary = string_member(typed, "primaryType");
    const json::Value* types = member(typed, "types");
    const json::Value* fields = primary && types ? member(*types, *primary) : nullptr;
    if (!fields || !fields->is_array()) return out;
    for (const json::Value& f : *fields) {
        const std::string* name = string_member(f, "name");
        const std::string* type = string_member(f, "type");
        if (!name || !type || *name != "spender" || *type != "address") continue;
        if (auto spender = address_at(member(typed, "message"), "spender")) out.push_back({"Spender", *spender});
    }
    return out;
}

// Returns none when the domain has no chainId, or when an EIP712Domain type is declared without
// one. Without such a type, chainId is still read.
std::optional<std::uint64_t> domain_chain_id(const json::Value& typed) {
    const json::Value* domain = member(typed, "domain");
    const json::Value* id = domain ? member(*domain, "chainId") : nullptr;
    if (!id) return std::nullopt;
    // A domain type that does not declare chainId leaves it out of the signature: it names no chain.
    const json::Value* types = member(typed, "types");
    if (const json::Value* declared = types ? member(*types, "EIP712Domain") : nullptr) {
        const bool signed_chain = declared->is_array() && std::any_of(declared->begin(), declared->end(), [](const json::Value& f) {
            const json::Value* n = member(f, "name");
            return n && n->is_string() && n->get_ref<const std::string&>() == "chainId";
        });
        if (!signed_chain) return std::nullopt;
    }
    // Accepts a non-negative JSON integer, or a hex or decimal text after trimming, so " 0x89 "
    // gives 137. Any other form, or a number past 64 bits, gives none.
    if (id->is_number_unsigned()) return id->get<std::uint64_t>();
    if (id->is_number_integer()) {
        const auto n = id->get<std::int64_t>();
        return n >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
    }
    if (!id->is_string()) return std::nullopt;
    const std::string_view t = trim(id->get_ref<const std::string&>());
    auto number = starts_with_hex_prefix(t) ? from_quantity(t) : parse_decimal(t);
    if (!number) return std::nullopt;
    return to_u64(*number);
}

std::optional<Address> address_or_none(std::string_view t) {
    auto a = parse_address(t);
    if (!a) return std::nullopt;
    return *a;
}

// Opens a client for the node URL and defers to the overload below.
Result<UnsignedEnvelope> prepare_dapp_envelope(const std::string& node_url, const ChainPreset& chain,
                                               const Address& wallet, const SendRequest& request) {
    rpc::RpcClient client = rpc::new_rpc_client(node_url);
    return prepare_dapp_envelope(client, chain, wallet, request);
}

Result<UnsignedEnvelope> prepare_dapp_envelope(rpc::RpcClient& client, const ChainPreset& chain,
                                               const Address& wallet, const SendRequest& request) {
    // The nonce and fees always come from the node; the site's nonce and fees are never used, and
    // differs_from_request reports any that differ.
    auto nonce = rpc::get_transaction_count(client, wallet);
    if (!nonce) return fail(std::move(nonce.error()));
    auto fees = rpc::quote_fees(client);
    if (!fees) return fail(std::move(fees.error()));

    // With no site gas, a payment (a recipient and no call data) takes 21000 with no request to
    // the node; a creation or a call is estimated and given a margin.
    std::uint64_t gas_limit = kPaymentGas;
    if (request.gas) {
        gas_limit = *request.gas;  // the site's own limit, unchanged
    } else if (!request.to || !request.data.empty()) {
        auto estimate = rpc::estimate_gas(client, call_object(wallet, request.to, request.value, request.data));
        if (!estimate) return fail(std::move(estimate.error()));
        gas_limit = gas_with_margin(*estimate);
    }
    Eip1559Tx tx{chain.chain_id, *nonce,    fees->max_priority_fee, fees->max_fee,
                 gas_limit,      request.to, request.value,         request.data};
    return build_unsigned_envelope(chain.name, wallet, Transaction{std::move(tx)});
}

}  // namespace orv::engine
