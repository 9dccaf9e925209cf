// What every fuzz target shares: the input as text, a property check that stops the run with a
// message (libFuzzer then keeps the input), and a private scratch folder for readers of files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace orv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A property that fails is a finding like a crash: say which, then abort.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}
#define ORV_FUZZ_CHECK(cond)                          \
    do {                                              \
        if (!(cond)) ::orv::fuzz::fail(#cond);        \
    } while (0)

// Splits an input into two parts at its first NUL: both parts of a two-argument reader.
inline std::pair<std::string_view, std::string_view> split_at_nul(std::string_view text) {
    auto at = text.find('\0');
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

// One scratch folder per run, under the system's temporary folder, removed at exit.
inline const std::filesystem::path& scratch_dir() {
    static const std::filesystem::path dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "orvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(templ.data())) fail("cannot make a scratch folder");
        std::filesystem::path p = templ;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_dir(), ec);
        });
        return p;
    }();
    return dir;
}

}  // namespace orv::fuzz
