// A test's start of a program, asked once more when wine's CreateProcessW answers
// ERROR_INTERNAL_ERROR (1359): under wine on a busy machine a start now and then fails so, and the
// same start goes through when asked again. Only that answer is asked again, and only once; any
// other failure, and a second one, is the test's to report.
#pragma once

#include <string>
#include <utility>

#include "core/error.hpp"

namespace orv::testing {

// Whether a start failed with wine's ERROR_INTERNAL_ERROR, as the Win32 layer words it.
inline bool internal_start_error(const CoreError& e) { return format_error(e).ends_with("(os error 1359)"); }

// `start()` returns a Result; a start it failed with ERROR_INTERNAL_ERROR never ran the program,
// so asking again runs it at most once.
template <class Start>
auto started_again_once(Start&& start) {
    auto started = start();
    if (!started && internal_start_error(started.error())) started = start();
    return started;
}

}  // namespace orv::testing
