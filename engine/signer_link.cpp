/*
 * Runs the signer as a child process and exchanges one JSON line each way per request.
 * start_signer launches the child with a narrowed environment and wraps it in a SignerLink, whose
 * Core holds the child, the next request id, a hung flag and the answer limit under one mutex.
 * signer_call holds that mutex for the whole exchange: it stamps the request with a fresh id,
 * sends it, and lets read_answer skip answers to earlier ids until its own arrives.
 * read_signer_status and fold_signer_status split a status refresh so that readings can be folded
 * into EngineState in request-id order; refresh_signer_status runs both in turn.
 */
#include "engine/signer_link.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/paths.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "platform/child.hpp"
#include "platform/system.hpp"

namespace orv::engine {

// Everything a call shares sits behind one pointer; std::mutex cannot be moved, so keeping it in
// Core is what lets SignerLink itself be moved.
struct SignerLink::Core {
    std::mutex mutex;
    std::optional<platform::LineChild> child;
    // Every signer_call advances this, including calls that then fail, so the ids sent only ever
    // grow.
    std::uint64_t next_id = 1;
    bool dead = false;  // a call waited past the limit: the child is taken for hung
    std::chrono::milliseconds answer_limit = signer_answer_limit;
};

SignerLink::SignerLink() = default;
SignerLink::SignerLink(SignerLink&& other) noexcept
    : core_(std::move(other.core_)), pid_(std::exchange(other.pid_, std::nullopt)) {}

SignerLink& SignerLink::operator=(SignerLink&& other) noexcept {
    core_ = std::move(other.core_);
    pid_ = std::exchange(other.pid_, std::nullopt);
    return *this;
}

// A moved-from link has no Core and does nothing here; otherwise taking the lock first makes the
// kill wait for any call still in flight.
SignerLink::~SignerLink() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    if (core_->child) core_->child->kill();
}

// Without a Core this gives 1, the same first id a freshly started link would use.
std::uint64_t SignerLink::next_id() const {
    if (!core_) return 1;
    std::lock_guard lock(core_->mutex);
    return core_->next_id;
}

// read_answer reads the limit once, when it starts waiting, so a change applies only to later
// calls; a link without a Core keeps nothing.
void SignerLink::set_answer_limit(std::chrono::milliseconds limit) {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->answer_limit = limit;
}

namespace {

// The variable's value when it is set and valid UTF-8 (on Windows read as UTF-16).
std::optional<std::string> unicode_env(const char* name) { return platform::environment_utf8(name); }

// Reads answer lines until the one for `id`; stale answers are dropped.
Result<json::Value> read_answer(SignerLink::Core& core, std::uint64_t id) {
    // One deadline covers the whole call, so stale lines read on the way do not extend it: with a
    // 300 ms limit and a stale line after 100 ms, 200 ms remain for the real answer.
    const auto deadline = std::chrono::steady_clock::now() + core.answer_limit;
    for (;;) {
        auto line = core.child->read_line(deadline);
        if (!line) {
            // Only a timeout marks the link dead, which makes signer_call refuse every later call
            // at once; any other read error fails this call alone.
            if (line.error().kind == ErrorKind::Io && line.error().io.code == ETIMEDOUT) {
                core.dead = true;
                return fail(CoreError::refused(std::string(signer_text::no_answer)));
            }
            return fail(std::move(line.error()));
        }
        // A read that succeeds but yields no line means the child's output has ended.
        if (!*line) return fail(CoreError::refused(std::string(signer_text::stopped)));
        // The answer is copied into a SecretString and the read buffer is wiped, so no plain copy
        // of the answer remains in that buffer.
        SecretString text(**line);  // answers carry keys and phrases
        wipe_string(**line);
        if (!is_valid_utf8(text.view())) return fail(CoreError::from_io(IoError{0, std::string(signer_text::not_utf8)}));
        auto answer = json::parse(text.view());
        if (!answer) return fail(CoreError::from_json(std::move(answer.error())));
        const json::Value* answer_id = answer->is_object() && answer->contains("id") ? &(*answer)["id"] : nullptr;
        // A smaller id is a leftover answer to an earlier request: waiting for 5, an answer with
        // id 4 is logged, wiped and skipped.
        if (answer_id != nullptr && answer_id->is_number_unsigned() && answer_id->get<std::uint64_t>() < id) {
            const std::string line_text =
                fill(signer_text::stale_line, {std::to_string(answer_id->get<std::uint64_t>()), std::to_string(id)});
            std::fputs(line_text.c_str(), stderr);
            json::wipe_value(*answer);
            continue;
        }
        // A larger id, a missing id, an id that is not an unsigned number, or an answer that is
        // not an object fails the call; the link stays usable.
        if (answer_id == nullptr || !answer_id->is_number_unsigned() || answer_id->get<std::uint64_t>() != id) {
            json::wipe_value(*answer);
            return fail(CoreError::refused(std::string(signer_text::wrong_answer)));
        }
        return std::move(*answer);
    }
}

}  // namespace

