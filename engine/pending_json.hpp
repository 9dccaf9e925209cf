// The website requests waiting for the user, in the form the page reads.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "engine/request_queue.hpp"

namespace orv::engine {

// One object per request in list order, keys ascending: ask, created_unix, host, id, lines,
// origin, title, yes; `ask` holds `kind` and the kind's own fields.
json::Value encode_pending_requests_json(const std::vector<PendingRequest>& requests);

}  // namespace orv::engine
