// How each document's records read and write, and the file steps every document shares: a whole
// file read within its bound, a file that does not read kept aside, a file replaced within it.
// Used by the data folder's readers and writer, and for the chain follow's kept heads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/data/file_aside.hpp"
#include "engine/data/records.hpp"
#include "engine/sent_list.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orv::engine::forms {

// The files hold the user's history and sites: only the user reads them.
inline constexpr mode_t kFileMode = 0600;

// The bound of a file by its name: the history and its journal grow with the payments.
std::uint64_t file_bound(std::string_view name);
// The whole file; none with `missing` set when there is no file, none alone when it cannot be
// read. Only a regular file within its bound (the name's, when 0) reads: opening it never waits
// (a FIFO would wait for a writer forever) and it is read no further than the bound (a link to
// /dev/zero never ends).
std::optional<std::string> read_whole(const std::filesystem::path& p, bool& missing, std::uint64_t bound = 0);
// Why a file did not read, in words ("it is not a regular file"; `bound` in bytes); empty when it
// is missing.
std::string unread_why(const platform::FileReadError& error, std::uint64_t bound);
// Why history.json or its previous version did not read when its text is no list of payments.
inline constexpr std::string_view not_a_history = "it does not hold a list of payments";
// Where a file that does not read is kept: "<name>.unreadable-<unix time>", numbered on when
// that is taken.
std::filesystem::path unreadable_path(const std::filesystem::path& p);
// The next save would overwrite the file, and with it the user's history, sites or node choice:
// it is kept under another name first (`unreadable_path`).
void keep_aside(const std::filesystem::path& p);
// The same for a file whose damage the page names: `why` is what is wrong with it, in words; one
// "engine: " line says where it went, or why it could not be moved.
FileAside set_aside(const std::filesystem::path& p, std::string why);
// Replaces a file with the text, the file it replaces kept as `previous` (renamed there before the
// new text takes its place: a stop between the two leaves `previous` alone). A missing file leaves
// `previous` as it is.
Status replace_keeping_previous(const std::filesystem::path& p, const std::filesystem::path& previous,
                                std::string_view text);
// Replaces a file with the text, unless the text is more than the reader takes.
Status replace_bounded(const std::filesystem::path& p, std::string_view text);

// Each record from its document's node; the field tables are the files' layouts.
json::JResult<Settings> read_settings_record(const json::Node& n);
json::JResult<WatchFile> read_watch_record(const json::Node& n);
json::JResult<Sent> read_sent_record(const json::Node& n);
json::JResult<std::vector<Sent>> read_sent_list(const json::Node& n);
json::JResult<std::vector<Site>> read_site_list(const json::Node& n);

// Each record as its file holds it, in declaration order.
json::Ordered settings_doc(const Settings& s);
json::Ordered watch_doc(const WatchFile& w);
// A record as history.json holds it: its signed bytes are a file of their own. Its members end
// with its `check`.
json::Ordered sent_doc(const Sent& s);
// A record as a journal line holds it: with its signed bytes while it keeps them, then its check.
json::Ordered sent_line_doc(const Sent& s);
// A record's check: the first 16 hex digits of the Keccak-256 of its other members (`check`
// itself left out) written compactly, keys sorted. A record read whose check is not that of its
// members is damaged.
std::string record_check(json::Value members);
json::Ordered sites_doc(const std::vector<Site>& sites);
// history.json's pretty text, one record at a time, so that no tree of the whole history is
// built: the same text as the whole array written pretty.
std::string history_text(const SentList& history);

}  // namespace orv::engine::forms
