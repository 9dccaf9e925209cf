#include "engine/data/signed_bytes.hpp"

#include <algorithm>
#include <cstdint>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/paths.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/writer.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

// A signed-bytes file: "0x" and two hex digits a byte.
constexpr std::uint64_t kMostSignedFileBytes = 2 + 2 * std::uint64_t{kMostSignedTxBytes};

}  // namespace

bool hash_names_file(std::string_view hash) {
    if (hash.size() != 66 || !hash.starts_with("0x")) return false;
    return std::all_of(hash.begin() + 2, hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path signed_bytes_path(const fs::path& data_dir, std::string_view hash) {
    return data_dir / (std::string(kSignedBytesPrefix) + std::string(hash));
}

std::unordered_set<std::string> signed_bytes_files(const fs::path& data_dir) {
    std::unordered_set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.starts_with(kSignedBytesPrefix)) out.insert(name.substr(kSignedBytesPrefix.size()));
    }
    return out;
}

std::string read_signed_bytes(const fs::path& data_dir, const std::string& hash) {
    if (!hash_names_file(hash)) return {};
    bool missing = false;
    const std::optional<std::string> text = forms::read_whole(signed_bytes_path(data_dir, hash), missing, kMostSignedFileBytes);
    if (!text) return {};
    const auto bytes = hex_decode(*text);
    if (!bytes || bytes->empty() || hex_encode(keccak256(*bytes)) != hash) return {};
    return *text;
}

void remove_settled_bytes(const fs::path& data_dir, const SentList& history) {
    const std::unordered_set<std::string> files = signed_bytes_files(data_dir);
    if (files.empty()) return;
    std::error_code ec;
    std::unordered_set<std::string> settled;
    for (const Sent& s : history)
        if (!payment_followed(s) && files.contains(s.hash)) settled.insert(s.hash);
    for (const std::string& hash : settled) fs::remove(signed_bytes_path(data_dir, hash), ec);
}

// A file already there of the same length holds them: its name is their hash.
Status place_signed_bytes(const StagedFile& s) {
    if (!s.records || s.journal_record) return {};
    for (const Sent& sent : *s.records) {
        if (sent.raw.empty() || !hash_names_file(sent.hash)) continue;
        const fs::path p = signed_bytes_path(s.data_dir, sent.hash);
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) == sent.raw.size()) continue;
        if (auto placed = platform::replace_file(p, sent.raw, forms::kFileMode); !placed) return placed;
    }
    return {};
}

void remove_spent_bytes(const StagedFile& s) {
    std::error_code ec;
    if (!s.records) return;
    if (s.journal_record) {
        for (const Sent& sent : *s.records)
            if ((!payment_followed(sent) || sent.state == PaymentState::taken_back) && hash_names_file(sent.hash))
                fs::remove(signed_bytes_path(s.data_dir, sent.hash), ec);
        return;
    }
    remove_settled_bytes(s.data_dir, *s.records);
}

}  // namespace orv::engine
