/*
 * Keeps the chain's recent block heads, with the reorg walk, replaced hashes and reorg records, as
 * one compact JSON file in the data folder, and saves it alongside the scan text. Encoding writes
 * the three later members only when they hold something. Decoding needs valid UTF-8, the known
 * record shape, and heads within the bounds the refresh keeps. Reading sets an unreadable or
 * undecodable file aside with a reason, unless the read reports it held. Saving builds both texts
 * from engine state, writes them, and then either returns a failure or notes each file's failure
 * in the shared state.
 */
#include "engine/chain/kept_heads.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/chain/records.hpp"
#include "core/text.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/data/forms.hpp"
#include "engine/state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

// Each head entry must carry both a number and a hash.
const std::array<json::Field<RecentHead>, 2> kHeadFields = {
    member_field("number", &RecentHead::number, json::read_u64),
    member_field("hash", &RecentHead::hash, json::read_string),
};

json::JResult<std::deque<RecentHead>> read_heads(const json::Node& n) {
    return json::read_record_list<std::deque<RecentHead>>(n, "RecentHead", kHeadFields);
}

const std::array<json::Field<ReorgWalk>, 3> kWalkFields = {
    member_field("from", &ReorgWalk::from, json::read_u64),
    member_field("unix", &ReorgWalk::unix, json::read_u64),
    member_field("depth", &ReorgWalk::depth, json::read_u64),
};

json::JResult<std::optional<ReorgWalk>> read_walk(const json::Node& n) {
    // A present "walk" object becomes an engaged optional; a file without it leaves the member
    // empty.
    ReorgWalk walk;
    if (auto r = json::read_record<ReorgWalk>(n, "ReorgWalk", kWalkFields, walk); !r)
        return json::jfail(std::move(r.error()));
    return std::optional<ReorgWalk>(walk);
}

json::JResult<std::deque<std::string>> read_replaced(const json::Node& n) {
    auto list = json::read_string_list(n);
    if (!list) return json::jfail(std::move(list.error()));
    // The list is copied into a deque, the container KeptHeads::replaced uses.
    return std::deque<std::string>(list->begin(), list->end());
}

const std::array<json::Field<ReorgRecord>, 3> kReorgFields = {
    member_field("unix", &ReorgRecord::unix, json::read_u64),
    member_field("depth", &ReorgRecord::depth, json::read_u64),
    member_field("height", &ReorgRecord::height, json::read_u64),
};

json::JResult<std::vector<ReorgRecord>> read_reorgs(const json::Node& n) {
    return json::read_record_list<std::vector<ReorgRecord>>(n, "ReorgRecord", kReorgFields);
}

// The members after the first two came later: a build that does not know them skips them, and a
// file without them is read as it was written.
const std::array<json::Field<KeptHeads>, 5> kKeptFields = {
    member_field("genesis", &KeptHeads::genesis, json::read_string),
    member_field("heads", &KeptHeads::heads, read_heads),
    member_field("walk", &KeptHeads::walk, read_walk, json::Presence::Default),
    member_field("replaced", &KeptHeads::replaced, read_replaced, json::Presence::Default),
    member_field("reorgs", &KeptHeads::reorgs, read_reorgs, json::Presence::Default),
};

// The reason given when the file was read but did not decode or held heads out of bounds.
constexpr std::string_view not_heads = "it does not hold the recent blocks";

// Heads the refresh could have kept: not too many, each above the one before; as many replaced
// hashes as are remembered.
bool kept_in_bounds(const KeptHeads& kept) {
    const std::deque<RecentHead>& heads = kept.heads;
    if (heads.size() > max_recent_heads || kept.replaced.size() > max_replaced_hashes) return false;
    // Numbers must strictly rise: heads 5, 6, 8 pass, while 5, 5 or 6, 5 reject the whole file.
    for (std::size_t i = 1; i < heads.size(); ++i)
        if (heads[i].number <= heads[i - 1].number) return false;
    return true;
}

}  // namespace

std::string encode_kept_heads(const KeptHeads& kept) {
    json::Ordered o = json::Ordered::object();
    o["genesis"] = kept.genesis;
    json::Ordered heads = json::Ordered::array();
    for (const RecentHead& h : kept.heads) {
        json::Ordered head = json::Ordered::object();
        head["number"] = h.number;
        head["hash"] = h.hash;
        heads.push_back(std::move(head));
    }
    o["heads"] = std::move(heads);
    // Written only when there is something to say, so that the file is otherwise as before.
    if (kept.walk) {
        json::Ordered walk = json::Ordered::object();
        walk["from"] = kept.walk->from;
        walk["unix"] = kept.walk->unix;
        walk["depth"] = kept.walk->depth;
        o["walk"] = std::move(walk);
    }
    if (!kept.replaced.empty()) {
        json::Ordered replaced = json::Ordered::array();
        for (const std::string& hash : kept.replaced) replaced.push_back(hash);
        o["replaced"] = std::move(replaced);
    }
    if (!kept.reorgs.empty()) {
        json::Ordered reorgs = json::Ordered::array();
        for (const ReorgRecord& r : kept.reorgs) {
            json::Ordered record = json::Ordered::object();
            record["unix"] = r.unix;
            record["depth"] = r.depth;
            record["height"] = r.height;
            reorgs.push_back(std::move(record));
        }
        o["reorgs"] = std::move(reorgs);
    }
    return json::write_compact(o);
}

