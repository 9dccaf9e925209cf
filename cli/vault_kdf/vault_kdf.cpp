// The key derivation of the vaults the tool writes, in a unit of its own so that each program
// chooses it when it is linked: the shipped tool always takes the standard setting, whatever its
// build type; only the tests' own build of the tool takes the signer's light setting when
// ORVANE_SIGNER_LIGHT_KDF asks for it, so that its tests do not derive a 256 MiB key per vault.
#include <cstdlib>

#include "cli/commands.hpp"
#include "core/text.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv::cli {

KdfParams vault_kdf() {
#ifdef ORVANE_LIGHT_KDF_HONOURED
    const char* light = std::getenv("ORVANE_SIGNER_LIGHT_KDF");
    if (light != nullptr && is_valid_utf8(light)) return new_kdf_params(8192, 1);
#endif
    return new_kdf_params(standard_m_kib, standard_t);
}

}  // namespace orv::cli
