// The preview of a transaction's effects before it is signed: the node traces the call, and the
// trace's frames and token logs become the plain lines that the quote shows under its
// simulation (what ORV and tokens leave or reach the wallet, which token permissions change,
// which contracts are touched, or that the call would fail).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/u256.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

struct NativeMove {
    U256 amount;  // base units of ORV
    Address from;
    Address to;

    bool operator==(const NativeMove&) const = default;
};

enum class TokenMoveKind {
    units,  // ERC-20: a number of the token's smallest units
    item,   // ERC-721: the amount is the item id
    items,  // ERC-1155: a number of items
};

struct TokenMove {
    TokenMoveKind kind = TokenMoveKind::units;
    Address token;  // the contract that emitted the log
    Address from;
    Address to;
    U256 amount;

    bool operator==(const TokenMove&) const = default;
};

struct ApprovalChange {
    Address token;
    Address owner;
    Address spender;  // the operator, for ApprovalForAll
    std::optional<U256> amount;
    bool all = false;        // permission over every item
    bool unlimited = false;  // the amount is 2^256 - 1

    bool operator==(const ApprovalChange&) const = default;
};

// What a walk collects, each list in the order found.
struct Effects {
    std::vector<NativeMove> native_moves;
    std::vector<TokenMove> token_moves;
    std::vector<ApprovalChange> approvals;
    std::vector<Address> contracts;  // each once, in the order first seen
};

struct Preview {
    Effects effects;
    std::vector<std::string> lines;      // in display order
    std::optional<std::string> failure;  // the top frame's error, with the revert reason
    // A creation that succeeds leaving no code at its new address, and coins there: how many.
    std::optional<U256> left_without_code{};
};

// Frames deeper than this below the top are not read, so a hostile trace cannot exhaust the stack.
inline constexpr std::uint64_t kMaxFrameDepth = 64;

// The call tracer's top frame (with "calls" and "logs") to the preview for `wallet`. Whatever
// does not read is left out; it never fails.
Preview expected_effects(const json::Value& trace, const Address& wallet);
// Collects one frame, its logs and, recursively, its sub-calls.
void walk_call_frame(const json::Value& frame, const Address& wallet, Effects& effects, std::uint64_t depth);
// Collects what one log means for the wallet: token moves and permission changes.
void read_token_log(const json::Value& log, const Address& wallet, Effects& effects);
// The coins a creation leaves at its new address when the trace shows that address holding no code
// once it has run (its top frame a CREATE or CREATE2 that succeeds with no output): what it was
// given and what reached it, less what it sent on, in the frames that did not fail. None for any
// other trace, and when nothing is left there.
std::optional<U256> left_without_code(const json::Value& trace);
// A 32-byte topic's last 20 bytes; none for any other length or text that is not hex.
std::optional<Address> topic_address(std::string_view text);
// The number a topic of at most 32 bytes spells; none otherwise.
std::optional<U256> topic_number(std::string_view text);

// ---- the simulation a quote shows ----

// The call the node is asked to estimate, try and trace: "data", "from", "to" (null for a
// contract creation), "value", in that order; no fee keys, and a "gas" only when `gas` names the
// limit the call is tried with (a transaction whose gas limit is already set).
json::Value call_object(const Address& from, const std::optional<Address>& to, const U256& value,
                        std::span<const std::uint8_t> data, std::optional<std::uint64_t> gas = std::nullopt);

struct Simulation {
    std::vector<std::string> lines;
    bool ok = false;      // expected to succeed
    std::string text;     // one-line verdict
    bool traced = false;  // the lines come from the node's trace
    std::optional<U256> left_without_code{};  // the trace's (see `left_without_code`); not in its JSON

    bool operator==(const Simulation&) const = default;
};

// {"lines", "ok", "text", "traced"}
json::Value simulation_json(const Simulation& simulation);

// Tries `call` against the node: the plain call first, then the trace, whose preview is made for
// `sender`. `estimate_error` is the display text of a gas estimate the node refused; then
// nothing is tried. A failure of either node call becomes the verdict, never an error.
Simulation simulate_call(rpc::RpcClient& client, const json::Value& call, const Address& sender,
                         const std::optional<std::string>& estimate_error = std::nullopt);
// The same verdict from the two answers read at once (the trace is then asked even when the call
// fails, and not looked at).
Simulation simulation_from(const Result<Bytes>& tried, const Result<json::Value>& trace, const Address& sender,
                           const std::optional<std::string>& estimate_error = std::nullopt);

}  // namespace orv::engine
