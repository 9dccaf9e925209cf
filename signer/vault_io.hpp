// Writing the vault file, and the key-derivation setting of new seals.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/vault/vault.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv::signer {

// The path with its extension replaced by `extension` ("json.tmp", "json.old"), or with a dot and
// it added when the file name has none.
std::filesystem::path sibling_path(const std::filesystem::path& p, std::string_view extension);

// Writes the vault through a temporary file beside it: any leftover file of that name is removed,
// the temporary file is made anew (owner-only, never through a link), the text is written and
// flushed to disk, then renamed over the path, and the folder is synced. Missing parent folders are made. With
// `keep_existing_as`, a file already at the path is first moved there (replacing what is there),
// and moved back should the final rename fail: the file at the path is never lost.
Status write_vault(const std::filesystem::path& p, const VaultFile& vault,
                   const std::optional<std::filesystem::path>& keep_existing_as = std::nullopt);

// A name beside the path under which an existing vault is kept when a new one replaces it.
std::filesystem::path replaced_vault_path(const std::filesystem::path& p);

// Light (8 MiB, 1 pass) when ORVANE_SIGNER_LIGHT_KDF is set to valid text, else standard; a fresh
// salt each time.
KdfParams new_vault_kdf_params();

}  // namespace orv::signer
