// The last pass before the process ends: what was kept after failed writes is written once more,
// and what still holds a change the disk lacks is named, within the exit's bound.
#include <algorithm>
#include <fstream>
#include <thread>

#include "engine/data/forms.hpp"
#include "engine/data/writer.hpp"
#include "engine/mono_clock.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

// The last pass's tries end this long before its deadline, so that what is still kept is named in
// the data folder before it; between rounds a short breath.
constexpr std::chrono::milliseconds kNamingRoom{600};
constexpr std::chrono::milliseconds kKeptRoundPause{250};

// The words of a change that the last pass could not save.
namespace change_text {
constexpr std::string_view setting = "{}: {}";
constexpr std::string_view payment = "the record of payment {}";
constexpr std::string_view site_connected = "site {} connected";
constexpr std::string_view site_removed = "site {} disconnected";
constexpr std::string_view sites_seen = "the sites' last visits";
constexpr std::string_view refused_mark = "the mark that payment {} was not sent";
constexpr std::string_view separator = ", ";
}  // namespace change_text

// A file's text as JSON; null when it is missing or does not read.
json::Value disk_json(const fs::path& p) {
    bool missing = false;
    const std::optional<std::string> text = forms::read_whole(p, missing);
    if (!text) return nullptr;
    auto value = json::parse(*text);
    return value ? std::move(*value) : json::Value();
}

std::string string_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return {};
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The way out reads a block of a file (a line of the journal) at least, and more while it has time.
constexpr std::size_t kNamingBlock = std::size_t{1} << 20;

// Whether `file` holds `text`, read a block at a time while `until` has not passed: a file not
// read through by then, or not read at all, does not hold it.
bool file_holds_until(const fs::path& file, std::string_view text, MonoClock::time_point until) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    std::ifstream in(file, std::ios::binary);
    std::string window;
    std::vector<char> block(kNamingBlock);
    for (bool first = true; in && (first || MonoClock::now() < until); first = false) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        window.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (window.find(text) != std::string::npos) return true;
        // What a match across the blocks' edge needs is kept.
        window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
    }
    return false;
}

// Whether history.json or the journal holds a record of this payment, looked for in their text
// rather than parsed whole, and only until `until`, so that the way out keeps its bound however
// large the history: a payment not found by then counts as unsaved. A journal line counts only
// when it reads (a line torn by a crash does not).
bool payment_saved(const fs::path& data_dir, const std::string& hash, MonoClock::time_point until) {
    if (file_holds_until(data_dir / kHistoryFile, "\"hash\": \"" + hash + "\"", until)) return true;
    const std::string compact = "\"hash\":\"" + hash + "\"";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(data_dir / kHistoryJournal, ec))) return false;
    std::ifstream journal(data_dir / kHistoryJournal, std::ios::binary);
    std::size_t read = 0;
    for (std::string line; std::getline(journal, line);) {
        if (line.find(compact) != std::string::npos) {
            if (auto record = json::parse(line); record && string_member(*record, "hash") == hash) return true;
        }
        read += line.size() + 1;
        if (read >= kNamingBlock && MonoClock::now() >= until) return false;
    }
    return false;
}

// A value as the note shows it: compact, and cut where it would fill the note.
std::string shown_value(const json::Value& v) {
    constexpr std::size_t kMost = 80;
    std::string text = json::write_compact(v);
    if (text.size() > kMost) text = text.substr(0, kMost) + "\u2026";
    return text;
}

