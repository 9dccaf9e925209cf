/*
 * Writes vault files by way of a temporary sibling, names side files beside a vault, and picks the
 * key-derivation cost of new seals. sibling_path gives the temporary name that write_vault writes
 * to before renaming it over the target. replaced_vault_path gives a free name under which a
 * caller can keep an existing vault. write_vault moves that file aside only once the new text is
 * on disk, and tries to move it back if the final rename fails.
 */
#include "signer/vault_io.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/system.hpp"

namespace orv::signer {

namespace fs = std::filesystem;

namespace {

CoreError io_error(const std::error_code& ec) { return CoreError::os_error(ec.value()); }

}  // namespace

// Only the last dot counts: "a.b.json" with "json.tmp" gives "a.b.json.tmp", and "wallet" with no
// dot gives "wallet.json.tmp".
fs::path sibling_path(const fs::path& p, std::string_view extension) {
    std::string name = path_to_utf8(p.filename());
    const auto dot = name.rfind('.');
    // A dot at position 0 marks a hidden name such as ".vault", not an extension, so ".vault"
    // becomes ".vault.json.tmp".
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    name += '.';
    name += extension;
    return p.parent_path() / path_from_utf8(name);
}

fs::path replaced_vault_path(const fs::path& p) {
    const std::string base = path_to_utf8(p.filename()) + ".replaced-" + std::to_string(unix_now());
    fs::path candidate = p.parent_path() / path_from_utf8(base);
    std::error_code ec;
    // Appends -1, -2 and so on until neither a file nor a link holds the name; is_symlink also
    // catches a dangling link, which exists alone would report as free.
    for (int n = 1; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n)
        candidate = p.parent_path() / path_from_utf8(base + "-" + std::to_string(n));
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
    // Always a new file, for its owner alone (its seal is as strong as its password), never a
    // link planted at the name that would send the vault text elsewhere.
    if (auto w = platform::write_new_synced(temp, write_vault_file(vault), 0600); !w) return w;

    bool moved_aside = false;
    if (keep_existing_as) {
        std::error_code ec;
        // symlink_status makes a link at the path count as present even when it dangles, and
        // rename then moves the link itself, not its target.
        if (fs::exists(fs::symlink_status(p, ec))) {
            fs::rename(p, *keep_existing_as, ec);
            if (ec) return fail(io_error(ec));
            moved_aside = true;
        }
    }
    if (auto moved = platform::rename_durably(temp, p); !moved) {
        if (moved_aside) {
            std::error_code back;
            // The error of moving back is not checked; the failed rename's status is what the
            // caller gets.
            fs::rename(*keep_existing_as, p, back);
        }
        return moved;
    }
    return {};
}

KdfParams new_vault_kdf_params() {
    if (platform::environment_utf8("ORVANE_SIGNER_LIGHT_KDF")) return new_kdf_params(8192, 1);
    return default_kdf_params();
}

}  // namespace orv::signer
