#include "platform/child.hpp"

#include <algorithm>
#include <cerrno>

#include "core/secret.hpp"
#include "platform/win32/spawn.hpp"

namespace orv::platform {

struct LineChild::Reading {
    OVERLAPPED overlapped{};
    UniqueHandle event;
    char buffer[4096];
    bool pending = false;
};

Result<LineChild> LineChild::start(const std::vector<std::string>& argv,
                                   const std::optional<std::map<std::string, std::string>>& env) {
    auto input = make_pipe();
    if (!input) return fail(input.error());
    auto output = make_overlapped_read_pipe();
    if (!output) return fail(output.error());
    UniqueHandle err = shared_standard_error();
    auto started = start_program(Launch{argv, env, std::nullopt, input->read.get(), output->write.get(), err.get()});
    if (!started) return fail(started.error());
    LineChild child;
    child.reading_ = std::make_unique<Reading>();
    child.reading_->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!child.reading_->event) {
        TerminateProcess(started->process.get(), 1);
        return fail(last_win32_error());
    }
    child.pid_ = static_cast<pid_t>(started->pid);
    child.process_ = started->process.release();
    child.in_ = input->write.release();
    child.out_ = output->read.release();
    return child;
}

LineChild::LineChild(LineChild&& o) noexcept
    : pid_(o.pid_), process_(o.process_), in_(o.in_), out_(o.out_), reading_(std::move(o.reading_)),
      pending_(std::move(o.pending_)) {
    o.pid_ = -1;
    o.process_ = o.in_ = o.out_ = nullptr;
}

LineChild& LineChild::operator=(LineChild&& o) noexcept {
    if (this != &o) {
        finish();
        pid_ = o.pid_;
        process_ = o.process_;
        in_ = o.in_;
        out_ = o.out_;
        reading_ = std::move(o.reading_);
        pending_ = std::move(o.pending_);
        o.pid_ = -1;
        o.process_ = o.in_ = o.out_ = nullptr;
    }
    return *this;
}

LineChild::~LineChild() { finish(); }

void LineChild::close_all() {
    if (in_ != nullptr) CloseHandle(in_);
    if (out_ != nullptr) {
        // A read still under way writes into our buffer: it is cancelled and waited for first.
        if (reading_ && reading_->pending) {
            CancelIoEx(out_, &reading_->overlapped);
            DWORD n = 0;
            GetOverlappedResult(out_, &reading_->overlapped, &n, TRUE);
            reading_->pending = false;
        }
        CloseHandle(out_);
    }
    in_ = out_ = nullptr;
    if (reading_) wipe(reading_->buffer, sizeof reading_->buffer);
    wipe_string(pending_);
}

Status LineChild::send_line(std::string_view line) {
    if (in_ == nullptr) return fail(CoreError::os_error(EBADF));
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        if (!WriteFile(in_, rest.data(), chunk, &n, nullptr)) {
            CoreError e = last_win32_error();
            wipe_string(text);
            return fail(std::move(e));
        }
        rest.remove_prefix(n);
    }
    wipe_string(text);  // requests carry passwords
    return {};
}

Result<std::optional<std::string>> LineChild::read_line() {
    return read_line(std::chrono::steady_clock::time_point::max());
}

Result<std::optional<std::string>> LineChild::read_line(std::chrono::steady_clock::time_point deadline) {
    using std::chrono::steady_clock;
    if (out_ == nullptr) return std::optional<std::string>{};
    Reading& r = *reading_;
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            const std::size_t old_size = pending_.size();
            pending_.erase(0, nl + 1);
            // Answers carry secrets: the bytes the erase left behind are overwritten.
            wipe(pending_.data() + pending_.size(), old_size - pending_.size());
            return std::optional<std::string>{std::move(line)};
        }
        if (!r.pending) {
            ResetEvent(r.event.get());
            r.overlapped = OVERLAPPED{};
            r.overlapped.hEvent = r.event.get();
            if (!ReadFile(out_, r.buffer, sizeof r.buffer, nullptr, &r.overlapped)) {
                const DWORD e = GetLastError();
                if (e == ERROR_BROKEN_PIPE) return std::optional<std::string>{};
                if (e != ERROR_IO_PENDING) return fail(win32_error(e));
            }
            r.pending = true;
        }
        DWORD wait = INFINITE;
        if (deadline != steady_clock::time_point::max()) {
            const auto now = steady_clock::now();
            if (now >= deadline) return fail(CoreError::os_error(ETIMEDOUT));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            wait = static_cast<DWORD>(std::min<long long>(left, 60'000));
        }
        const DWORD woke = WaitForSingleObject(r.event.get(), wait);
        if (woke == WAIT_TIMEOUT) continue;  // time to look at the clock again
        if (woke != WAIT_OBJECT_0) return fail(last_win32_error());
        DWORD n = 0;
        const BOOL done = GetOverlappedResult(out_, &r.overlapped, &n, FALSE);
        r.pending = false;
        if (!done) {
            const DWORD e = GetLastError();
            if (e == ERROR_BROKEN_PIPE) return std::optional<std::string>{};
            return fail(win32_error(e));
        }
        if (n == 0) continue;
        pending_.append(r.buffer, n);
        wipe(r.buffer, sizeof r.buffer);
    }
}

void LineChild::kill() {
    if (process_ != nullptr) TerminateProcess(process_, 1);
    finish();
}

int LineChild::finish() {
    close_all();
    if (process_ == nullptr) return -1;
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    const BOOL known = GetExitCodeProcess(process_, &code);
    CloseHandle(process_);
    process_ = nullptr;
    pid_ = -1;
    return known ? static_cast<int>(code) : -1;
}

}  // namespace orv::platform
