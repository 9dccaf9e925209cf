/*
 * Reads the release server's files and builds the release layout's URLs. read_latest_json reads
 * the manifest through a field table. choose_package scans a SHA256SUMS text for this platform's
 * package and vets its name and hash. check_version_directory vets the manifest's directory before
 * sums_url and package_url join it to the release root, with each segment percent-encoded.
 * compare_versions orders two version texts by their first three numbers.
 */
#include "engine/update/update_manifest.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/json.hpp"
#include "core/chain/records.hpp"
#include "core/text.hpp"
#include "engine/update/update_text.hpp"

namespace orv::engine {

namespace {

// The table is built once. notes uses Presence::Default, so an absent key leaves ""; the other
// three keys are required.
const std::array<json::Field<Latest>, 4>& latest_fields() {
    static const std::array<json::Field<Latest>, 4> fields = {
        member_field("version", &Latest::version, json::read_string),
        member_field("directory", &Latest::directory, json::read_string),
        member_field("sha256sums_sha256", &Latest::sha256sums_sha256, json::read_string),
        member_field("notes", &Latest::notes, json::read_string, json::Presence::Default),
    };
    return fields;
}

// One version number: decimal digits after an optional "+", within 64 bits.
std::optional<std::uint64_t> version_number(std::string_view part) {
    // from_chars accepts no sign or leading space, so only one optional "+" is stripped here. A
    // value past 64 bits fails with an error code, and trailing characters such as "3x" fail the
    // end check.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    return v;
}

std::optional<std::array<std::uint64_t, 3>> read_version(std::string_view text) {
    text = trim(text);
    text = text.substr(0, text.find('-'));
    std::array<std::uint64_t, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
        const auto dot = text.find('.');
        const auto n = version_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        out[i] = *n;
        // The dot is kept so that the next number's check sees it.
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot);
    }
    return out;
}

// Each part between slashes is percent-encoded and the slashes are kept, e.g. "v 3" becomes
// "v%203".
std::string encode_segments(std::string_view path) {
    std::string out;
    while (true) {
        const auto slash = path.find('/');
        out += percent_encode(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

Result<Latest> read_latest_json(std::string_view text) {
    auto node = json::parse_node(text);
    if (!node) return fail(CoreError::from_json(std::move(node.error())));
    // A valid JSON value that is not an object, such as an array, is refused with the type error
    // before any field is read.
    if (!node->is_object()) return fail(CoreError::from_json(json::invalid_type(*node, "struct Latest")));
    Latest out;
    if (auto r = json::read_record<Latest>(*node, "Latest", latest_fields(), out); !r)
        return fail(CoreError::from_json(std::move(r.error())));
    return out;
}

bool is_plain_package_name(std::string_view name) {
    if (name.empty() || name.size() > max_package_name) return false;
    if (name.front() == '.' || name.find("..") != std::string_view::npos) return false;
    // Only the ASCII characters listed pass, so any byte of a multibyte UTF-8 character fails.
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Lines are split on "\n" with a trailing "\r" dropped. Lines whose first word is not 64
// characters, such as comments, are skipped. Only the first line that fits is judged: a bad name
// or hash there fails the whole list rather than moving on to the next line.
Result<FoundPackage> choose_package(std::string_view sums, std::string_view version) {
    while (!sums.empty()) {
        const auto eol = sums.find('\n');
        std::string_view line = sums.substr(0, eol);
        sums = eol == std::string_view::npos ? std::string_view{} : sums.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto words = split_white_space(line);
        if (words.size() < 2 || count_chars(words[0]) != 64) continue;
        if (words[1].find(platform_tag) == std::string_view::npos || !words[1].ends_with(package_suffix)) continue;
        // The name becomes a file name and a URL part, the hash is compared with a file's.
        if (!is_plain_package_name(words[1]))
            return fail(CoreError::input(fill(check_text::package_not_plain, words[1])));
        if (!is_sha256_hex(words[0])) return fail(CoreError::input(fill(check_text::package_hash_not_hex, words[1])));
        return FoundPackage{std::string(words[1]), std::string(words[0])};
    }
    // Reached when no line fits, including an empty list, e.g. "version 0.0.3 has no package for
    // linux-x86_64".
    return fail(CoreError::input(fill(check_text::no_package, version, platform_tag)));
}

// The raw text is checked before trimming, so a leading "/" is refused even though
// version_directory would strip it. "%" is refused so that encoded dots cannot slip past the ".."
// check. Trailing slashes pass, since trimming removes them before the "//" check.
Status check_version_directory(std::string_view directory) {
    const auto outside = [] { return fail(CoreError::input(std::string(check_text::directory_outside))); };
    if (directory.find("..") != std::string_view::npos || directory.starts_with('/')) return outside();
    if (directory.find_first_of("\\:?#%") != std::string_view::npos) return outside();
    const std::string trimmed = version_directory(directory);
    if (trimmed.empty() || trimmed.find("//") != std::string::npos) return outside();
    return {};
}

std::string release_root(std::string_view base) {
    while (base.ends_with("/wallet")) base.remove_suffix(7);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

std::string version_directory(std::string_view directory) {
    while (directory.starts_with('/')) directory.remove_prefix(1);
    while (directory.ends_with('/')) directory.remove_suffix(1);
    return std::string(directory);
}

// The base is used as given, so a trailing "/" gives "//latest".
std::string manifest_url(std::string_view base) { return std::string(base) + "/latest/latest.json"; }
std::string manifest_signature_url(std::string_view base) { return std::string(base) + "/latest/latest.json.sig"; }

std::string sums_url(std::string_view base, std::string_view directory) {
    return release_root(base) + "/" + encode_segments(version_directory(directory)) + "/SHA256SUMS";
}

std::string package_url(std::string_view base, std::string_view directory, std::string_view package) {
    return release_root(base) + "/" + encode_segments(version_directory(directory)) + "/" + percent_encode(package);
}

bool compare_versions(std::string_view remote, std::string_view own) {
    const auto r = read_version(remote);
    const auto o = read_version(own);
    // std::array compares lexicographically, so the major number decides first, then the minor,
    // then the patch.
    return r && o && *r > *o;
}

}  // namespace orv::engine
