// Following a sent transaction: its state at the node, the work on top of its block, the
// reorganisations seen lately, and the settlement verdict in words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/json.hpp"
#include "core/chain/settlement.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/data/data_files.hpp"

namespace orv::engine {

// What tracking answers in words of its own.
namespace track_text {
// A payment of the history sent on another chain than the node's: that node cannot judge it.
inline constexpr std::string_view other_chain = "sent on another chain; this node cannot tell what became of it";
// A dropped payment whose nonce another payment of the wallet's took: in a block, or lent to one
// still waiting (either may go, never both). The full hash rides beside it as `replaced_by_hash`.
inline constexpr std::string_view replaced_by =
    "Replaced by the payment {}, which took its turn and is in a block, so this one will not go.";
inline constexpr std::string_view replaced_by_open =
    "Replaced by the payment {}, which took its turn and is waiting for a block. Only one of the two can go; the "
    "wallet follows both.";
// An open payment behind a nonce that no payment of the wallet holds: the node keeps it waiting.
inline constexpr std::string_view waits_for =
    "Waiting for turn {} to be filled: no payment of this account holds it now, so the node keeps this one back. "
    "The next payment you send from this account takes that turn.";
// A payment of this wallet dropped for good: its sender's count passed it, the chain made that
// final, and no payment of this wallet holds its nonce, so a payment from elsewhere took its turn.
inline constexpr std::string_view turn_taken =
    "Another payment from this account took this payment's turn, so this one will not go. Review it again to send "
    "it after that one.";
// A payment the wallet follows whose signed bytes its file lost (missing or changed while the wallet
// was closed): said on its row and its tracking.
inline constexpr std::string_view bytes_lost =
    "The wallet cannot send this payment again if the node forgets it: the file that kept its signed bytes is "
    "missing or damaged. The wallet keeps following it.";
// A payment of this wallet whose turn passed without it, before the chain made that final: what is
// known, and how far the wallet's rule is (the blocks since the turn passed, of the blocks it asks).
inline constexpr std::string_view turn_passed =
    "Its turn has passed: the node counts a later payment from this account and does not show this one in a block "
    "yet. The wallet keeps looking for it, and calls it not sent only once the chain has settled that ({} of {} "
    "blocks).";
// A waiting payment whose nonce went to the next payment: the node does not take it (in its own
// words, when it gave any), or the wallet holds no bytes to send it again and the node shows it
// nowhere.
inline constexpr std::string_view not_taken_words =
    "The node does not take this payment; it answers \"{}\". Its turn goes to the next payment you send from this "
    "account; the wallet keeps looking for this one.";
inline constexpr std::string_view not_taken =
    "The node does not take this payment: it has not shown it for several blocks while the wallet sent it again. Its "
    "turn goes to the next payment you send from this account; the wallet keeps looking for this one.";
inline constexpr std::string_view cannot_send_again =
    "The node does not show this payment, and the wallet holds no signed copy to send it again. Its turn goes to the "
    "next payment you send from this account; the wallet keeps looking for this one.";
// On a chain whose blocks carry no work (a development chain) the minutes of work never come.
inline constexpr std::string_view no_work =
    "It will not show settled on this chain: its blocks carry no work, so the minutes of work on top stay at 0. "
    "Being in its block is as far as it goes here.";
}  // namespace track_text

// Where a payment of the history is judged against the node in use.
enum class SentChain {
    Same,      // the node's chain, or a record that does not say (judged as it always was)
    Other,     // another chain id, or the same id with another genesis
    Unknown,   // the node in use has not said which chain it serves yet
};
SentChain sent_chain(const Sent& sent, std::uint64_t node_chain_id, std::string_view node_genesis);

// Tracking in three parts, so that the node is read without the state lock: what it needs (under
// the lock), the reading and the answer (without it), and the work rate kept for the head (under
// the lock again, only when one was read).
struct TrackBasis {
    std::optional<Sent> sent;  // the wallet's own send with this hash
    std::string node_url;
    std::uint64_t head = 0;
    std::uint64_t head_unix = 0;
    std::vector<ReorgRecord> reorgs;
    std::optional<std::uint64_t> unchecked_to;  // a walk back's kept heights still to compare go this high
    SettlementPolicy policy;
    std::optional<double> rate;  // the work rate already read at this head
    std::uint64_t node_chain_id = 0;  // 0: the node has not said
    std::string node_genesis;
    bool node_unread = false;
    bool sending_again = false;  // the follow's last read found nothing of it and sent it again
    bool lent = false;            // its nonce went to the next payment: the node does not take it
    std::string node_words;       // what the node last said to its sending again
    // The payment of this wallet with the same sender and nonce that replaces it (one in a block
    // before one still waiting), and whether it is in a block.
    std::string replaced_by;
    bool replaced_in_block = false;
    std::vector<std::uint64_t> held;  // the nonces the sender's open payments hold, ascending
};
struct TrackRead {
    json::Value answer;
    std::optional<double> rate;  // read now, to be kept
};
TrackBasis plan_tracking(const EngineState& state, std::string_view text);
Result<TrackRead> read_tracking(const TrackBasis& basis, const Bytes32& hash, std::string_view text);
void fold_tracking(EngineState& state, const TrackBasis& basis, const TrackRead& read);

// The state the node's answers give: a receipt decides (status 1 is success, read as a quantity
// so that "0x01" is success too), else a known transaction is still waiting, else it is gone once
// its sender's nonce has passed it (`nonce_passed`) and still waiting before: a transaction the
// node never showed may yet come, until another took its nonce.
TxStatus tx_status_from(const std::optional<json::Value>& receipt, const std::optional<json::Value>& transaction,
                        std::uint64_t sent_unix, bool nonce_passed = true);

// The deepest reorganisation recorded at or after `now_unix - window` (0 when none).
std::uint64_t deepest_reorg_since(std::span<const ReorgRecord> reorgs, std::uint64_t now_unix,
                                  std::uint64_t window);

}  // namespace orv::engine
