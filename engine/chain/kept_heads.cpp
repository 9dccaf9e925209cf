#include "engine/chain/kept_heads.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/chain/records.hpp"
#include "core/text.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/data/forms.hpp"
#include "engine/state.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

const std::array<json::Field<RecentHead>, 2> kHeadFields = {
    member_field("number", &RecentHead::number, json::read_u64),
    member_field("hash", &RecentHead::hash, json::read_string),
};

json::JResult<std::deque<RecentHead>> read_heads(const json::Node& n) {
    return json::read_record_list<std::deque<RecentHead>>(n, "RecentHead", kHeadFields);
}

const std::array<json::Field<KeptHeads>, 2> kKeptFields = {
    member_field("genesis", &KeptHeads::genesis, json::read_string),
    member_field("heads", &KeptHeads::heads, read_heads),
};

// Heads the refresh could have kept: not too many, each above the one before.
bool heads_in_order(const std::deque<RecentHead>& heads) {
    if (heads.size() > max_recent_heads) return false;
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
    return json::write_compact(o);
}

std::optional<KeptHeads> decode_kept_heads(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto node = json::parse_node(text);
    if (!node) return std::nullopt;
    KeptHeads kept;
    if (!json::read_record<KeptHeads>(*node, "KeptHeads", kKeptFields, kept)) return std::nullopt;
    if (!heads_in_order(kept.heads)) return std::nullopt;
    return kept;
}

std::optional<KeptHeads> read_kept_heads(const fs::path& data_dir) {
    const fs::path p = data_dir / kKeptHeadsFile;
    bool missing = false;
    const std::optional<std::string> text = forms::read_whole(p, missing);
    if (missing) return std::nullopt;
    if (text) {
        if (auto kept = decode_kept_heads(*text)) return kept;
    }
    forms::keep_aside(p);
    return std::nullopt;
}

std::optional<std::string> kept_heads_text(const EngineState& state) {
    if (state.genesis.empty() || state.recent_heads.empty()) return std::nullopt;
    return encode_kept_heads(KeptHeads{state.genesis, state.recent_heads});
}

ScanTexts stage_scan_texts(const EngineState& state, std::string scan_text) {
    return ScanTexts{std::move(scan_text), kept_heads_text(state)};
}

Status save_scan_texts(const fs::path& data_dir, const ScanTexts& texts) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(CoreError::os_error(ec.value()));
    Status heads = texts.heads ? forms::replace_bounded(data_dir / kKeptHeadsFile, *texts.heads) : Status{};
    Status scan = save_scan_text(data_dir, texts.scan);
    return !heads ? heads : scan;
}

}  // namespace orv::engine