Result<SignerLink> start_signer(const std::filesystem::path& program, bool light_kdf) {
    std::map<std::string, std::string> env;
    if (auto path = unicode_env("PATH")) env["PATH"] = *path;
    if (light_kdf) env["ORVANE_SIGNER_LIGHT_KDF"] = "1";
    // The child gets only its own path as argument; the reason for a failed start names that path.
    auto child = platform::LineChild::start({path_to_utf8(program)}, env);
    if (!child) {
        const CoreError& e = child.error();
        std::string reason = e.kind == ErrorKind::Io ? format_io_error(e.io) : format_error(e);
        return fail(CoreError::from_io(
            IoError{0, fill(signer_text::starting, {path_to_utf8(program), reason})}));
    }
    SignerLink link;
    link.core_ = std::make_unique<SignerLink::Core>();
    link.core_->child.emplace(std::move(*child));
    // The pid is copied outside Core, so pid() needs no lock and never waits for a call.
    link.pid_ = link.core_->child->pid();
    return link;
}

Result<json::Value> signer_call(SignerLink& link, std::string_view op, json::Value params, std::uint64_t* sent_id) {
    if (!link.core_ || !link.core_->child) return fail(CoreError::refused(std::string(signer_text::stopped)));
    SignerLink::Core& core = *link.core_;
    std::lock_guard lock(core.mutex);
    // The id is taken before the dead check, so even a refused call uses one up and reports it
    // through sent_id.
    const std::uint64_t id = core.next_id++;
    if (sent_id != nullptr) *sent_id = id;
    if (core.dead) return fail(CoreError::refused(std::string(signer_text::no_answer)));
    // Params that are not an object are replaced by an empty one; the id and op set next overwrite
    // whatever the caller put under those keys.
    if (!params.is_object()) params = json::Value::object();
    params["id"] = id;
    params["op"] = std::string(op);
    SecretString request;  // requests carry passwords
    json::write_compact_secret(params, request);
    json::wipe_value(params);
    if (auto sent = core.child->send_line(request.view()); !sent) return fail(std::move(sent.error()));
    auto answer = read_answer(core, id);
    if (!answer) return answer;
    json::Value& a = *answer;
    const auto ok = a.find("ok");
    // Only a boolean true counts as success; the string "true" falls through to the error path.
    if (ok != a.end() && ok->is_boolean() && ok->get<bool>()) {
        const auto result = a.find("result");
        json::Value out = result != a.end() ? std::move(*result) : json::Value(nullptr);
        json::wipe_value(a);
        return out;
    }
    const auto error = a.find("error");
    // An error that is a string is passed on as it is, an empty string included; any other value
    // gives the generic text.
    std::string text = error != a.end() && error->is_string() ? error->get<std::string>() : std::string(signer_text::error);
    json::wipe_value(a);
    return fail(CoreError::refused(std::move(text)));
}

Status refresh_signer_status(EngineState& state) {
    auto reading = read_signer_status(state.signer);
    if (!reading) return fail(std::move(reading.error()));
    fold_signer_status(state, std::move(*reading));
    return {};
}

Result<SignerStatusReading> read_signer_status(SignerLink& link) {
    SignerStatusReading reading;
    auto status = signer_call(link, "status", json::Value::object(), &reading.id);
    if (!status) return fail(std::move(status.error()));
    reading.status = std::move(*status);
    return reading;
}

namespace {

// Gives null for a status that is not an object or lacks the key.
const json::Value* status_member(const json::Value& status, std::string_view key) {
    if (!status.is_object()) return nullptr;
    const auto it = status.find(key);
    return it == status.end() ? nullptr : &*it;
}

bool status_unlocked(const json::Value& status) {
    const json::Value* u = status_member(status, "unlocked");
    return u != nullptr && u->is_boolean() && u->get<bool>();
}

}  // namespace

// Equal ids are folded again, so repeating a reading replaces the cache with the same answer.
void fold_signer_status(EngineState& state, SignerStatusReading reading) {
    // Two requests may fold their status in either order; the later question has the truer answer.
    if (reading.id < state.signer_status_id) return;
    const json::Value* before = status_member(state.cached_signer_status, "address");
    const json::Value* after = status_member(reading.status, "address");
    // An address appearing, disappearing or changing counts as another wallet; the same address
    // going from unlocked to anything else only moves the epoch.
    const bool other_wallet = (before == nullptr) != (after == nullptr) || (before != nullptr && *before != *after);
    if (other_wallet) wallet_changed(state);
    else if (status_unlocked(state.cached_signer_status) && !status_unlocked(reading.status)) ++state.wallet_epoch;
    state.signer_status_id = reading.id;
    state.cached_signer_status = std::move(reading.status);
}

}  // namespace orv::engine
