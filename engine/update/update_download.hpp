// Fetching the chosen package into the data folder's "updates" folder: resumed from its ".part"
// file with a range request, proved against the signed list's SHA-256, then given its name.
// File and network work only; the caller publishes progress and records the outcome under the
// engine's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "engine/update/update_http.hpp"
#include "engine/update/update_status.hpp"

namespace orv::engine {

namespace download_text {
inline constexpr std::string_view sha_mismatch = "the download's sha256 {} is not the sums' {}";
inline constexpr std::string_view log_failure = "engine: update download: {}\n";
inline constexpr std::string_view log_success = "engine: update {} downloaded to {}\n";
inline constexpr std::string_view too_large = "the package passed {} bytes, more than a package may have; the download was deleted";
}  // namespace download_text

// No package is larger: a server that sends more (an endless body) is cut off there, and its
// ".part" deleted, so it never fills the disk across retries.
inline constexpr std::uint64_t package_max_bytes = std::uint64_t{512} << 20;

// Progress is published at most this often.
inline constexpr std::chrono::milliseconds progress_interval{500};

// What a download needs, copied out of the state under the lock.
struct DownloadJob {
    std::string base;  // the update base
    std::filesystem::path data_dir;
    std::string directory;  // the manifest's directory
    std::string package;
    std::string package_sha256;
    std::uint64_t max_bytes = package_max_bytes;
};

struct DownloadedPackage {
    std::filesystem::path file;
    std::uint64_t size = 0;
};

// Called with (received / total, or 0 without a total; total) at most every 0.5 s.
using ProgressFn = std::function<void(double progress, std::uint64_t size)>;

// The file's SHA-256 as 64 lower-case hex digits, read in blocks of 64 KiB; the system's error
// when it cannot be opened or read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// The download itself. A ".part" that the server says is already whole (416) is proved as it is,
// or dropped and fetched again from the start.
Result<DownloadedPackage> download_update(const DownloadJob& job, const ProgressFn& publish,
                                          std::chrono::milliseconds deadline = package_deadline);

// Under the lock, before the download starts.
void mark_downloading(UpdateStatus& s);
void publish_progress(UpdateStatus& s, double progress, std::uint64_t size);
// Under the lock, with the outcome; answers the line to write on standard error.
std::string record_download(UpdateStatus& s, const Result<DownloadedPackage>& outcome, Instant now,
                            std::uint64_t unix_seconds);

}  // namespace orv::engine
