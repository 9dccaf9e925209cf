/*
 * Downloads an update package into the data folder's updates folder and proves it against an
 * expected SHA-256 before giving it its final name. download_update validates the job and reuses a
 * file already there if it carries the right hash. Otherwise it streams into a ".part" file
 * through Transfer, resuming from the bytes already present with a range request, and renames the
 * part once its hash matches. Transfer counts bytes against max_bytes and records when the bound
 * is passed, so the caller can delete the part. sha256_file hashes files in blocks, and the status
 * helpers write the outcome into an UpdateStatus.
 */
#include "engine/update/update_download.hpp"

#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/sha2.hpp"
#include "core/paths.hpp"
#include "engine/update/update_manifest.hpp"
#include "engine/update/update_text.hpp"
#include "platform/output_file.hpp"

namespace orv::engine {

namespace {

namespace fs = std::filesystem;

// Only the numeric value of the error code is kept, as an OS error.
CoreError io_error(const std::error_code& ec) { return CoreError::os_error(ec.value()); }

// The expected digest must be valid hex and is compared lower-cased, so computed must already be
// lower-case, as sha256_file returns it.
bool same_hash(std::string_view computed, std::string_view expected) {
    return is_sha256_hex(expected) && ascii_lower(expected) == computed;
}

// A size that cannot be read is reported as 0 rather than failing, since the file itself is
// already in place.
DownloadedPackage finished(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return DownloadedPackage{file, ec ? 0 : static_cast<std::uint64_t>(size)};
}

// Gives the proved ".part" its final name, replacing an older file.
Result<DownloadedPackage> promote(const fs::path& part, const fs::path& file) {
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) return fail(io_error(ec));
    return finished(file);
}

// One GET into the ".part" file, resuming after `part_size` bytes when there are any.
class Transfer {
public:
    Transfer(const fs::path& part, std::uint64_t part_size, std::uint64_t max_bytes, const ProgressFn& publish)
        : part_(part), part_size_(part_size), max_bytes_(max_bytes), publish_(publish) {}

    // Whether the body went (or was announced to go) past the bound.
    bool too_large() const { return too_large_; }

    Status run(const std::string& url, std::chrono::milliseconds deadline, long& status) {
        StreamSink sink{
            [this](long s, std::optional<std::uint64_t> length) { return begin(s, length); },
            [this](std::span<const char> block) { return write(block); },
        };
        // A range is asked for only when the part holds bytes: with 1000 bytes kept, the request
        // starts at byte 1000.
        auto r = http_stream(url, part_size_ > 0 ? std::optional(part_size_) : std::nullopt, deadline, sink, status);
        // Closed either way: an open file cannot be removed on Windows.
        Status closed = file_.close();
        // A transfer error takes precedence; a close error is returned only when the transfer
        // itself succeeded.
        if (!r) return r;
        return closed;
    }

private:
    Status begin(long status, std::optional<std::uint64_t> length) {
        // Counting continues from the part only when the server answered 206 to a range. Any other
        // status, such as 200 from a server that ignores the range, opens the part with resumed
        // false and counts from zero.
        const bool resumed = status == 206 && part_size_ > 0;
        auto opened = platform::OutputFile::open(part_, resumed, 0644);
        if (!opened) return fail(std::move(opened.error()));
        file_ = std::move(*opened);
        received_ = resumed ? part_size_ : 0;
        // The announced length covers only the remainder, so a resumed total adds the kept bytes:
        // 1000 kept plus 306200 announced gives 307200. With no length the total stays 0, and no
        // bound is checked here.
        total_ = length ? *length + (resumed ? part_size_ : 0) : 0;
        if (total_ > max_bytes_) return over_bound();
        last_publish_ = std::chrono::steady_clock::now();
        return {};
    }

    Status write(std::span<const char> block) {
        // Checked before writing, so the part never grows past max_bytes; subtracting avoids
        // overflowing received plus the block size.
        if (block.size() > max_bytes_ - received_) return over_bound();
        if (auto w = file_.write(block); !w) return w;
        received_ += block.size();
        const auto now = std::chrono::steady_clock::now();
        // Progress is throttled to progress_interval; with an unknown total it reports 0.0 and a
        // size of 0.
        if (publish_ && now - last_publish_ >= progress_interval) {
            last_publish_ = now;
            publish_(total_ == 0 ? 0.0 : static_cast<double>(received_) / static_cast<double>(total_), total_);
        }
        return {};
    }

    Status over_bound() {
        too_large_ = true;
        return fail(CoreError::input(fill(download_text::too_large, std::to_string(max_bytes_))));
    }

