// What a call does, read from its recipient and call data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/chain/u256.hpp"

namespace orv {

using Selector = std::array<std::uint8_t, 4>;

// The variants of DecodedCall. The 64-bit time fields of the contracts are kept as whole argument
// words, so that a word that does not fit 64 bits is still shown in full.
namespace call {

// A recipient and no data: a plain payment.
struct Plain {
    bool operator==(const Plain&) const = default;
};
// Exactly 32 bytes of data.
struct Memo {
    Bytes32 memo{};
    bool operator==(const Memo&) const = default;
};
struct Transfer {
    Address to;
    U256 amount;
    bool operator==(const Transfer&) const = default;
};
struct Approve {
    Address spender;
    U256 amount;
    bool unlimited = false;  // every bit of the amount set
    bool operator==(const Approve&) const = default;
};
struct ApprovalForAll {
    Address operator_;  // `operator` is a keyword
    bool approved = false;
    bool operator==(const ApprovalForAll&) const = default;
};
struct PayInvoice {
    Bytes32 id{};
    bool operator==(const PayInvoice&) const = default;
};
struct PayRequest {
    Address payee;
    Address token;
    Address payer;
    U256 amount;
    U256 expiry;
    bool operator==(const PayRequest&) const = default;
};
struct CreateInvoice {
    Address token;
    Address payer;
    U256 amount;
    U256 expiry;
    bool operator==(const CreateInvoice&) const = default;
};
struct Authorise {
    Address payee;
    Address token;
    U256 amount;
    U256 operator_fee;
    U256 period;
    U256 start;
    U256 end;
    U256 cap;
    bool operator==(const Authorise&) const = default;
};
struct OpenEscrow {
    Address payee;
    Address arbiter;
    Address token;
    U256 amount;
    U256 deadline;
    bool payee_claims = false;
    bool operator==(const OpenEscrow&) const = default;
};
// Any other recognised payment-contract call, by its function name.
struct PaymentCall {
    std::string name;
    bool operator==(const PaymentCall&) const = default;
};
// No recipient: a contract creation.
struct Deploy {
    std::uint64_t code_len = 0;
    bool operator==(const Deploy&) const = default;
};
struct Unknown {
    Selector selector{};
    std::uint64_t len = 0;
    bool operator==(const Unknown&) const = default;
};

}  // namespace call

using DecodedCall = std::variant<call::Plain, call::Memo, call::Transfer, call::Approve, call::ApprovalForAll,
                                 call::PayInvoice, call::PayRequest, call::CreateInvoice, call::Authorise,
                                 call::OpenEscrow, call::PaymentCall, call::Deploy, call::Unknown>;

// The first 4 bytes of the Keccak-256 digest of a function signature.
Selector selector_of(std::string_view signature);

// Never fails: whatever is not recognised is Unknown.
DecodedCall classify_call(const std::optional<Address>& recipient, std::span<const std::uint8_t> data);

}  // namespace orv
