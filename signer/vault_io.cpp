#include "signer/vault_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/text.hpp"

namespace orv::signer {

namespace fs = std::filesystem;

namespace {

CoreError io_error(const std::error_code& ec) { return CoreError::os_error(ec.value()); }

Status write_synced(const fs::path& p, std::string_view text) {
    // A leftover file goes first, so that the file is always new: made here with the owner's
    // mode only (its seal is as strong as its password), never a link planted at the name that
    // would send the vault text elsewhere, never an older file keeping a looser mode.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(CoreError::last_os_error());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(CoreError::last_os_error());
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            CoreError e = CoreError::last_os_error();
            ::close(fd);
            return fail(std::move(e));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        CoreError e = CoreError::last_os_error();
        ::close(fd);
        return fail(std::move(e));
    }
    if (::close(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

// Makes a rename durable. The rename has happened either way, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path sibling_path(const fs::path& p, std::string_view extension) {
    std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    name += '.';
    name += extension;
    return p.parent_path() / name;
}

fs::path replaced_vault_path(const fs::path& p) {
    const std::string base = p.filename().string() + ".replaced-" + std::to_string(unix_now());
    fs::path candidate = p.parent_path() / base;
    std::error_code ec;
    for (int n = 1; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n)
        candidate = p.parent_path() / (base + "-" + std::to_string(n));
    return candidate;
}

Status write_vault(const fs::path& p, const VaultFile& vault, const std::optional<fs::path>& keep_existing_as) {
    const fs::path folder = p.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(io_error(ec));
    }
    const fs::path temp = sibling_path(p, "json.tmp");
    if (auto w = write_synced(temp, write_vault_file(vault)); !w) return w;

    bool moved_aside = false;
    if (keep_existing_as) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(p, ec))) {
            fs::rename(p, *keep_existing_as, ec);
            if (ec) return fail(io_error(ec));
            moved_aside = true;
        }
    }
    std::error_code ec;
    fs::rename(temp, p, ec);
    if (ec) {
        if (moved_aside) {
            std::error_code back;
            fs::rename(*keep_existing_as, p, back);
        }
        return fail(io_error(ec));
    }
    sync_folder(folder);
    return {};
}

KdfParams new_vault_kdf_params() {
    const char* light = std::getenv("ORVANE_SIGNER_LIGHT_KDF");
    if (light != nullptr && is_valid_utf8(light)) return new_kdf_params(8192, 1);
    return default_kdf_params();
}

}  // namespace orv::signer
