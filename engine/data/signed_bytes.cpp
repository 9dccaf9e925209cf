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

// The hashes the records follow, as the later journal lines leave them. Of a hash written twice
// (by a build that could record a payment twice) the first record counts, as the reader keeps it.
std::unordered_set<std::string> followed_hashes(const SentList& records, const LaterLines& later) {
    std::unordered_map<std::string, std::size_t> first_followed;
    for (std::size_t i = 0; i < records.size(); ++i)
        if (follows_bytes(records[i])) first_followed.try_emplace(records[i].hash, i);
    std::unordered_set<std::string> followed;
    if (!first_followed.empty()) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (follows_bytes(records[i])) continue;
            const auto f = first_followed.find(records[i].hash);
            if (f != first_followed.end() && f->second > i) first_followed.erase(f);
        }
        for (const auto& [hash, i] : first_followed) followed.insert(hash);
    }
    for (const auto& [hash, follows] : later) {
        if (follows) followed.insert(hash);
        else followed.erase(hash);
    }
    return followed;
}

// Removes the files, and what a write cut short left of one (no writer is under way while this
// runs: the history's writes take turns, and a start comes before them), of hashes not followed.
void remove_unless_followed(const fs::path& data_dir, const std::unordered_set<std::string>& followed) {
    const std::string_view temp = ".tmp";
    std::error_code ec;
    for (const std::string& name : signed_bytes_files(data_dir)) {
        const bool leftover = name.ends_with(temp) && hash_names_file(name.substr(0, name.size() - temp.size()));
        if (!leftover && (!hash_names_file(name) || followed.contains(name))) continue;
        fs::remove(signed_bytes_path(data_dir, name), ec);
    }
}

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

bool signed_bytes_in_place(const fs::path& data_dir, const Sent& sent) {
    bool missing = false;
    const std::optional<std::string> text =
        forms::read_whole(signed_bytes_path(data_dir, sent.hash), missing, kMostSignedFileBytes);
    return text && *text == sent.raw;
}

// One taken back keeps them too, should the node show it after all, its record comes back with
// them; unless its record lost them (a take-back line of an earlier build, which held none). One
// whose record was damaged is never sent again: its bytes go.
bool follows_bytes(const Sent& sent) {
    return payment_followed(sent) && !sent.damaged &&
           (sent.state != PaymentState::taken_back || !sent.raw.empty() || sent.bytes_lost);
}

Status place_signed_bytes(const StagedFile& s, const LaterLines& later, fs::path& failed_at) {
    if (!s.records || s.journal_record) return {};
    for (const Sent& sent : *s.records) {
        if (sent.raw.empty() || !hash_names_file(sent.hash)) continue;
        // A line written after this history was staged left the payment: its file is not made again.
        if (const auto line = later.find(sent.hash); line != later.end() && !line->second) continue;
        const fs::path p = signed_bytes_path(s.data_dir, sent.hash);
        // One its journal line placed unsynced is made durable before history.json names it, and
        // the journal line may go.
        if (auto placed = signed_bytes_in_place(s.data_dir, sent) ? platform::sync_file(p)
                                                                  : platform::replace_file(p, sent.raw, forms::kFileMode);
            !placed) {
            failed_at = p;
            return placed;
        }
    }
    return {};
}

void remove_unfollowed_bytes(const StagedFile& s, const LaterLines& later) {
    if (!s.records || s.journal_record) return;
    remove_unless_followed(s.data_dir, followed_hashes(*s.records, later));
}

void remove_unfollowed_bytes(const fs::path& data_dir, const SentList& history) {
    remove_unless_followed(data_dir, followed_hashes(history, {}));
}

}  // namespace orv::engine
