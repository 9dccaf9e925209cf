#include "engine/data/writer.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "core/paths.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/mono_clock.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view journal_full = "{} would grow past the {} bytes the wallet reads back";
constexpr std::string_view turn_late = "another write of the file was still under way";

constexpr std::array<std::string_view, 4> kFileNames = {kSettingsFile, kWatchFile, kHistoryFile, kSitesFile};

Status save_document(const fs::path& data_dir, std::string_view name, const json::Ordered& doc) {
    return forms::replace_bounded(data_dir / name, json::write_pretty(doc));
}

// Where a failed write was refused, as SaveFailure says. Looked at after the write, without the
// writer's lock.
std::pair<fs::path, bool> refusal_of(const StagedFile& staged, const fs::path& path) {
    std::error_code ec;
    if (!staged.journal_record) {
        const fs::path temp = platform::replace_temp_path(path);
        if (fs::exists(fs::symlink_status(temp, ec))) return {temp, true};
    }
    const fs::path target = staged.journal_record ? staged.data_dir / kHistoryJournal : path;
    const auto st = fs::symlink_status(target, ec);
    return {target, fs::exists(st) && !fs::is_regular_file(st)};
}

// The file a failed write names: its own, or the payment's signed-bytes file that history.json
// waits for.
std::string failed_file_name(const StagedFile& staged, const fs::path& refused) {
    const std::string name = path_to_utf8(refused.filename());
    if (name.starts_with(kSignedBytesPrefix)) return name.substr(0, std::min(name.size(), kSignedBytesPrefix.size() + 66));
    if (name.starts_with(kRefusedPrefix)) return name.substr(0, std::min(name.size(), kRefusedPrefix.size() + 66));
    return std::string(staged.journal_record ? kHistoryJournal : data_file_name(staged.file));
}

StagedFile staged(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, DataFile file, std::string text) {
    const std::uint64_t number = writer->next_number();
    StagedFile s;
    s.writer = std::move(writer);
    s.data_dir = data_dir;
    s.file = file;
    s.number = number;
    s.text = std::move(text);
    return s;
}

// One staged text onto the disk: the bytes and marks it needs first, then the text (appended to
// the journal, or replacing its file), then the bytes and marks it ends. `failed_at` names a bytes
// file or a mark that could not be written; `marks` gets what making each mark came to (one that
// could not be made does not hold the text back: the text says "not sent" too).
Status put_staged(const StagedFile& s, std::string_view text, const BytesPlan& plan, fs::path& failed_at,
                  std::vector<MarkOutcome>& marks) {
    if (auto placed = place_signed_bytes(s, plan.later, failed_at); !placed) return placed;
    if (auto unmarked = unmark_sent_anew(s, failed_at); !unmarked) return unmarked;
    marks = place_refused_marks(s, plan.newest_line, plan.later);
    Status done;
    if (s.journal_record) {
        const fs::path journal = s.data_dir / kHistoryJournal;
        std::error_code ec;
        const std::uintmax_t size = fs::is_regular_file(journal, ec) ? fs::file_size(journal, ec) : 0;
        if (!ec && size + text.size() + 2 > kMostHistoryBytes)
            return fail(CoreError::refused(fill(journal_full, {kHistoryJournal, std::to_string(kMostHistoryBytes)})));
        done = platform::append_line_synced(journal, text, forms::kFileMode);
    } else {
        const fs::path path = s.data_dir / data_file_name(s.file);
        // history.json's last version stays beside it: the journal's lines are dropped only once both
        // hold them, and it is read when history.json does not.
        done = s.file == DataFile::history ? forms::replace_keeping_previous(path, s.data_dir / kHistoryPrevFile, text)
                                           : forms::replace_bounded(path, text);
    }
    if (!done || !s.records || plan.keep_files) return done;
    if (!s.journal_record) {
        remove_unfollowed_bytes(s, plan.later);
        remove_unheld_marks(s, plan.later);
    } else if (plan.newest_line) {
        std::error_code ec;
        for (const Sent& sent : *s.records) {
            if (!hash_names_file(sent.hash)) continue;
            if (!follows_bytes(sent)) {
                fs::remove(signed_bytes_path(s.data_dir, sent.hash), ec);
            } else if (!sent.raw.empty() && sent.state != PaymentState::sending &&
                       !signed_bytes_in_place(s.data_dir, sent)) {
                // Its bytes in their file too, once a line holds them after the broadcast: a journal
                // lost or cut then still leaves them, read back as a payment on its way. Not at the
                // line before the broadcast: a file made then weighs on the next sync on the
                // payment's way to the node. Unsynced: the synced line holds them through a crash
                // (a copy torn then does not read as theirs), and the next whole history syncs the
                // file before the line may go. Should this write fail, that history places them.
                (void)platform::replace_file_unsynced(signed_bytes_path(s.data_dir, sent.hash), sent.raw, forms::kFileMode);
            }
        }
    }
    return done;
}

