#include "window_host/page_ops.hpp"

#include "window_host/hello.hpp"
#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_messages.hpp"
#include "window_host/sealed_file.hpp"
#include "window_host/wipe.hpp"

namespace orv::host {

namespace {

std::string failed(std::string_view code, std::string_view message) { return op_result_json(false, code, message); }
std::string succeeded() { return op_result_json(true, "", ""); }

// The engine's own words when its answer has them, else ours.
std::string engine_text(const EngineResponse& answer, const char* fallback) {
    auto error = json_string_field(answer.body, "error");
    return error.empty() ? std::string(fallback) : error;
}

bool sealed_file_present(HostCore& host) {
    return host.os().path_kind(host.config().sealed_file_path) == platform::PathKind::file;
}

// The engine's nonces are 32 lower-case hex digits; nothing else is put into a request's path.
bool is_nonce(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// {"key":"value"} in one allocation, its escaped middle wiped: the value may be the password.
std::string one_field_body(std::string_view key, std::string_view value) {
    std::string escaped = json_escape(value);
    std::string body;
    body.reserve(key.size() + escaped.size() + 8);
    body += "{\"";
    body += key;
    body += "\":\"";
    body += escaped;
    body += "\"}";
    wipe_text(escaped);
    return body;
}

}  // namespace

// "absent" is there only where the system has no verification at all.
std::string op_status(HostCore& host) {
    const auto a = check_hello_availability(host.os());
    return std::string("{\"ok\":true,\"available\":") + (a.available ? "true" : "false") + ",\"kind\":\"" +
           texts::verifier_kind + "\",\"message\":\"" + json_escape(a.message) +
           "\",\"enrolled\":" + (sealed_file_present(host) ? "true" : "false") + (a.absent ? ",\"absent\":true" : "") +
           "}";
}

std::string op_enrol(HostCore& host, std::string token) {
    const auto& config = host.config();
    if (config.sealed_file_path.empty()) return failed("unavailable", texts::no_sealed_path);
    if (auto a = check_hello_availability(host.os()); !a.available) return failed("unavailable", a.message);
    if (auto refused = verify_user(host.os(), config.enrol_prompt); !refused.empty()) return refused;

    // Only the password the engine hands over is ever sealed: anything else would make a file
    // that cannot unlock this wallet, or one that holds a text built into the program.
    if (token.empty()) return failed("engine", texts::take_failed);
    auto taken = host.engine_post("api/biometric/enrol/take", one_field_body("token", token));
    if (!taken.ok) return failed("engine", engine_text(taken, texts::take_failed));
    std::string secret = json_string_field(taken.body, "secret");
    wipe_text(taken.body);
    if (secret.empty()) return failed("engine", texts::take_failed);

    std::string box;
    const bool sealed = seal_secret(host, secret, box);
    wipe_text(secret);
    if (!sealed) return failed("seal", texts::seal_failed);

    SealedFile file;
    file.product = config.product_title;
    file.created = host.os().tick_ms() / 1000;
    file.box = std::move(box);
    if (!write_sealed_file(host, sealed_file_text(file))) return failed("file", texts::file_failed);
    if (!host.engine_post("api/biometric/enrolled", std::string("{\"kind\":\"") + texts::verifier_kind + "\"}").ok)
        return failed("engine", texts::enrolled_failed);
    return succeeded();
}

std::string op_unlock(HostCore& host) {
    std::string content;
    if (!sealed_file_present(host) || !read_whole_file(host, content)) return failed("not_enrolled", texts::not_enrolled);
    if (auto refused = verify_user(host.os(), texts::unlock_prompt); !refused.empty()) return refused;

    std::string password;
    if (!unseal_secret(host, json_string_field(content, "box"), password)) {
        wipe_text(password);
        return failed("invalidated", texts::unlock_invalidated);
    }
    std::string body = one_field_body("password", password);
    wipe_text(password);
    auto answer = host.engine_post("api/unlock", body);
    wipe_text(body);
    if (!answer.ok) return failed("engine", engine_text(answer, texts::unlock_failed));
    return succeeded();
}

std::string op_confirm(HostCore& host, const std::string& nonce) {
    if (nonce.empty()) return failed("bad_nonce", texts::no_challenge);
    if (!is_nonce(nonce)) return failed("bad_nonce", texts::bad_challenge);
    auto challenge = host.engine_get("api/biometric/challenge?nonce=" + nonce);
    if (!challenge.ok) return failed("engine", engine_text(challenge, texts::challenge_failed));
    if (auto refused = verify_user(host.os(), json_string_field(challenge.body, "reason")); !refused.empty())
        return refused;

    // A sealed file that no longer opens is said now, not at the next unlock.
    if (sealed_file_present(host)) {
        std::string content, opened;
        const bool readable = read_whole_file(host, content) && unseal_secret(host, json_string_field(content, "box"), opened);
        wipe_text(opened);
        if (!readable) return failed("invalidated", texts::confirm_invalidated);
    }
    auto confirmed = host.engine_post("api/biometric/confirm", one_field_body("nonce", nonce));
    if (!confirmed.ok) return failed("engine", engine_text(confirmed, texts::confirm_failed));
    return succeeded();
}

// The page names the file; only a plain name is offered, never a path of its choosing.
std::string plain_file_name(const std::string& name) {
    bool plain = !name.empty() && name.size() <= 100 && name[0] != '.';
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
            plain = false;
    return plain ? name : std::string(texts::save_default_name);
}

// The page says "saved" only on a success, which comes only once the whole file is written.
std::string op_save(HostCore& host, const std::string& name, const std::string& content) {
    if (content.empty()) return failed("bad_file", texts::save_nothing);
    auto path = host.os().choose_save_file(plain_file_name(name));
    if (!path || path->empty()) return failed("cancelled", texts::save_cancelled);
    if (!host.os().write_whole_file(*path, content)) return failed("file", texts::save_failed);
    return op_result_json(true, "", *path);
}

}  // namespace orv::host
