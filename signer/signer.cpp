#include "signer/signer.hpp"

#include <new>
#include <optional>

#include "core/secret.hpp"
#include "core/text.hpp"
#include "platform/crash_dumps.hpp"
#include "platform/system.hpp"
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

// The longest request line: far above any real request (the engine takes bodies of at most
// 1 MiB), and small enough that reading and parsing it cannot exhaust the signer's memory.
constexpr std::size_t kMaxLine = std::size_t{4} << 20;

CoreError too_long_line() {
    return CoreError::input("bad request: the request line is longer than " + std::to_string(kMaxLine) + " bytes");
}

constexpr std::string_view kOutOfMemoryAnswer =
    "{\"error\":\"the request needs more memory than the signer can have\",\"id\":null,\"ok\":false}\n";

// Reads standard input a line at a time into wiped storage, never holding more than one bounded
// line and one read's worth beyond it. That room is taken once at the start, so reading never
// allocates (nor fails to) later.
class LineReader {
public:
    enum class Next { Line, TooLong, End };

    explicit LineReader(int fd) : fd_(fd) { buffer_.reserve(kMaxLine + kChunk); }

    // Finds the next line: Line (see line()), TooLong (already dropped up to and with its line
    // feed), or End (input ended, or a read failed).
    Next next() {
        for (;;) {
            while (scanned_ < buffer_.size() && buffer_[scanned_] != '\n') ++scanned_;
            if (scanned_ > kMaxLine) {
                skip_rest_of_line();
                return Next::TooLong;
            }
            if (scanned_ < buffer_.size() || (ended_ && !buffer_.empty())) {
                take_ = scanned_ < buffer_.size() ? scanned_ + 1 : buffer_.size();
                return Next::Line;
            }
            if (ended_) return Next::End;
            read_more();
        }
    }

    // The line found by next(), with its line feed when it has one.
    std::string_view line() const { return {reinterpret_cast<const char*>(buffer_.data()), take_}; }

    // Forgets the line found by next(), wiping what it leaves behind.
    void drop_line() { drop(take_); }

private:
    static constexpr std::size_t kChunk = 4096;

    // Called only while the buffer holds at most kMaxLine bytes.
    void read_more() {
        std::uint8_t chunk[kChunk];
        const auto n = platform::read_some(fd_, chunk);
        if (!n || *n == 0) {
            ended_ = true;
            if (!n) drop(buffer_.size());  // a failed read ends the loop
        } else {
            buffer_.insert(buffer_.end(), chunk, chunk + *n);
        }
        wipe(chunk, sizeof chunk);
    }

    // Drops bytes up to and with the next line feed, reading on as long as there is none.
    void skip_rest_of_line() {
        for (;;) {
            while (scanned_ < buffer_.size() && buffer_[scanned_] != '\n') ++scanned_;
            if (scanned_ < buffer_.size()) {
                drop(scanned_ + 1);
                return;
            }
            drop(buffer_.size());
            if (ended_) return;
            read_more();
        }
    }

    void drop(std::size_t n) {
        const std::size_t old_size = buffer_.size();
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        wipe(buffer_.data() + buffer_.size(), old_size - buffer_.size());  // the stale tail
        scanned_ = 0;
        take_ = 0;
    }

    int fd_;
    SecretBytes buffer_;       // bytes read but not yet handled
    std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
    std::size_t take_ = 0;     // the length of the line found, line feed included
    bool ended_ = false;
};

// Writes all of it, or reports failure.
bool write_all(int fd, std::string_view s) { return platform::write_all(fd, s).has_value(); }

constexpr std::string_view kLockRefused =
    "orvane-signer: the system refused to lock memory (the limit on locked memory, ulimit -l, is too low): "
    "secrets may be written to swap\n";

void say_lock_refused() { platform::write_all(2, kLockRefused); }

}  // namespace

void guard_secrets() {
    if (auto kept = platform::keep_out_of_crash_dumps(); !kept) {
        const std::string line = "orvane-signer: could not keep out of crash dumps: " + format_error(kept.error()) + "\n";
        platform::write_all(2, line);
    }
    lock_secret_buffers(say_lock_refused);
}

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
    // A closed reader must end the loop through a failed write, not kill the process; the
    // protocol's bytes pass as they are.
    platform::use_raw_standard_streams();
    SignerState state;
    LineReader reader(in_fd);
    for (;;) {
        const LineReader::Next next = reader.next();
        if (next == LineReader::Next::End) break;
        if (next == LineReader::Next::TooLong) {
            // Its answer, like any bad request's, may fail to be written; the next failure ends the run.
            json::Value a = failure(nullptr, too_long_line());
            SecretString text = answer_text(a);
            text.push_back('\n');
            write_all(out_fd, text.view());
            continue;
        }
        std::string_view line = reader.line();
        if (!is_valid_utf8(line)) break;
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        bool written = true;
        try {
            std::optional<Answer> answer = handle_line(state, line);
            reader.drop_line();
            if (answer) {
                answer->text.push_back('\n');
                // A bad request's answer that cannot be written is let go; the next failure ends the run.
                written = write_all(out_fd, answer->text.view()) || answer->bad_request;
            }
        } catch (const std::bad_alloc&) {
            // A request that needs more memory than there is fails alone; the signer goes on. The
            // answer is written without allocating anything.
            reader.drop_line();
            written = write_all(out_fd, kOutOfMemoryAnswer);
        }
        if (!written) break;
    }
    return 0;
}

}  // namespace orv::signer
