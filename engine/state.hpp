// The engine's one shared state, and the block that holds it behind the state mutex.
//
// The state mutex guards memory only: nothing under it waits for a process, a socket or a disk.
// Node calls, signer calls, file writes and a user's answer all happen with it released. A step
// copies what it needs under the lock, waits without it, and takes the lock again to fold its
// result in only if what it was based on still holds. A data file is staged under the lock (its
// text, numbered) and written after it (`write_staged`), so the newest state reaches the disk
// last. Nothing read under the lock may wait on another lock that a wait holds: the signer
// link's mutex is never taken under it (the signer's process id is kept apart for the state
// view), and the website-request queue's mutex and the data writer's are held only for memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/settlement.hpp"
#include "core/chain/u256.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/chain/resend.hpp"
#include "engine/data/data_files.hpp"
#include "engine/data/unsaved.hpp"
#include "engine/history.hpp"
#include "engine/mono_clock.hpp"
#include "engine/send/quotes.hpp"
#include "engine/signer_link.hpp"
#include "engine/update/update_status.hpp"
#include "engine/wallet/biometric_state.hpp"
#include "engine/wallet/challenges.hpp"
#include "engine/wallet/scan_match.hpp"

namespace orv::engine {

// The website bridge port when none is given.
inline constexpr std::uint16_t default_bridge_port = 26811;

// The website-request queue, held here by handle only: the code that uses it includes its header,
// so that what sits below the bridge (sending, the chain follow, the data files) never reaches it.
struct RequestQueue;
// An empty queue, as every state starts with.
std::shared_ptr<RequestQueue> new_request_queue();

// Everything the engine knows. Every field is read and written only with the state mutex held
// (or, during start-up, before the state is shared).
struct EngineState {
    // ---- the node and the chain followed ----
    EndpointKind endpoint_kind = EndpointKind::Named;
    std::string endpoint_url;  // every node call goes here
    NodeDecidedBy node_decided_by = NodeDecidedBy::Setting;  // fixed at start
    ChainPreset chain;         // the preset that matches the node
    bool node_ok = false;
    std::string node_error;    // empty when none
    std::string genesis;       // as the node reported it
    std::uint64_t head_block = 0;
    std::uint64_t head_unix = 0;
    std::uint64_t node_chain_id = 0;
    bool balance_known = false;
    U256 balance;              // wei; meaningful only when `balance_known`
    // The wallet's count of payments at the block the balance was read at: its payments at lower
    // nonces are in the balance already. None when the node did not give it.
    std::optional<std::uint64_t> balance_count;
    std::deque<RecentHead> recent_heads;  // at most `max_recent_heads`, oldest first
    // The head the genesis was last read at: a doubt about it (a head that went back, a kept head
    // gone) is raised once per head, not at every refresh; one whose read failed stands until a
    // read answers it.
    std::optional<RecentHead> genesis_head;
    bool genesis_doubt = false;
    // The heads the last run saved beside the history scan, until a refresh reads a head: then they
    // are followed, when the node serves their chain, as the heads of this run would be.
    std::optional<KeptHeads> saved_heads;
    std::vector<ReorgRecord> reorgs;      // kept 7 days
    // A reorganisation's walk back with kept heads still to compare, the hashes of kept heads found
    // replaced (kept with the heads in their file), and when the walk may read again after a node
    // asked for a pause.
    std::optional<ReorgWalk> reorg_walk;
    std::deque<std::string> replaced_hashes;
    std::optional<Instant> walk_not_before;
    std::optional<Scan> history_scan;
    ScanRecovery scan_recovery;
    // history-scan.json and history-heads.json, each while its last save failed (the next save
    // tries again): the page names them.
    std::vector<SaveFailure> scan_save_failures;
    // history-scan.json or history-heads.json was held open by another program at its last read:
    // it is not damage, and it is read again at the next refresh.
    bool scan_file_held = false;
    bool heads_file_held = false;
    // Which scanned entries the history's records stand for, as the last state document found;
    // brought up to date by the next one.
    mutable ScanMatch scan_match;
    // The work rate of the blocks below `head_block`, read once per head for tracking.
    std::optional<WorkRate> work_rate;

