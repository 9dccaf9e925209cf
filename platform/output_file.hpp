// A file written a block at a time (a download): made anew or appended to, closed with a report.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <span>

#include "core/error.hpp"

namespace orv::platform {

class OutputFile {
public:
    // Opens the file for writing: appending to what is there, or emptied (made with `mode` when
    // missing; on Windows it takes its folder's access rules).
    static Result<OutputFile> open(const std::filesystem::path& p, bool append, mode_t mode);
    OutputFile() = default;
    OutputFile(OutputFile&& o) noexcept;
    OutputFile& operator=(OutputFile&& o) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool is_open() const;
    Status write(std::span<const char> data);
    Status close();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

}  // namespace orv::platform
