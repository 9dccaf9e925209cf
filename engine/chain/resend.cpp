/*
 * Hands the follow's missing payments to a sending worker and its outcomes back to the follow
 * through one mutex-guarded queue. `offer` queues each hash not already in `busy_`, `take` empties
 * the queue, each send's `done` clears its hash and keeps the outcome, and `take_outcomes` gives
 * those to the follow, so a hash can be offered again only after its `done`.
 */
#include "engine/chain/resend.hpp"

#include <algorithm>
#include <utility>

#include "rpc/client.hpp"

namespace orv::engine {

void ResendQueue::offer(std::vector<Resend> resends) {
    bool added = false;
    {
        std::lock_guard lock(mutex_);
        for (Resend& r : resends) {
            // A hash already queued or being sent is skipped, so a payment offered on every pass
            // is sent once at a time.
            if (!busy_.insert(r.hash).second) continue;
            queued_.push_back(std::move(r));
            added = true;
        }
    }
    if (added) queued_cv_.notify_all();
}

std::vector<Resend> ResendQueue::take(Instant until) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups; at the deadline with nothing queued it returns an
    // empty vector.
    queued_cv_.wait_until(lock, until, [this] { return !queued_.empty(); });
    return std::exchange(queued_, {});
}

void ResendQueue::done(ResendOutcome outcome) {
    std::lock_guard lock(mutex_);
    busy_.erase(outcome.hash);
    outcomes_.push_back(std::move(outcome));
}

std::vector<ResendOutcome> ResendQueue::take_outcomes() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcomes_, {});
}

bool ResendQueue::idle() {
    std::lock_guard lock(mutex_);
    return busy_.empty();
}

namespace {

void send_each(ResendQueue& queue, std::vector<Resend> taken, std::chrono::milliseconds bound) {
    for (Resend& r : taken) {
        rpc::Timeouts timeouts;
        timeouts.total = bound;
        timeouts.connect = std::min(timeouts.connect, bound);
        rpc::RpcClient client(r.node_url, timeouts);
        // A connection of its own, so that the node's answer is the answer to these very bytes.
        client.use_fresh_connections(true);
        auto answer = rpc::rpc_call(client, "eth_sendRawTransaction", json::Value::array({r.raw}));
        ResendOutcome outcome{std::move(r.hash), std::move(r.node_url), r.head, client.last_node_error(), false};
        // Refused only when the call failed with an error object from the node; a timeout or a
        // broken connection leaves it false.
        outcome.refused = !answer && !outcome.node_error.is_null();
        queue.done(std::move(outcome));
    }
}

}  // namespace

std::size_t send_queued_again(ResendQueue& queue, std::chrono::milliseconds bound) {
    // A deadline of now never waits: it gives what is queued, possibly nothing.
    std::vector<Resend> taken = queue.take(mono_now());
    const std::size_t count = taken.size();
    send_each(queue, std::move(taken), bound);
    return count;
}

void run_resender(std::shared_ptr<ResendQueue> queue) {
    for (;;) {
        // Woken by the follow's offer; the minute only bounds a wait that nothing ends.
        send_each(*queue, queue->take(mono_now() + std::chrono::minutes(1)), resend_bound);
    }
}

}  // namespace orv::engine
