/*
 * Keeps the shared request queue under its mutex: stale entries are pruned and the pending list is
 * read as a copy. Both functions take the lock for their whole run, so a prune and a read never
 * interleave.
 */
#include "engine/request_queue.hpp"

#include <algorithm>
#include <chrono>

namespace orv::engine {

void drop_stale_requests(RequestQueue& queue, Instant now) {
    std::lock_guard lock(queue.mutex);
    std::erase_if(queue.requests, [now](const PendingRequest& r) {
        // An entry stamped later than `now` is kept rather than given a negative age.
        if (r.created > now) return false;
        // Age is truncated to whole seconds, so an entry 29.9 s old counts as 29.
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - r.created).count();
        return static_cast<std::uint64_t>(age) >= stale_request_secs;
    });
}

std::vector<PendingRequest> pending_requests(RequestQueue& queue) {
    std::lock_guard lock(queue.mutex);
    // Returns a copy, so callers can read it after the lock is released.
    return queue.requests;
}

}  // namespace orv::engine
