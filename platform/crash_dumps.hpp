// Keeps a process that holds keys out of crash dumps: what it holds in memory must not land in a
// core file or a crash report.
#pragma once

#include "core/error.hpp"

namespace orv::platform {

// Linux: the process becomes non-dumpable (no core file, also where core_pattern pipes to a crash
// collector, and no other process of the user may read its memory) and its core size limit 0; the
// soft limit on locked memory is raised to the hard one. Windows: Windows Error Reporting leaves
// the program out and shows no crash dialog, and the working set may hold the locked pages.
// Fails with the system's error when a step that keeps dumps away is refused.
Status keep_out_of_crash_dumps();

}  // namespace orv::platform