std::optional<KeptHeads> decode_kept_heads(std::string_view text) {
    // Text that is not UTF-8 is refused before any parsing.
    if (!is_valid_utf8(text)) return std::nullopt;
    auto node = json::parse_node(text);
    if (!node) return std::nullopt;
    KeptHeads kept;
    if (!json::read_record<KeptHeads>(*node, "KeptHeads", kKeptFields, kept)) return std::nullopt;
    if (!kept_in_bounds(kept)) return std::nullopt;
    return kept;
}

std::optional<KeptHeads> read_kept_heads(const fs::path& data_dir, std::vector<FileAside>* aside, bool* held) {
    const fs::path p = data_dir / kKeptHeadsFile;
    const std::uint64_t bound = forms::file_bound(kKeptHeadsFile);
    auto text = platform::read_regular_file(p, bound);
    // Held is true only for a failed read whose error says held; such a file is left where it is
    // rather than set aside.
    if (held) *held = !text && text.error().held;
    if (!text && text.error().held) return std::nullopt;
    // A file that was read but does not decode is set aside with not_heads; a failed read gets its
    // reason from unread_why.
    std::string why = text ? std::string(not_heads) : forms::unread_why(text.error(), bound);
    if (text) {
        if (auto kept = decode_kept_heads(*text)) return kept;
    }
    if (why.empty()) return std::nullopt;  // missing
    // The file is moved aside even when the caller passes no list to note it in.
    FileAside moved = forms::set_aside(p, std::move(why));
    if (aside) aside->push_back(std::move(moved));
    return std::nullopt;
}

std::optional<std::string> kept_heads_text(const EngineState& state) {
    // Without a genesis and at least one head there is no text, so the save leaves any earlier
    // file untouched.
    if (state.genesis.empty() || state.recent_heads.empty()) return std::nullopt;
    return encode_kept_heads(
        KeptHeads{state.genesis, state.recent_heads, state.reorg_walk, state.replaced_hashes, state.reorgs});
}

ScanTexts stage_scan_texts(const EngineState& state, std::optional<std::string> scan_text) {
    return ScanTexts{std::move(scan_text), kept_heads_text(state)};
}

namespace {

// Each file the texts write, and how its save went (none: not written); a folder that cannot be
// made fails both.
struct ScanSaves {
    std::optional<Status> heads;
    std::optional<Status> scan;
};

ScanSaves write_scan_texts(const fs::path& data_dir, const ScanTexts& texts) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) {
        const Status failed = fail(CoreError::os_error(ec.value()));
        // Both texts that would have been written get the same failure; a text that is absent
        // stays without a status.
        return {texts.heads ? std::optional<Status>(failed) : std::nullopt, texts.scan ? std::optional<Status>(failed) : std::nullopt};
    }
    ScanSaves out;
    // Heads are written before the scan text, and a heads failure does not stop the scan write.
    if (texts.heads) out.heads = forms::replace_bounded(data_dir / kKeptHeadsFile, *texts.heads);
    if (texts.scan) out.scan = save_scan_text(data_dir, *texts.scan);
    return out;
}

// A failed save as the page names it: the file, the error, and what stands in the way when the
// temporary file or the file itself is not a plain file.
SaveFailure scan_save_failure(const fs::path& data_dir, std::string_view name, const CoreError& error) {
    SaveFailure failure;
    failure.file = std::string(name);
    failure.error = format_error(error);
    failure.data_dir = data_dir;
    const fs::path p = data_dir / name;
    // Refused stays the file itself unless a path in the way is found below.
    failure.refused = p;
    std::error_code ec;
    // The temporary file is checked first; symlink_status does not follow links, so a link at
    // either path counts as in the way.
    for (const fs::path& at : {platform::replace_temp_path(p), p}) {
        const auto st = fs::symlink_status(at, ec);
        if (fs::exists(st) && !fs::is_regular_file(st)) {
            failure.refused = at;
            failure.in_the_way = true;
            break;
        }
    }
    return failure;
}

}  // namespace

Status save_scan_texts(const fs::path& data_dir, const ScanTexts& texts) {
    const ScanSaves saves = write_scan_texts(data_dir, texts);
    // A heads failure wins over the scan result; with heads saved and no scan text the result is a
    // default Status.
    if (saves.heads && !*saves.heads) return *saves.heads;
    return saves.scan ? *saves.scan : Status{};
}

void save_scan_texts(SharedState& shared, const fs::path& data_dir, const ScanTexts& texts) {
    const ScanSaves saves = write_scan_texts(data_dir, texts);
    const std::pair<std::string_view, const std::optional<Status>*> files[] = {{kKeptHeadsFile, &saves.heads},
                                                                               {kScanFile, &saves.scan}};
    bool failed = false;
    // Failed is set when any file that was written got an error status.
    for (const auto& [name, saved] : files) failed = failed || (*saved && !**saved);
    // The state is taken only when there is something to note or to clear.
    if (!failed) {
        // A read lock suffices to see that there is nothing to note and no earlier failure to
        // clear.
        auto state = shared.lock_to_read();
        if (!state || (*state)->scan_save_failures.empty()) return;
    }
    auto state = shared.lock();
    // Results for a folder the state no longer uses are dropped.
    if (!state || (*state)->data_dir != data_dir) return;
    std::vector<SaveFailure>& noted = (*state)->scan_save_failures;
    for (const auto& [name, saved] : files) {
        // A file that was not written keeps whatever failure was noted for it before.
        if (!*saved) continue;
        // A written file's earlier note is removed, so a success clears it and a new failure
        // replaces it rather than adding a second entry.
        std::erase_if(noted, [&](const SaveFailure& f) { return f.file == name; });
        if (!**saved) noted.push_back(scan_save_failure(data_dir, name, (*saved)->error()));
    }
}

}  // namespace orv::engine
