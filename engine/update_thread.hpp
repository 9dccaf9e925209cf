// The update thread and the update record's JSON form.
#pragma once

#include <memory>

#include "core/json.hpp"
#include "engine/update_status.hpp"

namespace orv::engine {

class SharedState;

// The 13 keys of the record, in ascending order. Never fails.
json::Value encode_update_status_json(const UpdateStatus& update);

// The update thread's body; never returns.
[[noreturn]] void run_update_checker(std::shared_ptr<SharedState> shared);

}  // namespace orv::engine
