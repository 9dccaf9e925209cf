#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

// A process's resident memory in KiB, as the kernel counts it (VmRSS); 0 once it is gone.
inline std::size_t resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}
