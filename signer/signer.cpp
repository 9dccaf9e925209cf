#include "signer/signer.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "signer/ops.hpp"

namespace orv::signer {

CoreError missing_member(std::string_view name) { return CoreError::input("missing field " + std::string(name)); }
CoreError no_vault_path() { return CoreError::input("no vault path: send open first"); }
CoreError no_wallet() { return CoreError::vault("no wallet on this machine"); }
CoreError locked() { return CoreError::refused("the wallet is locked"); }
CoreError no_pending_words() { return CoreError::input("no words to confirm"); }
CoreError bad_check() { return CoreError::input("bad check"); }
CoreError no_typed_data() { return CoreError::input("missing typed"); }
CoreError unknown_op(std::string_view name) { return CoreError::input("unknown op " + std::string(name)); }

Result<std::string_view> required_str_field(const json::Value& request, std::string_view name) {
    if (request.is_object()) {
        auto it = request.find(name);
        if (it != request.end() && it->is_string()) return std::string_view(it->get_ref<const std::string&>());
    }
    return fail(missing_member(name));
}

namespace {

using Op = Result<json::Value> (*)(SignerState&, const json::Value&);

struct OpEntry {
    std::string_view name;
    Op run;
};

constexpr OpEntry kOps[] = {
    {"open", op_open},
    {"status", op_status},
    {"lock", op_lock},
    {"unlock", op_unlock},
    {"verify_password", op_verify_password},
    {"reveal", op_reveal},
    {"reveal_unlocked", op_reveal_unlocked},
    {"remove", op_remove},
    {"create", op_create},
    {"import_phrase", op_import_phrase},
    {"import_key", op_import_key},
    {"confirm_words", op_confirm_words},
    {"set_backed_up", op_set_backed_up},
    {"sign_tx", op_sign_tx},
    {"sign_envelope", op_sign_envelope},
    {"verify_envelope", op_verify_envelope},
    {"sign_message", op_sign_message},
    {"sign_typed", op_sign_typed},
    {"recover", op_recover},
};

json::Value failure(json::Value id, const CoreError& e) {
    json::Value a = json::Value::object();
    a["error"] = format_error(e);
    a["id"] = std::move(id);
    a["ok"] = false;
    return a;
}

SecretString answer_text(json::Value& answer) {
    SecretString text;
    json::write_compact_secret(answer, text);
    json::wipe_value(answer);
    return text;
}

// Writes all of it, or reports failure.
bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<json::Value> dispatch_op(SignerState& state, std::string_view op, const json::Value& request) {
    for (const OpEntry& e : kOps)
        if (e.name == op) return e.run(state, request);
    return fail(unknown_op(op));
}

std::optional<Answer> handle_line(SignerState& state, std::string_view line) {
    if (trim(line).empty()) return std::nullopt;
    auto parsed = json::parse(line);
    if (!parsed) {
        json::Value a = failure(nullptr, CoreError::input("bad request: " + format_json_error(parsed.error())));
        return Answer{answer_text(a), true};
    }
    json::Value& request = *parsed;
    json::Value id = nullptr;
    std::string op;
    if (request.is_object()) {
        if (auto it = request.find("id"); it != request.end()) id = *it;
        if (auto it = request.find("op"); it != request.end() && it->is_string()) op = it->get<std::string>();
    }
    auto result = dispatch_op(state, op, request);
    json::wipe_value(request);
    json::Value a;
    if (result) {
        a = json::Value::object();
        a["id"] = std::move(id);
        a["ok"] = true;
        a["result"] = std::move(*result);
    } else {
        a = failure(std::move(id), result.error());
    }
    return Answer{answer_text(a), false};
}

int signer_main(int in_fd, int out_fd) {
    // A closed reader must end the loop through a failed write, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    SignerState state;
    SecretBytes buffer;  // bytes read but not yet handled
    buffer.reserve(1 << 16);
    bool input_ended = false;
    for (;;) {
        // Find a whole line, reading more while there is none.
        std::size_t nl = 0;
        for (;;) {
            while (nl < buffer.size() && buffer[nl] != '\n') ++nl;
            if (nl < buffer.size() || input_ended) break;
            std::uint8_t chunk[4096];
            ssize_t n = ::read(in_fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                input_ended = true;
                if (n < 0) buffer.clear();  // a failed read ends the loop
            } else {
                buffer.insert(buffer.end(), chunk, chunk + n);
            }
            wipe(chunk, sizeof chunk);
        }
        if (buffer.empty()) break;
        std::size_t take = nl < buffer.size() ? nl + 1 : buffer.size();
        std::string_view line(reinterpret_cast<const char*>(buffer.data()), take);
        if (!is_valid_utf8(line)) break;
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        std::optional<Answer> answer = handle_line(state, line);
        const std::size_t old_size = buffer.size();
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(take));
        wipe(buffer.data() + buffer.size(), old_size - buffer.size());  // the stale tail
        if (answer) {
            answer->text.push_back('\n');
            const bool ok = write_all(out_fd, answer->text.view());
            // A bad request's answer that cannot be written is let go; the next failure ends the run.
            if (!ok && !answer->bad_request) break;
        }
    }
    return 0;
}

}  // namespace orv::signer
