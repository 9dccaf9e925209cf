// The release server's files as the update checker reads them: the signed manifest latest.json,
// the signed SHA256SUMS list of a version, the URLs of the layout, and version order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/version.hpp"

namespace orv::engine {

// The engine's own version, the one a release must be newer than.
inline constexpr std::string_view own_version = wallet_version;
// The package of this build's platform.
#ifdef _WIN32
inline constexpr std::string_view platform_tag = "windows-x86_64";
#else
inline constexpr std::string_view platform_tag = "linux-x86_64";
#endif
inline constexpr std::string_view package_suffix = ".tar.gz";
// Longest package name taken from a sums list; with ".part" added it still fits every file system.
inline constexpr std::size_t max_package_name = 128;

// The texts of the checker, in one place; "{}" are filled in where they are made.
namespace check_text {
inline constexpr std::string_view latest_prefix = "latest.json: ";
inline constexpr std::string_view sums_prefix = "SHA256SUMS: ";
inline constexpr std::string_view directory_outside = "latest.json names a directory outside the host";
inline constexpr std::string_view sums_not_named = "the version's SHA256SUMS is not the one latest.json names";
inline constexpr std::string_view no_package = "version {} has no package for {}";
inline constexpr std::string_view package_not_plain = "SHA256SUMS names the package {}, which is not a plain file name";
inline constexpr std::string_view package_hash_not_hex = "SHA256SUMS gives {} a SHA-256 that is not 64 hexadecimal digits";
// A build made without a release key trusts no release: its checks end before any server is asked.
inline constexpr std::string_view no_release_key =
    "update checks are off: this build was made without the project's release key";
}  // namespace check_text

// latest.json: a JSON object; other keys are ignored, a key given twice is refused.
struct Latest {
    std::string version;            // required
    std::string directory;          // required: the version's files below the release root
    std::string sha256sums_sha256;  // required: the SHA-256 of that version's SHA256SUMS
    std::string notes;              // optional, "" when absent
};

// The JSON reader's error (with its position) on failure.
Result<Latest> read_latest_json(std::string_view text);

// The package of this platform that a sums list names.
struct FoundPackage {
    std::string name;
    std::string sha256;  // as written in the list
};

// The first line whose first word is 64 characters long and whose second word holds the platform
// tag and ends with ".tar.gz". Its name must be a plain file name and its hash 64 hex digits.
Result<FoundPackage> choose_package(std::string_view sums, std::string_view version);

// Letters, digits, ".", "_", "+" and "-" only, no "..", no leading dot, at most 128 bytes: a name
// that can only ever mean one file inside the updates folder and one URL part.
bool is_plain_package_name(std::string_view name);

// The manifest's directory must stay below the release root: no "..", no leading "/", no "\",
// ":", "?", "#" or "%", and no empty segment once the outer slashes are trimmed.
Status check_version_directory(std::string_view directory);

// The update base with every trailing "/wallet" and then every trailing "/" removed.
std::string release_root(std::string_view base);
// The directory with its leading and trailing "/" removed.
std::string version_directory(std::string_view directory);
std::string manifest_url(std::string_view base);
std::string manifest_signature_url(std::string_view base);
// The version's files, each segment of the directory and the package name percent-encoded.
std::string sums_url(std::string_view base, std::string_view directory);
std::string package_url(std::string_view base, std::string_view directory, std::string_view package);

// Whether the remote version's first three numbers are greater than the own version's. Either
// text being unreadable (fewer than three numbers) means not newer.
bool compare_versions(std::string_view remote, std::string_view own);

}  // namespace orv::engine
