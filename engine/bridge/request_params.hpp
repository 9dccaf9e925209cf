// Reading what a website asks for: the params of eth_sendTransaction, personal_sign and
// eth_signTypedData_v4 in whatever shape the site chose, turned into what the user is asked and
// what the signer later gets, or refused with a sentence for the site. Filling a website's
// transaction from the node is here too, over explicit inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/transaction.hpp"
#include "core/chain/u256.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

// A list a site's transaction named that the wallet's transaction does not carry (its form has an
// empty access list and nothing else), by its JSON name, with how many entries the site gave.
struct LeftOut {
    std::string field;
    std::size_t entries = 0;

    bool operator==(const LeftOut&) const = default;
};

// A website's transaction as read. The node supplies nonce and fees whatever the site named; what
// the site named is kept only so that the review can say where the wallet differs, and the chain
// id so that a request for another chain is refused.
struct SendRequest {
    std::optional<Address> to;  // none: a contract creation
    U256 value;                 // 0 when not given
    Bytes data;                 // empty when not given
    std::optional<std::uint64_t> gas;  // the gas limit the site named
    std::optional<U256> chain_id{};    // as the site named them, each none when not given
    std::optional<U256> nonce{};
    std::optional<U256> gas_price{};
    std::optional<U256> max_fee{};
    std::optional<U256> max_priority_fee{};
    std::optional<U256> type{};
    std::optional<U256> gas_beyond{};  // a gas named beyond 64 bits, which no transaction carries: as if none
    std::vector<LeftOut> left_out{};    // in the order of `left_out_lists`

    bool operator==(const SendRequest&) const = default;
};

// An address a request involves and what it is to the request ("Contract", "Spender"): the page
// shows it in full beside the review lines, whose sentences shorten it.
struct NamedAddress {
    std::string role;
    Address address;

    bool operator==(const NamedAddress&) const = default;
};

// The addresses a website's transaction involves: the contract it calls or the recipient it pays,
// then the token recipient, spender or operator its call names. None for a contract creation.
// `has_code` says whether the node holds code at the recipient; without it, call data is taken
// to mean a contract.
std::vector<NamedAddress> send_addresses(const SendRequest& request, std::optional<bool> has_code = std::nullopt);

// What personal_sign asks: the bytes the signer signs, and what the user is shown of them (the
// fields of the sign_message request the user decides on).
struct MessageRequest {
    Bytes message;
    std::optional<std::string> text;  // the message when it reads as text
    std::uint64_t bytes = 0;          // the message's length

    bool operator==(const MessageRequest&) const = default;
};

// What eth_signTypedData_v4 asks: the review lines and the chain the domain names (the fields of
// the sign_typed_data request the user decides on).
struct TypedDataRequest {
    std::vector<std::string> lines;
    std::optional<std::uint64_t> chain_id;
    // The domain's verifying contract and the message's spender, when they are addresses.
    std::vector<NamedAddress> addresses{};

    bool operator==(const TypedDataRequest&) const = default;
};

// eth_sendTransaction's params: only the first element is read, and it must be an object; a
// sender other than the wallet is refused (see `other_account`). The call data is "data" or
// "input", each absent, null or hex text, the same bytes when both are given.
Result<SendRequest> parse_send_request(const json::Value& params, const Address& wallet);
// The refusal when a request names an account other than the wallet (eth_sendTransaction's
// "from", eth_signTypedData_v4's address): the site is not authorized for it. None when the
// request names the wallet, names none, or names something that is not an address.
std::optional<CoreError> other_account(std::string_view method, const json::Value& params, const Address& wallet);
// Refuses a request whose chain id is not `chain_id`, naming both.
Status check_request_chain(const SendRequest& request, std::uint64_t chain_id);
// A creation with no code that carries coins: they would go to an account nobody can ever move
// them from. Its refusal, in the words the site and the page get; none for any other request.
std::optional<CoreError> coins_lost(const SendRequest& request);
// The one review line saying where the wallet's transaction differs from what the site named (its
// nonce, fees, gas, type, and the lists it leaves out); none when nothing differs.
std::optional<std::string> differs_from_request(const SendRequest& request, const Eip1559Tx& tx);
// personal_sign's params: message then address, or address then message.
Result<MessageRequest> parse_message_request(const json::Value& params);
// eth_signTypedData_v4's params: the wallet's address, then the typed data as JSON or as its text.
// `chain_id` is the chain the engine follows.
Result<TypedDataRequest> parse_typed_data_request(const json::Value& params, const Address& wallet,
                                                  std::uint64_t chain_id);
// The verifying contract the typed data's domain names and the spender its message names (a field
// of type address called "spender"), each when it is an address.
std::vector<NamedAddress> typed_data_addresses(const json::Value& typed);
// The chain id named in the typed data's domain, as a number or a decimal or hex text.
std::optional<std::uint64_t> domain_chain_id(const json::Value& typed);
// The address in a text, or none whatever was wrong with it.
std::optional<Address> address_or_none(std::string_view text);

// Fills a website's transaction from the node at `node_url` (nonce, fees, gas) into an EIP-1559
// envelope for `chain` (its chain id and name). The caller holds the engine-state lock for the
// node calls and releases it once this returns, before the user is asked.
Result<UnsignedEnvelope> prepare_dapp_envelope(const std::string& node_url, const ChainPreset& chain,
                                               const Address& wallet, const SendRequest& request);
// The same through a client the caller keeps, so that it can read the node's own error after a
// failure.
Result<UnsignedEnvelope> prepare_dapp_envelope(rpc::RpcClient& client, const ChainPreset& chain,
                                               const Address& wallet, const SendRequest& request);

}  // namespace orv::engine
