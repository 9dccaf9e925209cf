// The JSON forms the engine itself settles: the unsigned envelope it hands to the signer and the
// page, the signed envelope it reads back, and the rows of the history scan file. The records and
// their readers are the shared library's; what is added here is the engine's member order and the
// order of the scan rows.
#pragma once

#include <string>
#include <vector>

#include "core/chain/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/chain/scan_entry.hpp"

namespace orv::engine {

// A sorted map: members in ascending order of their names, the transaction's "type" among them.
// Nothing in the records can make it fail.
json::Value encode_unsigned_envelope_json(const UnsignedEnvelope& envelope);
// A JSON array of strings, order kept.
json::Value encode_string_list_json(const std::vector<std::string>& texts);
// From the signer's answer or an imported envelope: object or seven-element array. A failure is
// a Json error carrying the reader's message (no position: the value is already parsed).
Result<SignedEnvelope> decode_signed_envelope_json(const json::Value& value);

// One row of the scan file: object or ten-element array, every member required; errors read from
// text carry their line and column.
json::JResult<Entry> decode_scan_entry_json(const json::Node& node);
// The members in declaration order, for the compact scan file.
json::Ordered encode_scan_entry_json(const Entry& entry);
// Newest first: greater block, then greater time; equal rows keep their order.
void sort_scan_entries(std::vector<Entry>& entries);

}  // namespace orv::engine