// One line on standard error for a save that failed and is kept.
void log_kept(const std::string& name, const std::string& why) {
    std::fprintf(stderr, "engine: %s could not be saved (%s); it is kept and written again at the next save\n",
                 name.c_str(), why.c_str());
}

std::string mark_file_name(const std::string& hash) { return std::string(kRefusedPrefix) + hash; }

}  // namespace

std::string_view data_file_name(DataFile file) { return kFileNames.at(static_cast<std::size_t>(file)); }

Status save_settings(const fs::path& data_dir, const Settings& settings) {
    return save_document(data_dir, kSettingsFile, forms::settings_doc(settings));
}

Status save_history(const fs::path& data_dir, const std::vector<Sent>& history) {
    StagedFile whole;
    whole.data_dir = data_dir;
    whole.file = DataFile::history;
    whole.records = SentList(history);
    fs::path failed_at;
    std::vector<MarkOutcome> marks;
    return put_staged(whole, staged_text(whole), BytesPlan{}, failed_at, marks);
}

Status save_sites(const fs::path& data_dir, const std::vector<Site>& sites) {
    return save_document(data_dir, kSitesFile, forms::sites_doc(sites));
}

Status save_watch_file(const fs::path& data_dir, const WatchFile& watch) {
    return save_document(data_dir, kWatchFile, forms::watch_doc(watch));
}

Result<std::string> encode_watch_file_json(const WatchFile& watch) { return json::write_pretty(forms::watch_doc(watch)); }

std::string staged_text(const StagedFile& s) {
    if (s.file == DataFile::history && !s.journal_record && s.records) return forms::history_text(*s.records);
    return s.text;
}