    fs::path part_;
    std::uint64_t part_size_;
    std::uint64_t max_bytes_;
    bool too_large_ = false;
    // Held by reference, so the ProgressFn must outlive the Transfer.
    const ProgressFn& publish_;
    platform::OutputFile file_;
    std::uint64_t received_ = 0;
    std::uint64_t total_ = 0;
    std::chrono::steady_clock::time_point last_publish_;
};

std::uint64_t size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

// A final short read still hashes its gcount bytes, and a zero-byte file hashes nothing. Reaching
// end of file ends the loop normally, and only a bad stream becomes an error.
Result<std::string> sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(CoreError::last_os_error());
    Sha256 hash;
    std::vector<char> block(download_block);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        hash.update(as_bytes(std::string_view(block.data(), n)));
    }
    if (in.bad()) return fail(CoreError::os_error(EIO));
    return std::string(drop_hex_prefix(hex_encode(hash.finish())));
}

Result<DownloadedPackage> download_update(const DownloadJob& job, const ProgressFn& publish,
                                          std::chrono::milliseconds deadline) {
    // The name becomes a path and a URL part, whoever copied it here.
    if (!is_plain_package_name(job.package))
        return fail(CoreError::input(fill(check_text::package_not_plain, job.package)));
    if (!is_sha256_hex(job.package_sha256))
        return fail(CoreError::input(fill(check_text::package_hash_not_hex, job.package)));
    // All three checks come before any folder is made or request sent.
    if (auto d = check_version_directory(job.directory); !d) return fail(std::move(d.error()));

    const fs::path folder = job.data_dir / "updates";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_error(ec));
    const fs::path file = folder / job.package;
    const fs::path part = folder / (job.package + ".part");

    // A file with another hash is left in place and later replaced by the rename.
    if (fs::exists(file, ec)) {
        auto have = sha256_file(file);
        if (!have) return fail(std::move(have.error()));
        if (same_hash(*have, job.package_sha256)) return finished(file);
    }

    const std::string url = package_url(job.base, job.directory, job.package);
    std::uint64_t part_size = size_or_zero(part);
    // A part already past the bound is discarded, so the request starts from zero instead of
    // resuming.
    if (part_size > job.max_bytes) {
        fs::remove(part, ec);
        part_size = 0;
    }
    long status = 0;
    Transfer transfer(part, part_size, job.max_bytes, publish);
    auto sent = transfer.run(url, deadline, status);
    // A 416 answer to a ranged request means the server holds nothing past the part's size.
    if (!sent && status == 416 && part_size > 0) {
        // Nothing lies past the ".part": it holds the whole package, or bytes that are not it.
        auto have = sha256_file(part);
        if (!have) return fail(std::move(have.error()));
        if (same_hash(*have, job.package_sha256)) return promote(part, file);
        fs::remove(part, ec);
        part_size = 0;
        // The retry has no range, and its own too_large decides whether its part is deleted.
        Transfer again(part, part_size, job.max_bytes, publish);
        sent = again.run(url, deadline, status);
        if (again.too_large()) fs::remove(part, ec);
    }
    // Only a body past the bound deletes the part here; other failures keep it so the next attempt
    // can resume.
    if (transfer.too_large()) fs::remove(part, ec);
    if (!sent) return fail(std::move(sent.error()));

    auto got = sha256_file(part);
    if (!got) return fail(std::move(got.error()));
    // A part with the wrong hash is deleted so the next attempt starts over; the message shows the
    // first 16 hex digits of each digest.
    if (!same_hash(*got, job.package_sha256)) {
        fs::remove(part, ec);
        return fail(CoreError::input(
            fill(download_text::sha_mismatch, got->substr(0, 16), std::string_view(job.package_sha256).substr(0, 16))));
    }
    return promote(part, file);
}

void mark_downloading(UpdateStatus& s) {
    s.status = "downloading";
    s.progress = 0.0;
}

void publish_progress(UpdateStatus& s, double progress, std::uint64_t size) {
    s.progress = progress;
    s.size = size;
}

// A failure is passed to update_status_after_check as a failed check, so it sets the same fields a
// failed check would. Success sets ready, full progress, the size and the file path as UTF-8 text.
std::string record_download(UpdateStatus& s, const Result<DownloadedPackage>& outcome, Instant now,
                            std::uint64_t unix_seconds) {
    if (!outcome) {
        const std::string line = fill(download_text::log_failure, format_error(outcome.error()));
        update_status_after_check(s, fail(outcome.error()), now, unix_seconds);
        return line;
    }
    s.status = "ready";
    s.progress = 1.0;
    s.size = outcome->size;
    s.file = utf8_lossy(path_to_utf8(outcome->file));
    return fill(download_text::log_success, s.version, s.file);
}

}  // namespace orv::engine