    // ---- the user's files ----
    std::filesystem::path data_dir;
    Settings settings;
    std::optional<WatchFile> watch;  // present: the wallet is watch-only
    History history;
    // The followed payments whose signed bytes their file lost, as start-up read them: they cannot
    // be sent again, and the page says so while they are followed.
    std::vector<LostBytes> lost_bytes;
    // The data files that did not read and were moved aside (history.json, its journal, the recent
    // heads' file), as the reads found them: the page names them.
    std::vector<FileAside> data_aside;
    std::map<std::string, PaymentFollow> payment_follow;  // by the hash of each payment followed or at rest
    std::optional<FinalizedSeen> finalized_seen;
    // The wall clock the follow's time bounds are read on (Unix seconds): the engine's is the
    // system's; a test moves it on to pass the bounds without waiting for them.
    std::function<std::uint64_t()> follow_clock = &unix_now;
    // Each payment taken back, by hash, with its bytes, kept in history.json (its bytes in their
    // file) and read back at start: the follow looks for it, and brings its record back should the
    // node show it, for `rest_lookup_for` after it was taken back. The same bytes sent anew (an
    // envelope imported again) go one revision past it, so that the take-back's journal line,
    // should it land after theirs, never takes them back.
    std::map<std::string, Sent> taken_back;
    std::vector<NonceHold> nonce_holds;
    // The payments the follow sends again, for the worker that sends them; never replaced once shared.
    std::shared_ptr<ResendQueue> resends = std::make_shared<ResendQueue>();
    std::uint64_t last_nonce_hold = 0;
    std::vector<Site> sites;
    // Writes the four files above after the lock is let go; never replaced once shared.
    std::shared_ptr<DataFileWriter> files = std::make_shared<DataFileWriter>();
    // What the last run could not save before it ended, shown on the page for this run.
    std::optional<Unsaved> unsaved_at_exit;

    // ---- the signer ----
    SignerLink signer;  // never replaced once shared, so a call may run without the state lock
    json::Value cached_signer_status = json::Value::object();  // the last `status` answer
    std::uint64_t signer_status_id = 0;  // the signer request that gave it: an older answer is not kept
    // Moves on whenever what a payment was quoted for goes: a lock, another wallet, another chain.
    // A send whose signer call spans such a change does not go out.
    std::uint64_t wallet_epoch = 0;
    // Moves on whenever another wallet takes this one's place (created, imported, removed,
    // watch-only in or out): what a website asked of the old one is never done with the new one.
    std::uint64_t wallet_generation = 0;
    // A create or import is between its check and its fold: another waits its turn.
    bool wallet_setup = false;

    // ---- the page and the window host ----
    std::string host_token;  // 32 lower-case hex digits
    std::optional<std::filesystem::path> ui_dir;
    Instant last_activity;   // the last API request
    std::uint16_t bridge_port = default_bridge_port;
    bool bridge_listening = false;  // whether the bridge port is bound and served

    // ---- websites, payments and confirmations ----
    std::shared_ptr<RequestQueue> request_queue = new_request_queue();
    QuoteMap quotes;
    DroppedQuotes quotes_of_old_node;
    ChallengeList challenges;
    std::optional<HeldEnrolment> held_enrolment;
    BiometricState biometric;

