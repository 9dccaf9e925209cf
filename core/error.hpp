// The one error type of the library and of the programs built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orv {

enum class ErrorKind : std::uint8_t { Input, Key, Vault, Rpc, Refused, Io, Json };

// An operating-system I/O error. With an errno code it displays as the system's message and
// " (os error N)"; without one it displays its message (a kind's description or an inner error).
struct IoError {
    int code = 0;
    std::string message;
};

// A JSON reading error: the reader's message and, when read from text, where (line 0 = nowhere).
struct JsonError {
    std::string message;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct CoreError {
    ErrorKind kind = ErrorKind::Input;
    std::string text;  // Input, Key, Vault, Rpc, Refused
    IoError io;        // Io
    JsonError json;    // Json

    static CoreError input(std::string t) { return {ErrorKind::Input, std::move(t), {}, {}}; }
    static CoreError key(std::string t) { return {ErrorKind::Key, std::move(t), {}, {}}; }
    static CoreError vault(std::string t) { return {ErrorKind::Vault, std::move(t), {}, {}}; }
    static CoreError rpc(std::string t) { return {ErrorKind::Rpc, std::move(t), {}, {}}; }
    static CoreError refused(std::string t) { return {ErrorKind::Refused, std::move(t), {}, {}}; }
    static CoreError from_io(IoError e) { return {ErrorKind::Io, {}, std::move(e), {}}; }
    static CoreError from_json(JsonError e) { return {ErrorKind::Json, {}, {}, std::move(e)}; }
    // The current errno as an Io error.
    static CoreError last_os_error();
    static CoreError os_error(int code);
};

// Every fallible operation answers one of these.
template <class T>
using Result = std::expected<T, CoreError>;
using Status = std::expected<void, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }

std::string format_io_error(const IoError& e);
// The system's own words for an Io error that carries a code (strerror's, without the code);
// format_error's text for every other error.
std::string os_error_words(const CoreError& e);
std::string format_json_error(const JsonError& e);
// The display text users read: "node: " before Rpc texts, "refused: " before Refused texts.
std::string format_error(const CoreError& e);
// The diagnostic text, e.g. Key("bad recovery id").
std::string debug_error(const CoreError& e);
// A text in double quotes with special characters escaped, as diagnostics show it.
std::string debug_quote(std::string_view s);

}  // namespace orv
