#include "platform/process.hpp"

#include <system_error>
#include <thread>

#include "platform/win32/spawn.hpp"

namespace orv::platform {

namespace {

// Reads the pipe to its end.
void drain(HANDLE pipe, std::string& into) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    if (argv.empty()) return fail(CoreError::from_io(IoError{EINVAL, {}}));
    auto in = make_pipe();
    if (!in) return fail(in.error());
    auto out = make_pipe();
    if (!out) return fail(out.error());
    auto err = make_pipe();
    if (!err) return fail(err.error());
    auto started = start_program(Launch{argv, options.env, options.cwd, in->read.get(), out->write.get(), err->write.get()});
    in->read.reset();
    out->write.reset();
    err->write.reset();
    if (!started) return fail(started.error());

    // The input goes in and the error output comes out on threads of their own, so that a child
    // that writes much before it reads cannot block us, nor we it.
    ProcessOutput result;
    UniqueHandle input = std::move(in->write);
    UniqueHandle error_pipe = std::move(err->read);
    try {
        std::thread writer([&] {
            std::string_view rest = options.input;
            while (!rest.empty()) {
                DWORD n = 0;
                const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
                if (!WriteFile(input.get(), rest.data(), chunk, &n, nullptr)) break;
                rest.remove_prefix(n);
            }
            input.reset();
        });
        std::thread reader([&] { drain(error_pipe.get(), result.err); });
        drain(out->read.get(), result.out);
        writer.join();
        reader.join();
    } catch (const std::system_error& e) {
        TerminateProcess(started->process.get(), 1);
        return fail(CoreError::os_error(e.code().value()));
    }
    WaitForSingleObject(started->process.get(), INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(started->process.get(), &code)) result.exit_code = static_cast<int>(code);
    return result;
}

Status start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(CoreError::from_io(IoError{EINVAL, {}}));
    UniqueHandle in = null_device(GENERIC_READ);
    UniqueHandle err = shared_standard_error();
    auto started = start_program(Launch{argv, std::nullopt, std::nullopt, in.get(), err.get(), err.get()});
    if (!started) return fail(started.error());
    return {};
}

}  // namespace orv::platform