    // ---- updates and policy ----
    UpdateStatus update;
    SettlementPolicy policy;
};

// Removes every open quote and moves the wallet epoch on, so that a send already past its quote
// does not go out either (a lock, another chain).
void drop_open_quotes(EngineState& state);

// The node in use, with the chain it serves, as the state knows it now.
NodeBasis node_basis(const EngineState& state);
// Another node is in use (another URL, or another chain or genesis behind it): the open quotes
// are dropped (kept by id only, to say why), and the website transactions waiting for the user
// are withdrawn.
void node_changed(EngineState& state);
// Another wallet took this one's place: open quotes go, the wallet epoch and generation move
// on, every website request waiting for the user is withdrawn, and the old wallet's balance and
// history scan are forgotten.
void wallet_changed(EngineState& state);

// The address of the wallet in use: the watched one, or the signer's (locked or not); none
// without a wallet.
std::optional<Address> wallet_address(const EngineState& state);

// The records history.json holds: the history's, then the payments taken back.
SentList history_file_records(const EngineState& state);
// The text of one data file as the state holds it, staged for writing after the lock.
StagedFile stage_file(const EngineState& state, DataFile file);
// The payment just appended to the history, staged for the journal.
StagedFile stage_last_sent(const EngineState& state);

// The state as start-up builds it before anything is read from the node or the signer: the
// devnet preset, the default policy, empty readings, and the clocks started now.
EngineState initial_engine_state(std::filesystem::path data_dir, Settings settings);

// The block that every thread shares: the state behind its mutex.
//
// `inconsistent` is set only by code that knows it left the state half-changed and cannot
// repair it; from then on API requests answer "engine lock", the bridge "engine busy", and the
// background ticks do nothing. An ordinary failure never sets it: routes return errors, and
// anything unexpected is caught where it happens and the engine goes on.
class SharedState {
public:
    explicit SharedState(EngineState state) : state_(std::move(state)) {}
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // The state with its mutex held for as long as the guard lives.
    class Guard {
    public:
        EngineState& operator*() const { return *state_; }
        EngineState* operator->() const { return state_; }

    private:
        friend class SharedState;
        Guard(std::unique_lock<std::mutex> lock, EngineState* state) : lock_(std::move(lock)), state_(state) {}
        std::unique_lock<std::mutex> lock_;
        EngineState* state_;
    };

    // Waits as long as it takes; none when the state was marked inconsistent. Every such lock
    // may change the state, so it moves the generation on.
    std::optional<Guard> lock();
    // The same lock for a caller that changes nothing the state document shows (the activity
    // stamp, the document itself): the generation stays.
    std::optional<Guard> lock_to_read();
    // Moved on by every `lock`; read with the lock held, it names the state as it stands.
    std::uint64_t generation() const { return generation_.load(); }

    // The state document built at one generation, for as long as nothing changes.
    struct Document {
        std::uint64_t generation = 0;
        std::vector<std::uint64_t> pending;  // the website requests it lists (they change outside this lock)
        std::vector<std::string> line;       // the sites whose connect waits in line (the same)
        std::uint64_t outcomes = 0;          // the website payments' outcomes it shows (the same)
        std::uint64_t save_failures = 0;     // the data writer's failure count it shows (the same)
        std::string bytes;                   // empty: none built yet
    };
    // Read and written with the lock held.
    Document& document() { return document_; }

    // The signer child's link: calls go one at a time through its own mutex, never under this one.
    SignerLink& signer_link() { return state_.signer; }
    // The data files' writer, which keeps what failed saves are to write again; never replaced
    // once shared either, so the way out reaches it without this lock.
    std::shared_ptr<DataFileWriter> data_files() const { return state_.files; }
    // The follow's payments to send again, reached by their worker without this lock.
    std::shared_ptr<ResendQueue> resends() const { return state_.resends; }
    // Marks the state inconsistent for the rest of the run, with one "engine: " line saying why.
    void mark_inconsistent(std::string_view why);
    bool inconsistent() const { return inconsistent_.load(); }

    // The refresher's sleep: until `when`, or until a refresh is asked for sooner (a wallet just
    // brought in, whose balance and history are then read at once). True when one was asked.
    bool sleep_until_refresh(Instant when);
    void refresh_soon();
    // The refreshes folded so far: moved on after each one, and waited for by a request that
    // needs the node read first. False when `until` came before the count passed `seen`.
    std::uint64_t refreshes_folded();
    void refresh_folded();
    bool wait_refresh_folded(std::uint64_t seen, Instant until);

private:
    std::mutex refresh_mutex_;  // guards `refresh_asked_` and `refreshes_folded_` only
    std::condition_variable refresh_cv_;
    std::condition_variable folded_cv_;
    bool refresh_asked_ = false;
    std::uint64_t refreshes_folded_ = 0;
    std::mutex mutex_;
    EngineState state_;
    std::atomic<bool> inconsistent_{false};
    std::atomic<std::uint64_t> generation_{0};
    Document document_;
};

}  // namespace orv::engine
