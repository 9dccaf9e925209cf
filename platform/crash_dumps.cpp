#include "platform/crash_dumps.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace orv::platform {

Status keep_out_of_crash_dumps() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail(CoreError::last_os_error());
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return fail(CoreError::last_os_error());
    // Secret buffers are locked page by page; the hard limit is as far as an unprivileged process goes.
    rlimit locked{};
    if (::getrlimit(RLIMIT_MEMLOCK, &locked) == 0 && locked.rlim_cur < locked.rlim_max) {
        locked.rlim_cur = locked.rlim_max;
        ::setrlimit(RLIMIT_MEMLOCK, &locked);
    }
    return {};
}

}  // namespace orv::platform
