// Vault files, both layouts, and the sealed secret's plaintext: a current vault that reads writes
// back to a text that reads as the same vault. Nothing here derives a key (Argon2id would make
// every run slow); opening is covered by the tests.
#include "core/json.hpp"
#include "core/vault/legacy_vault.hpp"
#include "core/vault/vault.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto vault = parse_vault_file_bytes(text)) {
        const std::string written = write_vault_file(*vault);
        auto again = parse_vault_file_bytes(written);
        ORV_FUZZ_CHECK(again.has_value());
        ORV_FUZZ_CHECK(write_vault_file(*again) == written);
        (void)encode_public_json(vault->public_);
    }
    (void)is_legacy_vault_json(text);
    (void)parse_legacy_vault(text);
    (void)parse_secret(text);
    (void)parse_legacy_secret(text);
    return 0;
}
