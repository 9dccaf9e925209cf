// The first form of the update thread: it checks for nothing yet.
#include "engine/update_thread.hpp"

#include <thread>

#include "engine/state.hpp"

namespace orv::engine {

// Writes every field under its JSON name, with auto_ becoming "auto", inserted in ascending key
// order; no field is skipped, so empty strings and zeros appear exactly as they are held.
json::Value encode_update_status_json(const UpdateStatus& u) {
    json::Value v = json::Value::object();
    v["auto"] = u.auto_;
    v["checked_unix"] = u.checked_unix;
    v["current"] = u.current;
    v["directory"] = u.directory;
    v["error"] = u.error;
    v["file"] = u.file;
    v["notes"] = u.notes;
    v["package"] = u.package;
    v["package_sha256"] = u.package_sha256;
    v["progress"] = u.progress;
    v["size"] = u.size;
    v["status"] = u.status;
    v["version"] = u.version;
    return v;
}

void run_update_checker(std::shared_ptr<SharedState> shared) {
    (void)shared;
    // Only sleeps in five-second steps; shared is never read, so no update state is ever changed
    // here.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(5));
}

}  // namespace orv::engine