Status DataFileWriter::write(const StagedFile& staged, std::optional<MonoClock::time_point> turn_until) {
    const fs::path path = staged.data_dir / data_file_name(staged.file);
    const bool history = staged.file == DataFile::history;
    // A whole history's text is built before its turn, so that a payment's record waits for the
    // disk only, not for the text of every payment.
    const bool built = history && !staged.journal_record && staged.records;
    const std::string built_text = built ? staged_text(staged) : std::string();
    std::unique_lock lock(mutex_);
    Turn& turn = turns_.at(static_cast<std::size_t>(staged.file));
    if (!turn_until) {
        turn_free_.wait(lock, [&] { return !turn.busy; });
    } else if (!turn_free_.wait_until(lock, *turn_until, [&] { return !turn.busy; })) {
        return fail(CoreError::refused(std::string(turn_late)));
    }
    // A whole file written since holds this state or a newer one. (A record staged before a whole
    // history.json that was written is in that file.)
    if (staged.number <= turn.written) {
        note_outcome(staged, Status{});  // a kept text that one written since holds goes
        return {};
    }
    // Nothing goes into a journal that was not read: it is appended to once it has been.
    if (staged.journal_record && journal_held_) {
        const Status held = fail(CoreError::refused(std::string(mark_text::journal_held)));
        const bool newly_kept = note_outcome(staged, held, staged.data_dir / kHistoryJournal, false);
        lock.unlock();
        if (newly_kept) log_kept(std::string(kHistoryJournal), format_error(held.error()));
        return held;
    }
    // The journal may be emptied only when every record in it is in the text written and in the
    // previous version kept beside it: the whole history written last in this run, when there was
    // one (history.json missing, the previous version stays as it was).
    const bool whole = history && !staged.journal_record;
    const std::uint64_t written_before = turn.written;
    const std::uint64_t prev_before = prev_written_;
    const std::uint64_t journal_last = journal_last_;
    const bool journal_held = journal_held_;
    const BytesPlan plan = history ? bytes_plan(staged, turn.written) : BytesPlan{};
    turn.busy = true;
    lock.unlock();
    std::error_code ec;
    const std::uint64_t prev_after = whole && fs::is_regular_file(fs::symlink_status(path, ec)) ? written_before : prev_before;
    const bool empty_journal =
        whole && !journal_held && journal_last < staged.number && prev_after != 0 && journal_last < prev_after;

    fs::path failed_at;
    std::vector<MarkOutcome> marks;
    Status done =
        put_staged(staged, built ? std::string_view(built_text) : std::string_view(staged.text), plan, failed_at, marks);
    bool emptied = false;
    if (done && empty_journal) emptied = platform::truncate_synced(staged.data_dir / kHistoryJournal).has_value();
    const auto [refused, in_the_way] =
        done ? std::pair<fs::path, bool>{} : refusal_of(staged, failed_at.empty() ? path : failed_at);

    lock.lock();
    turn.busy = false;
    if (done && staged.journal_record) {
        journal_last_ = std::max(journal_last_, staged.number);
        journal_holds_ = true;
        note_line(staged, turn.written);
    } else if (done) {
        if (whole) prev_written_ = prev_after;
        turn.written = staged.number;
        if (emptied) journal_holds_ = false;
        if (history) std::erase_if(lines_since_whole_, [&](const auto& l) { return l.second.number <= staged.number; });
    }
    const bool newly_kept = note_outcome(staged, done, refused, in_the_way);
    const auto newly_unmarked = note_marks(staged.number, staged.data_dir, std::move(marks));
    turn_free_.notify_all();
    lock.unlock();
    if (newly_kept) log_kept(failed_file_name(staged, refused), format_error(done.error()));
    for (const auto& [name, why] : newly_unmarked) log_kept(name, why);
    return done;
}

void DataFileWriter::keep_bytes_files() {
    std::lock_guard lock(mutex_);
    keep_bytes_files_ = true;
}

void DataFileWriter::hold_journal() {
    std::lock_guard lock(mutex_);
    journal_held_ = true;
}

void DataFileWriter::let_go_journal() {
    std::lock_guard lock(mutex_);
    journal_held_ = false;
}

bool DataFileWriter::journal_held() {
    std::lock_guard lock(mutex_);
    return journal_held_;
}

std::optional<std::string> DataFileWriter::unmarked(const std::string& hash) {
    std::lock_guard lock(mutex_);
    const auto it = unmarked_.find(hash);
    if (it == unmarked_.end()) return std::nullopt;
    return it->second.error;
}

std::vector<std::pair<std::string, std::string>> DataFileWriter::note_marks(std::uint64_t number, const fs::path& data_dir,
                                                                            std::vector<MarkOutcome> outcomes) {
    std::vector<std::pair<std::string, std::string>> newly;
    bool changed = false;
    for (MarkOutcome& o : outcomes) {
        if (o.done) {
            changed = unmarked_.erase(o.hash) > 0 || changed;
            continue;
        }
        Unmarked failed{number, data_dir, format_error(o.done.error()), o.refused, o.in_the_way};
        const auto [it, added] = unmarked_.try_emplace(o.hash, failed);
        if (added) {
            newly.emplace_back(mark_file_name(o.hash), failed.error);
        } else {
            failed.number = it->second.number;  // named by when it first failed
            it->second = std::move(failed);
        }
        changed = true;
    }
    if (changed) failure_changes_.fetch_add(1);
    return newly;
}

