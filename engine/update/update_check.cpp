/*
 * Runs one update check against a release base. It fetches the manifest and its signature and
 * verifies them, then reads the latest version. Only when that version passes compare_versions
 * does it go on: it fetches the sums list, ties the list to the manifest by its SHA-256, verifies
 * the list's own signature and picks this platform's package. Each step returns early with the
 * first failure, so a later step never works on data an earlier step rejected.
 */
#include "engine/update/update_check.hpp"

#include <cstdlib>

#include "core/chain/hex.hpp"
#include "core/text.hpp"
#include "engine/update/ssh_sig.hpp"
#include "engine/update/update_http.hpp"
#include "engine/update/update_text.hpp"
#include "platform/system.hpp"

namespace orv::engine {

namespace {

// Keeps only the formatted text of the error, with the prefix before it, and makes it an input
// error, so the original error kind is not carried on.
CoreError prefixed(std::string_view prefix, const CoreError& e) {
    return CoreError::input(std::string(prefix) + format_error(e));
}

// Views the string's bytes without copying, so the span is valid only while the string's storage
// lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string update_base_from_env() {
    const std::optional<std::string> raw = platform::environment_utf8(update_base_variable);
    if (raw && !raw->empty()) return *raw;
    return std::string(default_update_base);
}

CheckResult check_for_update(std::string_view base) {
    // Without a release key no signature could be checked, so the check stops before any request
    // is made.
    if (release_key_line().empty()) return fail(CoreError::input(std::string(check_text::no_release_key)));
    auto manifest = http_get(manifest_url(base));
    if (!manifest) return fail(std::move(manifest.error()));
    auto manifest_sig = http_get(manifest_signature_url(base));
    if (!manifest_sig) return fail(std::move(manifest_sig.error()));
    if (auto v = verify_ssh_signature(*manifest, *manifest_sig); !v)
        return fail(prefixed(check_text::latest_prefix, v.error()));
    auto latest = read_latest_json(*manifest);
    if (!latest) return fail(prefixed(check_text::latest_prefix, latest.error()));
    // When compare_versions gives false, the check succeeds with no package, and the sums list is
    // never fetched.
    if (!compare_versions(latest->version, own_version)) return CheckSuccess{std::move(*latest), std::nullopt};

    if (auto d = check_version_directory(latest->directory); !d) return fail(std::move(d.error()));
    const std::string list_url = sums_url(base, latest->directory);
    auto sums = http_get(list_url);
    if (!sums) return fail(std::move(sums.error()));
    // Either case names the same digest.
    const std::string sums_hash(drop_hex_prefix(hex_encode(sha256_digest(as_bytes(*sums)))));
    // The sums list must hash to the digest named by the already verified manifest, so a list
    // swapped on the server fails even before its own signature is checked.
    if (!is_sha256_hex(latest->sha256sums_sha256) || ascii_lower(latest->sha256sums_sha256) != sums_hash)
        return fail(CoreError::input(std::string(check_text::sums_not_named)));
    auto sums_sig = http_get(list_url + ".sig");
    if (!sums_sig) return fail(std::move(sums_sig.error()));
    if (auto v = verify_ssh_signature(*sums, *sums_sig); !v) return fail(prefixed(check_text::sums_prefix, v.error()));
    auto package = choose_package(*sums, latest->version);
    if (!package) return fail(std::move(package.error()));
    return CheckSuccess{std::move(*latest), std::move(*package)};
}

}  // namespace orv::engine
