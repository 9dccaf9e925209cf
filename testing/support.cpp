#include "testing/support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "core/paths.hpp"

#ifndef ORVANE_SOURCE_DIR
#define ORVANE_SOURCE_DIR "."
#endif
#ifndef ORVANE_BINARY_DIR
#define ORVANE_BINARY_DIR "."
#endif

namespace orv::testing {

std::filesystem::path source_path(const std::string& relative) {
    return std::filesystem::path(ORVANE_SOURCE_DIR) / relative;
}

std::filesystem::path binary_path(const std::string& relative) {
    return std::filesystem::path(ORVANE_BINARY_DIR) / relative;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path_to_utf8(p));
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path_to_utf8(p));
}

bool owner_only_mode(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
    return true;
#else
    namespace fs = std::filesystem;
    return (fs::status(p).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifdef _WIN32
// Every test folder's name has a space in it, so that each path the programs are handed must pass
// as one argument. (Letters outside ASCII have tests of their own: the tests hand paths on with
// path::string(), which on Windows is in the system's code page.)
TempDir::TempDir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        random_bytes(random);
        const auto candidate = std::filesystem::temp_directory_path() /
                               path_from_utf8("orvane test-" + std::string(drop_hex_prefix(hex_encode(random))));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
}
#else
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::testing
