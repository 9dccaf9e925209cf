// The signed bytes of a payment that is not final yet, each in a file of its own beside
// history.json ("history.signed-" and the payment's hash, holding "0x" hex), so that the history's
// size never carries them: the journal's record holds them until history.json takes it in, and the
// file is removed once no record on disk follows the payment.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/error.hpp"
#include "engine/data/records.hpp"
#include "engine/sent_list.hpp"

namespace orv::engine {

struct StagedFile;

// Only a transaction hash ("0x" and 64 lower-case hex digits) names a file: a record's hash is
// read from disk.
bool hash_names_file(std::string_view hash);
std::filesystem::path signed_bytes_path(const std::filesystem::path& data_dir, std::string_view hash);
// The hashes whose signed-bytes files are in the folder.
std::unordered_set<std::string> signed_bytes_files(const std::filesystem::path& data_dir);
// The bytes kept for a payment, when they are there and hash to it; empty otherwise.
std::string read_signed_bytes(const std::filesystem::path& data_dir, const std::string& hash);
// Whether the payment's file holds exactly these bytes (hex as kept).
bool signed_bytes_in_place(const std::filesystem::path& data_dir, const Sent& sent);

// A record on disk keeps its payment's bytes while the payment is followed (taken back too, when
// its record holds them).
bool follows_bytes(const Sent& sent);

// What the disk says of payments besides a whole history about to be written: the journal lines
// appended after it was staged, by hash, each the newest of its payment (true: it still follows it).
using LaterLines = std::unordered_map<std::string, bool>;

// The signed bytes of the followed payments in a whole history, each in its file before the
// history without them replaces the file and empties the journal that held them; a file that does
// not hold exactly the bytes the engine has (gone, or changed) is written again. `failed_at` names
// the file that could not be written.
Status place_signed_bytes(const StagedFile& staged, const LaterLines& later, std::filesystem::path& failed_at);
// After a whole history was written: every file of a payment that neither it nor a later journal
// line follows goes (with what a write cut short left of one), whatever order the writes came in.
void remove_unfollowed_bytes(const StagedFile& staged, const LaterLines& later);
// At start: every file of a payment no record read follows goes.
void remove_unfollowed_bytes(const std::filesystem::path& data_dir, const SentList& history);

}  // namespace orv::engine
