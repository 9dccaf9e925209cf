// The signed bytes of a payment that is not final yet, each in a file of its own beside
// history.json ("history.signed-" and the payment's hash, holding "0x" hex), so that the history's
// size never carries them: the journal's record holds them until history.json takes it in, and the
// file is removed once the payment is final.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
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

// The signed bytes of the open payments in a whole history, each in its file before the history
// without them replaces the file and empties the journal that held them.
Status place_signed_bytes(const StagedFile& staged);
// After the records were written: the bytes of the payments they hold as final, and of those
// taken back, are no longer needed.
void remove_spent_bytes(const StagedFile& staged);
// Removes the signed-bytes files of the payments that `history` holds as final (a crash between a
// payment's last record and the removal leaves one).
void remove_settled_bytes(const std::filesystem::path& data_dir, const SentList& history);

}  // namespace orv::engine
