// The engine's own documents in the data folder: settings.json, watch.json, history.json and
// sites.json, their records and the bounds of what the wallet reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "engine/data/payment_states.hpp"

namespace orv::engine {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kWatchFile = "watch.json";
inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kSitesFile = "sites.json";
// One history record per line, each synced before its payment is reported sent; folded into
// history.json when it is next rewritten.
inline constexpr std::string_view kHistoryJournal = "history.journal";
// history.json as it was before its last rewrite: a journal line is dropped only once both hold it,
// and the history is read from it when history.json does not read.
inline constexpr std::string_view kHistoryPrevFile = "history.prev.json";
// The signed bytes of a payment that is not final yet, in a file of its own beside history.json
// ("history.signed-" and the payment's hash; "0x" hex), so that the history's size never carries
// them: the journal's record holds them until history.json takes it in, and the file is removed
// once the payment is final.
inline constexpr std::string_view kSignedBytesPrefix = "history.signed-";
// An empty file ("history.refused-" and the payment's hash) made when the node refused a payment
// for itself, before the user is told it was not sent: a payment told so is never sent on the word
// of a record that damage changed, or lost, beside its signed bytes.
inline constexpr std::string_view kRefusedPrefix = "history.refused-";
// The largest signed transaction the wallet keeps or sends: nodes refuse larger ones.
inline constexpr std::size_t kMostSignedTxBytes = 131072;
// The most a data file may hold: the reader reads no more, so the writer writes no more either.
// history.json grows with every payment (100,000 records are far inside); the others stay small.
inline constexpr std::uint64_t kMostHistoryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMostFileBytes = std::uint64_t{16} << 20;

// The members are in the order the file holds them; the initial values are those a file may leave
// out (`rpc`, `idle_lock_min` and `theme` it must hold).
struct Settings {
    std::string rpc;
    bool rpc_named = false;
    std::uint64_t idle_lock_min = 5;
    bool ask_on_open = true;
    bool auto_update = true;
    std::string theme = "system";
    bool bridge_on = true;
    std::vector<json::Value> tokens;  // each kept as the JSON value it is
};

// A token a website asked the wallet to show; stored in `Settings::tokens` as a JSON object.
struct WatchedToken {
    Address address;
    std::string origin;
    std::string symbol;
};

struct WatchFile {
    bool watch_only = true;
    Address address;
    std::uint64_t created_unix = 0;
};

// One payment the engine broadcast.
struct Sent {
    std::string hash;
    Address to;
    U256 value;
    std::uint64_t sent_unix = 0;
    std::vector<std::string> sentences;
    // The chain it was sent on, judged only there: 0 and empty in records written before they
    // were kept (judged by any node), an empty genesis when the node gave none.
    std::uint64_t chain_id = 0;
    std::string genesis;
    // Who sent it with which nonce, so that a payment the node never showed counts as dropped
    // only once the sender's nonce has passed it: the zero address in records written before.
    Address from;
    std::uint64_t nonce = 0;
    // Records written before these were kept read as open, without bytes.
    PaymentState state = PaymentState::open;
    // Included or reverted: in this block (its hash in `block_hash`); passed or dropped: the head at
    // which its nonce was first seen passed without it.
    std::uint64_t block = 0;
    // The signed bytes as "0x" hex until the payment is final on the node (its block, or the
    // block at which its nonce was seen passed without it, deep enough), so that the engine can
    // send the same payment again and reads it on; empty once it is final. On disk they are a
    // file of their own (kSignedBytesPrefix), never a member of history.json's records.
    std::string raw;
    // The hash of the block it is in, as the receipt gave it; empty in records written before.
    std::string block_hash;
    // Moves on with every change of the record after its first, so that the newest of its journal
    // lines wins whatever order they were read in; 0 in records written before it was kept.
    std::uint64_t revision = 0;
    // Followed, but the file that kept its signed bytes was missing or did not hold them when the
    // history was read (`raw` empty): it cannot be sent again if the node forgets it. On disk every
    // record whose bytes are kept in their file says so (`bytes_file`), read into this member and
    // settled by the reader, so that a file gone while the wallet was closed is noticed.
    bool bytes_lost = false;
    // The head the engine had read when it broadcast the payment: a later lookup answered by a
    // backend whose head is below it could not have seen the payment. 0 when not known.
    std::uint64_t broadcast_head = 0;
    // The origin of the website that asked for the payment, as its request gave it; empty for the
    // wallet's own payments and in records written before it was kept.
    std::string site = {};
    // Waiting, but the node does not take it: its nonce went to the next payment ("lent" on disk,
    // so that a restart does not take the nonce back from the payment that has it now).
    bool lent = false;
    // Its turn passed (or, taken back, passed for good): when the read that first saw it pass was
    // made (that read's head is `block`), and when a later read that met the follow's bounds for a
    // drop still showed neither it nor its receipt. A drop rests on both, so a restart in between
    // does not start the wait again shorter. 0: none.
    std::uint64_t passed_unix = 0;
    std::uint64_t passed_checked_unix = 0;
    // Dropped for good, or taken back with its turn passed for good: when the follow found so. It is
    // still looked up now and then for a while after (`rest_since`). 0 in records written before.
    std::uint64_t dropped_unix = 0;
    // Refused by the node for itself: when, and in the node's words; `came_back` once it was seen
    // on the network after all. A review of a later payment to the same recipient names it for a
    // while, so that it is not paid twice unknowingly. 0, empty and false in records written before.
    std::uint64_t refused_unix = 0;
    std::string refusal = {};
    bool came_back = false;
    // The later payment to the same recipient, reviewed naming this one as on the network after
    // all and sent: the user paid again knowing it, and reviews name this one no more.
    std::string paid_again = {};
    // What the wallet said when the node answered the first broadcast of these bytes, signed here,
    // that another payment used their nonce: said while it waits for the follow to end it sent or
    // not sent. Empty: nothing of the kind.
    std::string turn_used = {};
    // Its record on disk did not hold what the engine wrote (its check failed), or was read so
    // before: the wallet follows it by its hash, holds its nonce and never sends it again (its
    // bytes are let go). Kept on disk ("damaged"), so that a later start still knows.
    bool damaged = false;
    // When the record last changed (made, sent, taken back, moved on by the follow), so that what
    // became of a website's payment is shown for a while after a restart. 0 in records written before.
    std::uint64_t changed_unix = 0;
    bool operator==(const Sent&) const = default;
};
// A payment the engine still reads: waiting, its turn passed but not final, or in a block but not
// yet final on the node (its bytes still kept, or lost from their file).
bool payment_followed(const Sent& sent);
// Not sent as far as the wallet knows, and no longer read at every pass: dropped for good, or taken
// back with its turn passed for good. Looked up now and then all the same, since a node's index
// may have lagged its blocks when the wallet gave it up.
bool payment_at_rest(const Sent& sent);
// Since when it is at rest: `dropped_unix`, else when it was sent (a record written before the
// time was kept, or one taken back, which happens within seconds of its sending).
std::uint64_t rest_since(const Sent& sent);
// The node refused it, or answered its first broadcast "nonce too low": reviews may name it.
bool refused_first(const Sent& sent);
// When that was: `refused_unix`, else when it was sent (a record of an earlier version, answered
// within seconds of its sending). Kept in the record alone, and asked here by every road.
std::uint64_t refused_at(const Sent& sent);
// Final on the node: its bytes are never sent again, nor read.
void let_go_of_bytes(Sent& sent);
// Read from a record damage changed: none of its words are trusted but its hash, by which the
// chain shows where it is. It waits (open, in no block, its nonce its own) and is never sent again.
void hold_damaged(Sent& sent);

// A website the user let connect.
struct Site {
    std::string origin;
    std::uint64_t connected_unix = 0;
    std::uint64_t last_seen_unix = 0;
};

// rpc: the first node URL of the devnet5 preset; everything else as a file may leave it out.
Settings default_settings();

// ---- value forms for the API: objects with their keys in ascending order ----

// {"address": EIP-55 text, "origin": ..., "symbol": ...}
json::Value watched_token_json(const WatchedToken& token);
// The eight settings members; `tokens` as stored.
json::Value encode_settings_json(const Settings& settings);
// [{"connected_unix", "last_seen_unix", "origin"}, ...] in list order.
json::Value encode_sites_json(const std::vector<Site>& sites);
json::Value encode_string_json(std::string_view text);
// null when absent.
json::Value encode_opt_string_json(const std::optional<std::string>& text);

}  // namespace orv::engine
