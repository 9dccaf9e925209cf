// orvane-wallet-engine: the wallet's local service.
#include <cstdio>
#include <cstdlib>

#include "engine/startup.hpp"
#include "engine/text_fill.hpp"
#include "engine/update/update_status.hpp"
#include "platform/system.hpp"

int main(int argc, char** argv) {
    using namespace orv::engine;
    const Args args = orv::platform::command_line_utf8(argc, argv);
    // Every line goes out byte for byte, the version line too (no CR added on Windows).
    orv::platform::use_raw_standard_streams();
    if (has_arg(args, "--version")) {
        std::fputs(fill(startup_text::version_line, {engine_version}).c_str(), stdout);
        return 0;
    }
    orv::platform::keep_freed_memory_for_reuse();
    const StartupFailure failure = run_engine(read_options(args));
    std::fputs(fill(startup_text::report, {failure.message, failure.details}).c_str(), stderr);
    std::_Exit(101);
}
