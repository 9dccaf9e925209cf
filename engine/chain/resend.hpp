// Sending the follow's open payments again, off the refresher's road: the follow queues each
// payment the node does not show, and one worker of its own sends each once, on a connection of its
// own and within `resend_bound`, keeping what the node said for the follow's next pass. So a node
// whose broadcasts hang holds neither the head, the balance and the scan, nor the start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/mono_clock.hpp"

namespace orv::engine {

// The longest one sending again may take, well under the refresher's pass.
inline constexpr std::chrono::seconds resend_bound{10};

// One payment to send again: its own signed bytes (hex) to the node whose read found it missing,
// at that read's head.
struct Resend {
    std::string hash;
    std::string node_url;
    std::string raw;
    std::uint64_t head = 0;
};

// What the node answered: its error object (null when none) and whether the sending failed with one.
struct ResendOutcome {
    std::string hash;
    std::string node_url;
    std::uint64_t head = 0;
    json::Value node_error;
    bool refused = false;
};

// Shared by the follow and the worker; its mutex guards memory only and is never held while a node
// is waited for. It may be taken under the state lock, never the other way round.
class ResendQueue {
public:
    // Queues the payments that are neither queued nor being sent already.
    void offer(std::vector<Resend> resends);
    // Every payment queued, now marked as being sent; waits until `until` for one when none is.
    std::vector<Resend> take(Instant until);
    // A payment sent: no longer being sent, its outcome kept for the follow.
    void done(ResendOutcome outcome);
    // The outcomes kept since the last call.
    std::vector<ResendOutcome> take_outcomes();
    // Nothing queued and nothing being sent.
    bool idle();

private:
    std::mutex mutex_;
    std::condition_variable queued_cv_;
    std::vector<Resend> queued_;
    std::set<std::string> busy_;  // the hashes queued or being sent
    std::vector<ResendOutcome> outcomes_;
};

// Sends once every payment queued now, one after another, each within `bound`; gives how many.
std::size_t send_queued_again(ResendQueue& queue, std::chrono::milliseconds bound = resend_bound);

// The worker: sends whatever is queued, as it comes, for ever.
[[noreturn]] void run_resender(std::shared_ptr<ResendQueue> queue);

}  // namespace orv::engine
