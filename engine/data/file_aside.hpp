// A data file that did not read, moved out of the way of the next save so that what it holds
// stays on the disk for the user to look at.
#pragma once

#include <filesystem>
#include <string>

namespace orv::engine {

struct FileAside {
    std::string file;            // its name in the data folder
    std::string why;             // what is wrong with it, in words
    std::filesystem::path kept;  // where it went; empty when it could not be moved
    std::string keep_error;      // why it could not be moved

    bool operator==(const FileAside&) const = default;
};

}  // namespace orv::engine