// What a kept text holds that the data folder does not: the settings members that differ from
// the file's (or the defaults', when there is none), a journal record's payment when neither
// history.json nor the journal holds it, the sites connected or removed since the file was
// written. Empty when it holds nothing the folder lacks.
std::string change_of(const StagedFile& kept, MonoClock::time_point until) {
    // Every payment goes to the journal before anything else holds it, and a journal record that
    // could not be written is kept and named itself: a whole history.json kept holds nothing that
    // the disk (the file as last written and the journal) or a kept record does not.
    if (kept.file == DataFile::history && !kept.journal_record) return {};
    const auto text = json::parse(kept.text);
    if (!text) return {};
    std::vector<std::string> parts;
    if (kept.file == DataFile::history) {
        const std::string hash = string_member(*text, "hash");
        if (!payment_saved(kept.data_dir, hash, until)) parts.push_back(fill(change_text::payment, {hash}));
    } else if (kept.file == DataFile::settings && text->is_object()) {
        json::Value disk = disk_json(kept.data_dir / kSettingsFile);
        // Without a file the engine runs on the defaults.
        if (!disk.is_object()) disk = json::parse(json::write_pretty(forms::settings_doc(default_settings()))).value_or(disk);
        for (const auto& [key, value] : text->items()) {
            if (disk.is_object() && disk.contains(key) && disk[key] == value) continue;
            parts.push_back(fill(change_text::setting, {key, shown_value(value)}));
        }
    } else if (kept.file == DataFile::sites && text->is_array()) {
        const json::Value disk = disk_json(kept.data_dir / kSitesFile);
        const auto origins = [](const json::Value& list) {
            std::vector<std::string> out;
            if (list.is_array())
                for (const json::Value& site : list) out.push_back(string_member(site, "origin"));
            return out;
        };
        const std::vector<std::string> now = origins(*text), before = origins(disk);
        for (const std::string& o : now)
            if (std::find(before.begin(), before.end(), o) == before.end())
                parts.push_back(fill(change_text::site_connected, {o}));
        for (const std::string& o : before)
            if (std::find(now.begin(), now.end(), o) == now.end())
                parts.push_back(fill(change_text::site_removed, {o}));
        if (parts.empty()) parts.emplace_back(change_text::sites_seen);
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : std::string(change_text::separator)) + part;
    return out;
}

}  // namespace

std::vector<SaveFailure> DataFileWriter::write_kept_last(MonoClock::time_point deadline) {
    const MonoClock::time_point tries_end = deadline - kNamingRoom;
    // The files are read to name what is unsaved for half the room left, the rest to write it.
    const MonoClock::time_point naming_until = deadline - kNamingRoom / 2;
    std::unique_lock lock(mutex_);
    if (last_pass_) {
        // A second way out: the first one ends the process.
        turn_free_.wait(lock, [] { return false; });
    }
    last_pass_ = true;  // for good: the process ends after this pass, and no other pass starts
    // A pass under way is waited for only while a try could still start; what it leaves kept is
    // named all the same.
    bool trying = turn_free_.wait_until(lock, tries_end, [&] { return !writing_kept_; });
    // Each try waits for a held file only as long as the tries may last.
    const platform::HeldFileWaitUntil held_wait(tries_end);
    // What another program holds (a backup tool, an indexer, a copy) is often let go within
    // seconds: each round tries every kept text, the first round whatever the time (a try then
    // does not wait), the others while time is left.
    for (bool first = true; trying; first = false) {
        const std::vector<StagedFile> again = kept_texts();
        if (again.empty()) break;
        if (!first) {
            if (MonoClock::now() + kKeptRoundPause >= tries_end) break;
            lock.unlock();
            std::this_thread::sleep_for(kKeptRoundPause);
            lock.lock();
        }
        for (const StagedFile& s : again) {
            trying = first || MonoClock::now() < tries_end;
            if (!trying) break;
            lock.unlock();
            (void)write(s, tries_end);
            lock.lock();
        }
    }
    // The marks still missing, once, while a try may still end in time.
    if (trying && !unmarked_.empty() && MonoClock::now() < tries_end) {
        lock.unlock();
        (void)write_marks(tries_end);
        lock.lock();
    }
    std::vector<SaveFailure> marks_left;
    for (const auto& [hash, u] : unmarked_) {
        marks_left.push_back(failure_of(hash, u));
        marks_left.back().change = fill(change_text::refused_mark, {hash});
    }
    std::vector<const Kept*> left;
    for (const auto& k : kept_files_)
        if (k) left.push_back(&*k);
    for (const Kept& k : kept_records_) left.push_back(&k);
    std::sort(left.begin(), left.end(),
              [](const Kept* a, const Kept* b) { return a->staged.number < b->staged.number; });
    std::vector<std::pair<SaveFailure, StagedFile>> out_kept;
    for (const Kept* k : left) out_kept.emplace_back(failure_of(*k), k->staged);
    lock.unlock();
    // The disk is read without the lock. A kept text that holds nothing the disk lacks lost
    // nothing, and is not named.
    std::vector<SaveFailure> out = std::move(marks_left);
    for (auto& [failure, staged] : out_kept) {
        failure.change = change_of(staged, naming_until);
        if (!failure.change.empty()) out.push_back(std::move(failure));
    }
    return out;
}

}  // namespace orv::engine
