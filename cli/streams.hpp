// The tool's streams: results on standard output, commentary on standard error, the three JSON
// forms of results, and standard input read whole.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"

namespace orv::cli {

// Writes the text whole to standard output; a closed or failing stream is an Io error, so that a
// result nobody received never ends as a success.
Status print_out(std::string_view text);
// One line of commentary on standard error: two spaces, the text, a line feed.
Status print_note(std::string_view text);

// A document written from its record: already pretty, members in declared order.
Status print_record(std::string_view pretty);
// A result map: compact on one line, keys ascending.
Status print_result(const json::Value& result);
// A report map: pretty, keys ascending at every level.
Status print_report(const json::Value& report);

// Standard input holds an envelope, a transaction, a phrase or a key. An envelope is signed in one
// request line of the signer, which takes at most 4 MiB, so nothing the tool could use is longer.
inline constexpr std::size_t max_stdin_bytes = std::size_t{4} << 20;

// Standard input to its end, unchanged, as UTF-8, at most `max_stdin_bytes`: a longer input is
// refused as soon as it shows, without reading on. It may hold a phrase or a key, so it lives in
// wiped storage.
Result<SecretString> read_stdin();

// Secret files (passwords, vaults, secret keys) are bounded as the signer bounds its vault.
inline constexpr std::size_t max_secret_file_bytes = std::size_t{1} << 20;
// Receipt lists grow with a pool's work; they get more room.
inline constexpr std::size_t max_receipts_file_bytes = std::size_t{16} << 20;

// A regular file's whole content as UTF-8 (passwords, vaults), at most `max_bytes` (a larger one is
// named in the refusal); when it cannot be read, the option that named it, the path and the
// system's words ("--vault wallet.json: No such file or directory"). A FIFO, a device or a larger
// file is refused without waiting or reading on.
Result<SecretString> read_text_file(std::string_view option, std::string_view path,
                                    std::size_t max_bytes = max_secret_file_bytes);

}  // namespace orv::cli
