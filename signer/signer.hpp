// The signer's request loop and its dispatcher: one JSON request per line on standard input,
// one compact JSON answer per line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "signer/state.hpp"

namespace orv::signer {

// Runs the loop on the given descriptors until input ends, a read or write fails, or a line is
// not UTF-8. Nothing is written but answer lines. Returns the exit status, always 0.
int signer_main(int in_fd = 0, int out_fd = 1);

// Keeps what the process will hold out of crash dumps and swap: no core file or crash report, and
// secret buffers locked in memory. What the system refuses is said once on standard error; the
// signer works on.
void guard_secrets();

struct Answer {
    SecretString text;         // without its line feed
    bool bad_request = false;  // the line was not one JSON value
};

// Handles one request line (without its line feed): the answer, or nothing for a blank line.
std::optional<Answer> handle_line(SignerState& state, std::string_view line);

Result<json::Value> dispatch_op(SignerState& state, std::string_view op, const json::Value& request);

// The request member `name` when it is a JSON string; otherwise "missing field {name}".
Result<std::string_view> required_str_field(const json::Value& request, std::string_view name);

// The signer's fixed errors.
CoreError missing_member(std::string_view name);
CoreError no_vault_path();
CoreError no_wallet();
CoreError locked();
CoreError no_pending_words();
CoreError bad_check();
CoreError no_typed_data();
CoreError unknown_op(std::string_view name);

}  // namespace orv::signer
