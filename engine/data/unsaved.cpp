/*
 * Carries the changes an exit could not save to the next start. record_unsaved writes the failures
 * of the last pass as a JSON document in the data folder; take_unsaved on the next start reads
 * that document once, removes it and checks it against the field tables; unsaved_json then shapes
 * it, with one joined sentence, for the page.
 */
#include "engine/data/unsaved.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/chain/records.hpp"
#include "core/text.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

namespace unsaved_text {
constexpr std::string_view note =
    "When the wallet last stopped, it could not save these changes, and they are lost: {}. Make the changes "
    "again if you still want them; a payment itself went to the network whatever its record.";
// Filled as change, file, error in that order, so a change "a payment" that failed in
// history.journal reads "a payment in history.journal (why)".
constexpr std::string_view item = "{} in {} ({})";
constexpr std::string_view separator = "; ";
}  // namespace unsaved_text

// A few changes, each a line: far below this.
constexpr std::size_t kMaxBytes = 1 << 20;

const std::array<json::Field<UnsavedChange>, 3> kChangeFields = {
    member_field("file", &UnsavedChange::file, json::read_string),
    member_field("change", &UnsavedChange::change, json::read_string),
    member_field("error", &UnsavedChange::error, json::read_string),
};

json::JResult<std::vector<UnsavedChange>> read_changes(const json::Node& n) {
    return json::read_record_list<std::vector<UnsavedChange>>(n, "UnsavedChange", kChangeFields);
}

const std::array<json::Field<Unsaved>, 2> kUnsavedFields = {
    member_field("ended_unix", &Unsaved::ended_unix, json::read_u64),
    member_field("changes", &Unsaved::changes, read_changes),
};

}  // namespace

Status record_unsaved(const std::vector<SaveFailure>& left, std::uint64_t ended_unix) {
    // No failures writes nothing and leaves any file from an earlier exit in place.
    if (left.empty()) return {};
    json::Ordered changes = json::Ordered::array();
    for (const SaveFailure& f : left) {
        json::Ordered c = json::Ordered::object();
        c["file"] = f.file;
        c["change"] = f.change;
        c["error"] = f.error;
        changes.push_back(std::move(c));
    }
    json::Ordered doc = json::Ordered::object();
    doc["ended_unix"] = ended_unix;
    doc["changes"] = std::move(changes);
    // Every failure is filed under the first one's data folder.
    return platform::replace_file(left.front().data_dir / kUnsavedFile, json::write_pretty(doc), 0600);
}

std::optional<Unsaved> take_unsaved(const fs::path& data_dir) {
    const fs::path p = data_dir / kUnsavedFile;
    auto text = platform::read_regular_file(p, kMaxBytes);
    // Only a missing file returns before the removal; a file that exists but cannot be read is
    // still removed, so it is not retried at every start.
    if (!text && text.error().kind == platform::FileReadError::Kind::missing) return std::nullopt;
    std::error_code ec;
    // A failed removal is ignored through ec.
    fs::remove(p, ec);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    auto node = json::parse_node(*text);
    if (!node) return std::nullopt;
    Unsaved out;
    // A document missing a field or holding the wrong type gives none, and by now it is already
    // gone.
    if (!json::read_record<Unsaved>(*node, "Unsaved", kUnsavedFields, out)) return std::nullopt;
    return out;
}

json::Value unsaved_json(const std::optional<Unsaved>& unsaved) {
    if (!unsaved || unsaved->changes.empty()) return nullptr;
    std::string items;
    json::Value changes = json::Value::array();
    for (const UnsavedChange& c : unsaved->changes) {
        // The separator goes before each item but the first, so two changes give "A; B".
        if (!items.empty()) items += unsaved_text::separator;
        items += fill(unsaved_text::item, {c.change, c.file, c.error});
        changes.push_back(json::Value{{"change", c.change}, {"error", c.error}, {"file", c.file}});
    }
    return json::Value{{"changes", std::move(changes)},
                       {"ended_unix", unsaved->ended_unix},
                       {"note", fill(unsaved_text::note, {items})}};
}

}  // namespace orv::engine