Status DataFileWriter::write_marks(std::optional<MonoClock::time_point> turn_until) {
    std::unique_lock lock(mutex_);
    Turn& turn = turns_.at(static_cast<std::size_t>(DataFile::history));
    if (!turn_until) {
        turn_free_.wait(lock, [&] { return !turn.busy; });
    } else if (!turn_free_.wait_until(lock, *turn_until, [&] { return !turn.busy; })) {
        return fail(CoreError::refused(std::string(turn_late)));
    }
    if (unmarked_.empty()) return {};
    const std::map<std::string, Unmarked> missing = unmarked_;
    turn.busy = true;
    lock.unlock();
    std::vector<MarkOutcome> outcomes;
    Status first;
    for (const auto& [hash, u] : missing) {
        outcomes.push_back(make_refused_mark(u.data_dir, hash));
        if (!outcomes.back().done && first) first = outcomes.back().done;
    }
    lock.lock();
    turn.busy = false;
    for (MarkOutcome& o : outcomes) {
        const auto it = unmarked_.find(o.hash);
        if (it == unmarked_.end()) continue;
        (void)note_marks(it->second.number, it->second.data_dir, {std::move(o)});
    }
    turn_free_.notify_all();
    return first;
}

BytesPlan DataFileWriter::bytes_plan(const StagedFile& staged, std::uint64_t whole_written) const {
    BytesPlan plan;
    plan.keep_files = keep_bytes_files_;
    if (!staged.records) return plan;
    if (!staged.journal_record) {
        for (const auto& [hash, line] : lines_since_whole_)
            if (line.number > staged.number) plan.later.emplace(hash, line.follows);
        return plan;
    }
    // A line older than the whole history written, or than another line of its payment, says
    // nothing the disk does not already hold newer.
    plan.newest_line = staged.number > whole_written;
    for (const Sent& sent : *staged.records) {
        const auto line = lines_since_whole_.find(sent.hash);
        if (line != lines_since_whole_.end() && line->second.number > staged.number) plan.newest_line = false;
    }
    return plan;
}

void DataFileWriter::note_line(const StagedFile& staged, std::uint64_t whole_written) {
    if (!staged.records || staged.number <= whole_written) return;
    for (const Sent& sent : *staged.records) {
        LineMark& line = lines_since_whole_[sent.hash];
        if (line.number < staged.number) line = LineMark{staged.number, follows_bytes(sent)};
    }
}

bool DataFileWriter::note_outcome(const StagedFile& staged, const Status& done, const fs::path& refused,
                                  bool in_the_way) {
    const bool kept_before = !kept_records_.empty() || std::any_of(kept_files_.begin(), kept_files_.end(),
                                                                   [](const auto& k) { return k.has_value(); });
    bool newly_kept = false;
    const std::size_t index = static_cast<std::size_t>(staged.file);
    if (!done && staged.file != DataFile::watch && !staged.must_land) {
        Kept kept{staged, format_error(done.error()), refused, in_the_way};
        kept.staged.writer.reset();  // the writer holding itself would never go
        if (staged.journal_record) {
            auto it = std::find_if(kept_records_.begin(), kept_records_.end(),
                                   [&](const Kept& k) { return k.staged.number == staged.number; });
            newly_kept = it == kept_records_.end();
            if (newly_kept) kept_records_.push_back(std::move(kept));
            else *it = std::move(kept);
        } else if (!kept_files_.at(index) || kept_files_.at(index)->staged.number <= staged.number) {
            newly_kept = !kept_files_.at(index) || kept_files_.at(index)->staged.number < staged.number;
            kept_files_.at(index) = std::move(kept);
        }
    } else if (done && staged.journal_record) {
        std::erase_if(kept_records_, [&](const Kept& k) { return k.staged.number == staged.number; });
    }
    // What a whole text written since holds is no longer kept.
    for (std::size_t i = 0; i < kept_files_.size(); ++i) {
        if (kept_files_[i] && kept_files_[i]->staged.number <= turns_[i].written) kept_files_[i].reset();
    }
    const std::uint64_t history_written = turns_.at(static_cast<std::size_t>(DataFile::history)).written;
    std::erase_if(kept_records_, [&](const Kept& k) { return k.staged.number <= history_written; });
    const bool kept_after = !kept_records_.empty() || std::any_of(kept_files_.begin(), kept_files_.end(),
                                                                  [](const auto& k) { return k.has_value(); });
    if (kept_before || kept_after) failure_changes_.fetch_add(1);
    return newly_kept;
}

bool DataFileWriter::journal_pending() {
    std::lock_guard lock(mutex_);
    return journal_holds_ || !kept_records_.empty();
}

