/*
 * Turns CoreError values into text: the display text users read, with a prefix for node and
 * refusal errors, and a diagnostic form that names the kind and quotes its fields. Io errors with
 * an errno code take the system's message from strerror_s or strerror_r and end in " (os error
 * N)", which os_error_words cuts off again. JSON errors add their line and column when they have
 * one.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orv {

// Reads errno at the moment of the call, so it must come before anything else that may set errno.
CoreError CoreError::last_os_error() { return os_error(errno); }

CoreError CoreError::os_error(int code) { return from_io(IoError{code, {}}); }

std::string format_io_error(const IoError& e) {
    // A code of 0 marks an error without an errno, which shows its own message instead.
    if (e.code != 0) {
        char buf[256];
#ifdef _WIN32
        strerror_s(buf, sizeof buf, e.code);
        const char* msg = buf;
#else
        // The GNU strerror_r returns the message, which may or may not be in buf.
        const char* msg = strerror_r(e.code, buf, sizeof buf);
#endif
        return std::string(msg) + " (os error " + std::to_string(e.code) + ")";
    }
    return e.message;
}

std::string os_error_words(const CoreError& e) {
    if (e.kind != ErrorKind::Io || e.io.code == 0) return format_error(e);
    const std::string text = format_io_error(e.io);
    // rfind takes the last such suffix, so the code is cut even if the system's message held that
    // text; e.g. "No such file or directory (os error 2)" becomes "No such file or directory".
    const auto code = text.rfind(" (os error ");
    return code == std::string::npos ? text : text.substr(0, code);
}

std::string format_json_error(const JsonError& e) {
    if (e.line == 0) return e.message;
    return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

std::string format_error(const CoreError& e) {
    switch (e.kind) {
        case ErrorKind::Rpc: return "node: " + e.text;
        case ErrorKind::Refused: return "refused: " + e.text;
        case ErrorKind::Io: return format_io_error(e.io);
        case ErrorKind::Json: return format_json_error(e.json);
        // Input, Key and Vault show their text unchanged.
        default: return e.text;
    }
}

std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string debug_error(const CoreError& e) {
    // Indexed by the enum's value, so the order must match ErrorKind's declaration.
    static constexpr const char* names[] = {"Input", "Key", "Vault", "Rpc", "Refused", "Io", "Json"};
    std::string out = names[static_cast<int>(e.kind)];
    out += "(";
    switch (e.kind) {
        case ErrorKind::Io:
            // The quoted message already ends in the " (os error N)" suffix.
            if (e.io.code != 0) {
                out += "Os { code: " + std::to_string(e.io.code) + ", message: " +
                       debug_quote(format_io_error(e.io)) + " }";
            } else {
                out += "Custom { message: " + debug_quote(e.io.message) + " }";
            }
            break;
        case ErrorKind::Json:
            out += "Error(" + debug_quote(e.json.message) + ", line: " + std::to_string(e.json.line) +
                   ", column: " + std::to_string(e.json.column) + ")";
            break;
        default: out += debug_quote(e.text);
    }
    return out + ")";
}

}  // namespace orv
