/*
 * Provides the engine's JSON forms on top of the shared library's records and readers. The
 * unsigned envelope becomes a sorted value, and the signed envelope is read from an already parsed
 * value. Scan rows are read through a field table and written through an ordered object. The table
 * and the writer list the ten members in the same order, so a written row reads back whether it is
 * an object or an array.
 */
#include "engine/json_forms.hpp"

#include <algorithm>
#include <array>

#include "core/chain/records.hpp"

namespace orv::engine {

namespace {

using json::Field;

// Each entry pairs a member name with its reader. An array row is read by position in this order,
// so reordering the table changes which element fills which member.
const std::array<Field<Entry>, 10> kEntryFields = {
    member_field("hash", &Entry::hash, json::read_string),
    member_field("kind", &Entry::kind, json::read_string),
    member_field("block", &Entry::block, json::read_u64),
    member_field("block_hash", &Entry::block_hash, json::read_string),
    member_field("from", &Entry::from, json::read_string),
    member_field("to", &Entry::to, json::read_string),
    member_field("value", &Entry::value, json::read_string),
    member_field("fee", &Entry::fee, json::read_string),
    member_field("ok", &Entry::ok, json::read_bool),
    member_field("time", &Entry::time, json::read_u64),
};

}  // namespace

json::Value encode_unsigned_envelope_json(const UnsignedEnvelope& envelope) {
    // The library writes the declared order; a dynamic value re-sorts every level.
    return json::Value(unsigned_envelope_json(envelope));
}

json::Value encode_string_list_json(const std::vector<std::string>& texts) {
    json::Value list = json::Value::array();
    for (const std::string& t : texts) list.push_back(t);
    return list;
}

Result<SignedEnvelope> decode_signed_envelope_json(const json::Value& value) {
    auto envelope = read_signed_envelope_value(json::to_node(value));
    if (!envelope) return fail(CoreError::from_json(std::move(envelope.error())));
    return std::move(*envelope);
}

json::JResult<Entry> decode_scan_entry_json(const json::Node& node) {
    Entry out;
    // read_record fills `out` in place. On failure its error is passed on unchanged, so a row read
    // from text keeps the reader's line and column.
    if (auto r = json::read_record<Entry>(node, "Entry", kEntryFields, out); !r) return json::jfail(std::move(r.error()));
    return out;
}

json::Ordered encode_scan_entry_json(const Entry& entry) {
    json::Ordered o = json::Ordered::object();
    o["hash"] = entry.hash;
    o["kind"] = entry.kind;
    o["block"] = entry.block;
    o["block_hash"] = entry.block_hash;
    o["from"] = entry.from;
    o["to"] = entry.to;
    o["value"] = entry.value;
    o["fee"] = entry.fee;
    o["ok"] = entry.ok;
    o["time"] = entry.time;
    return o;
}

void sort_scan_entries(std::vector<Entry>& entries) {
    // stable_sort keeps rows with equal block and time in their input order. For example, (block
    // 5, time 10), (7, 1), (5, 12) come out as (7, 1), (5, 12), (5, 10).
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.block != b.block) return a.block > b.block;
        return a.time > b.time;
    });
}

}  // namespace orv::engine