std::vector<StagedFile> DataFileWriter::kept_texts() const {
    std::vector<StagedFile> out;
    for (const auto& k : kept_files_)
        if (k) out.push_back(k->staged);
    for (const Kept& k : kept_records_) out.push_back(k.staged);
    return out;
}

Status DataFileWriter::write_kept(const std::vector<std::uint64_t>& just_tried) {
    std::vector<StagedFile> again;
    {
        std::lock_guard lock(mutex_);
        if (writing_kept_ || last_pass_) return {};
        again = kept_texts();
        std::erase_if(again, [&](const StagedFile& s) {
            return std::find(just_tried.begin(), just_tried.end(), s.number) != just_tried.end();
        });
        if (again.empty() && unmarked_.empty()) return {};
        writing_kept_ = true;
    }
    Status first;
    for (const StagedFile& s : again) {
        if (auto w = write(s); !w && first) first = std::move(w);
    }
    if (auto m = write_marks(); !m && first) first = std::move(m);
    std::lock_guard lock(mutex_);
    writing_kept_ = false;
    turn_free_.notify_all();  // a last pass may be waiting for this one
    return first;
}

SaveFailure DataFileWriter::failure_of(const Kept& kept) {
    return SaveFailure{failed_file_name(kept.staged, kept.refused), kept.error, kept.refused, kept.in_the_way, {},
                       kept.staged.data_dir};
}

std::optional<SaveFailure> DataFileWriter::failure() {
    std::lock_guard lock(mutex_);
    const Kept* newest = nullptr;
    for (const auto& k : kept_files_)
        if (k && (newest == nullptr || k->staged.number > newest->staged.number)) newest = &*k;
    for (const Kept& k : kept_records_)
        if (newest == nullptr || k.staged.number > newest->staged.number) newest = &k;
    // A missing mark is named before any other: nothing is sent in its payment's turn until it is made.
    const std::pair<const std::string, Unmarked>* mark = nullptr;
    for (const auto& m : unmarked_)
        if (mark == nullptr || m.second.number > mark->second.number) mark = &m;
    if (mark != nullptr) return failure_of(mark->first, mark->second);
    if (newest == nullptr) return std::nullopt;
    return failure_of(*newest);
}

SaveFailure DataFileWriter::failure_of(const std::string& hash, const Unmarked& u) {
    return SaveFailure{mark_file_name(hash), u.error, u.refused, u.in_the_way, {}, u.data_dir};
}

StagedFile stage_settings(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const Settings& settings) {
    return staged(std::move(writer), data_dir, DataFile::settings, json::write_pretty(forms::settings_doc(settings)));
}

StagedFile stage_sites(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const std::vector<Site>& sites) {
    return staged(std::move(writer), data_dir, DataFile::sites, json::write_pretty(forms::sites_doc(sites)));
}

StagedFile stage_watch_file(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const WatchFile& watch) {
    return staged(std::move(writer), data_dir, DataFile::watch, json::write_pretty(forms::watch_doc(watch)));
}

StagedFile stage_history(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir,
                         const SentList& history) {
    StagedFile s = staged(std::move(writer), data_dir, DataFile::history, {});
    s.records = history;
    return s;
}

StagedFile stage_sent(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const Sent& sent) {
    // The journal's record keeps the payment's bytes until a whole history.json takes it in, so
    // that a payment costs one synced write; the journal is emptied then.
    const json::Ordered record = forms::sent_line_doc(sent);
    StagedFile s = staged(std::move(writer), data_dir, DataFile::history, json::write_compact(record));
    s.journal_record = true;
    s.records = SentList{sent};
    return s;
}

Status write_staged(const std::vector<StagedFile>& staged) {
    Status first;
    std::vector<DataFileWriter*> writers;
    std::vector<std::uint64_t> failed;  // not tried again at once: the cause is likely still there
    for (const StagedFile& s : staged) {
        if (auto w = s.writer->write(s); !w) {
            failed.push_back(s.number);
            if (first) first = std::move(w);
        }
        if (std::find(writers.begin(), writers.end(), s.writer.get()) == writers.end()) writers.push_back(s.writer.get());
    }
    for (DataFileWriter* w : writers) (void)w->write_kept(failed);
    return first;
}

}  // namespace orv::engine
