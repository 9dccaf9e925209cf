#include "engine/held_journal.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/data/data_files.hpp"
#include "engine/state.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

Sent held_payment(char digit, std::uint64_t nonce, PaymentState state) {
    Sent s;
    s.raw = "0x02" + std::string(100, digit);
    s.hash = hex_encode(keccak256(hex_decode(s.raw).value()));
    s.to = parse_address("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
    s.value = from_u64(nonce + 1);
    s.sent_unix = 1700000000 + nonce;
    s.sentences = {"Send"};
    s.from = s.to;
    s.nonce = nonce;
    s.state = state;
    return s;
}

std::vector<std::string> hashes_of(const History& history) {
    std::vector<std::string> out;
    for (const Sent& s : history) out.push_back(s.hash);
    return out;
}

// A journal another program held open at start was not read: the engine started on history.json
// alone. Until the journal reads, a payment is refused in its own words, a record for the journal
// is kept rather than appended, and whole histories written leave the journal as it is; once it
// reads, its records come into the history as a start takes them (a payment on its way that only
// it held, a take-back of a payment history.json has open), and the kept record follows.
TEST(HeldJournal, NothingIsSentOrWrittenIntoItUntilItIsReadOnceLetGo) {
    testing::TempDir dir;
    const Sent open = held_payment('a', 1, PaymentState::open);
    const Sent on_its_way = held_payment('b', 2, PaymentState::sending);
    Sent back = open;
    back.state = PaymentState::taken_back;
    back.revision = 1;
    ASSERT_TRUE(save_history(dir.path(), {open}));
    auto lines_writer = std::make_shared<DataFileWriter>();
    const std::string journal = stage_sent(lines_writer, dir.path(), on_its_way).text + "\n" +
                                stage_sent(lines_writer, dir.path(), back).text + "\n";
    testing::write_file(dir.path() / kHistoryJournal, journal);

    EngineState start = initial_engine_state(dir.path(), default_settings());
    start.history = History({open});
    start.files->hold_journal();
    SharedState shared(std::move(start));
    const std::shared_ptr<DataFileWriter> files = shared.data_files();

    const auto refused = sending_held(*files, {}, held_payment('c', 3, PaymentState::sending));
    ASSERT_TRUE(refused);
    EXPECT_EQ(format_error(*refused),
              "refused: history.journal is open in another program; the wallet sends nothing until it can read it.");
    Sent later = open;
    later.revision = 2;
    EXPECT_FALSE(write_staged(stage_sent(files, dir.path(), later)));
    ASSERT_TRUE(files->failure());
    EXPECT_EQ(files->failure()->file, std::string(kHistoryJournal));
    for (int i = 0; i < 3; ++i) {
        if (auto state = shared.lock()) (void)write_staged(stage_file(**state, DataFile::history));
    }
    EXPECT_EQ(testing::read_file(dir.path() / kHistoryJournal), journal);

    read_held_journal(shared);
    EXPECT_FALSE(files->journal_held());
    {
        auto state = shared.lock();
        ASSERT_TRUE(state);
        EXPECT_EQ(hashes_of((*state)->history), std::vector<std::string>{on_its_way.hash});
        EXPECT_EQ((*state)->history[0].state, PaymentState::open);
        EXPECT_EQ((*state)->history[0].raw, on_its_way.raw);
        EXPECT_TRUE((*state)->taken_back.contains(open.hash));
        EXPECT_FALSE(sending_held(*files, (*state)->taken_back, held_payment('c', 3, PaymentState::sending)));
    }
    // On disk as the engine holds it, and the kept record was written after it (history.json took
    // it in, as a newer state).
    std::vector<Sent> taken_back;
    const std::vector<Sent> read = read_history(dir.path(), nullptr, &taken_back);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].hash, on_its_way.hash);
    ASSERT_EQ(taken_back.size(), 1u);
    EXPECT_EQ(taken_back[0].hash, open.hash);
    EXPECT_FALSE(files->failure());
}

#ifdef _WIN32
// A journal another program opened without sharing reading: the start reads history.json without
// it, neither moving it aside nor counting it as damage, and says it is held.
TEST(HeldJournal, AJournalOpenInAnotherProgramIsNeitherReadNorMoved) {
    testing::TempDir dir;
    const Sent on_its_way = held_payment('b', 2, PaymentState::sending);
    auto writer = std::make_shared<DataFileWriter>();
    ASSERT_TRUE(write_staged(stage_sent(writer, dir.path(), on_its_way)));
    const fs::path journal = dir.path() / kHistoryJournal;
    HANDLE other = CreateFileW(journal.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    HistoryDamage damage;
    const std::vector<Sent> read = read_history(dir.path(), nullptr, nullptr, &damage);
    CloseHandle(other);
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(damage.journal_held);
    EXPECT_TRUE(damage.aside.empty());
    ASSERT_TRUE(fs::exists(journal));
    const std::optional<std::vector<Sent>> folded = fold_journal_let_go(dir.path(), read);
    ASSERT_TRUE(folded);
    ASSERT_EQ(folded->size(), 1u);
    EXPECT_EQ((*folded)[0].hash, on_its_way.hash);
}
#endif

}  // namespace
}  // namespace orv::engine
