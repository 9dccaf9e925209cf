/*
 * Retries a journal that another program held open at start. It reads the held history and the
 * data directory under the read lock, then folds the journal with no lock held. Under the write
 * lock it installs the result only if the history is unchanged, then releases the hold and stages
 * history.json. The file itself is written after the lock is gone.
 */
#include "engine/held_journal.hpp"

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "engine/data/data_files.hpp"
#include "engine/send/turns.hpp"
#include "engine/state.hpp"

namespace orv::engine {

namespace {

std::vector<Sent> held_records(const EngineState& state) {
    const SentList records = history_file_records(state);
    return std::vector<Sent>(records.begin(), records.end());
}

}  // namespace

void read_held_journal(SharedState& shared) {
    const std::shared_ptr<DataFileWriter> files = shared.data_files();
    if (!files->journal_held()) return;
    std::optional<std::filesystem::path> data_dir;
    std::vector<Sent> before;
    if (auto state = shared.lock_to_read()) {
        data_dir = (*state)->data_dir;
        before = held_records(**state);
    }
    if (!data_dir) return;
    std::vector<Sent> taken_back;
    HistoryDamage damage;
    // The file read runs outside any lock, so the page is not held by it. An empty result calls
    // nothing else, so the hold stays and the next refresh tries again.
    std::optional<std::vector<Sent>> records = fold_journal_let_go(*data_dir, before, &taken_back, &damage);
    if (!records) return;
    std::optional<StagedFile> whole;
    if (auto state = shared.lock()) {
        EngineState& s = **state;
        if (held_records(s) != before) return;  // changed meanwhile: read again at the next refresh
        s.history = History(*records);
        // Cleared first so that only the take-backs this fold returns remain, rather than a mix
        // with the ones read at start.
        s.taken_back.clear();
        take_back_read(s, std::move(taken_back));
        s.data_aside.insert(s.data_aside.end(), damage.aside.begin(), damage.aside.end());
        // Let go in the same locked step that swaps the history, so no whole-history write sees
        // the journal free while the old records are still in place.
        files->let_go_journal();
        whole = stage_file(s, DataFile::history);
    }
    if (!whole) return;
    // The staged copy was taken under the lock; the message and the disk write come after it is
    // released.
    std::fprintf(stderr, "engine: %s was let go and read; the wallet sends again\n", std::string(kHistoryJournal).c_str());
    (void)write_staged(*whole);
}

}  // namespace orv::engine
