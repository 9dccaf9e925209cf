/*
 * Keeps the update checker's state between checks. is_check_due decides from the start instant,
 * the last check, the last failure and a forced request, with intervals that environment variables
 * can override. update_status_after_check folds one check's result into UpdateStatus, keeping an
 * earlier fetch only when both the package name and its hash match. encode_update_status_json
 * writes the stored fields as one JSON object.
 */
#include "engine/update/update_status.hpp"

#include <charconv>
#include <cstdlib>

#include "core/text.hpp"
#include "engine/update/update_text.hpp"
#include "platform/system.hpp"

namespace orv::engine {

namespace {

// Whole seconds from `from` to `to`; none when the clock reads earlier than `from`.
std::optional<std::uint64_t> whole_seconds(Instant from, Instant to) {
    // A clock that went back gives nothing, and each caller decides what that means.
    if (to < from) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Both hashes must be 64 hex digits, and the comparison ignores case.
bool same_hash(std::string_view a, std::string_view b) {
    return is_sha256_hex(a) && is_sha256_hex(b) && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

UpdateStatus initial_update_status(Instant now) {
    UpdateStatus s;
    s.started = now;
    return s;
}

json::Value encode_update_status_json(const UpdateStatus& s) {
    json::Value v = json::Value::object();
    v["status"] = s.status;
    v["version"] = s.version;
    v["directory"] = s.directory;
    v["package"] = s.package;
    v["package_sha256"] = s.package_sha256;
    v["size"] = s.size;
    v["progress"] = s.progress;
    v["error"] = s.error;
    v["notes"] = s.notes;
    v["file"] = s.file;
    v["checked_unix"] = s.checked_unix;
    v["auto"] = s.auto_download;
    v["current"] = s.current;
    return v;
}

UpdateTiming update_timing(const UpdateStatus& s) {
    return UpdateTiming{s.started, s.last_check, s.last_failure, s.check_requested};
}

// Only digits after an optional "+" are taken, e.g. "+30" gives 30. Empty text, "30s", or a value
// past 64 bits gives the fallback.
std::uint64_t env_seconds(const char* name, std::uint64_t fallback) {
    const std::optional<std::string> raw = platform::environment_utf8(name);
    if (!raw) return fallback;
    std::string_view v(*raw);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return fallback;
    for (const char c : v)
        if (c < '0' || c > '9') return fallback;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc{} || end != v.data() + v.size()) return fallback;
    return n;
}

bool is_check_due(const UpdateTiming& t, Instant now) {
    if (t.forced) return true;
    if (!t.last_check)
        return whole_seconds(t.started, now).value_or(0) >= env_seconds(first_check_variable, first_check_default_secs);
    // A failure is folded in at the same instant as its check, so "not before" the last check
    // means the last outcome was a failure.
    if (t.last_failure && *t.last_failure >= *t.last_check) {
        const auto since = whole_seconds(*t.last_failure, now);
        // After a failure the retry uses the fixed delay, and a clock that went back means not
        // due.
        return since && *since >= retry_after_failure_secs;
    }
    return whole_seconds(*t.last_check, now).value_or(0) >= env_seconds(check_interval_variable, check_interval_default_secs);
}

bool is_check_due(const UpdateStatus& s, Instant now) { return is_check_due(update_timing(s), now); }

void update_status_after_check(UpdateStatus& s, const CheckResult& result, Instant now, std::uint64_t unix_seconds) {
    // The request flag and the check times are set on every outcome. A failure changes only the
    // status and error and keeps the earlier version and package fields.
    s.check_requested = false;
    s.last_check = now;
    s.checked_unix = unix_seconds;
    if (!result) {
        s.last_failure = now;
        s.status = "error";
        s.error = format_error(result.error());
        return;
    }
    s.last_failure.reset();
    s.error.clear();
    s.version = result->latest.version;
    s.directory = result->latest.directory;
    s.notes = result->latest.notes;
    if (!result->package) {
        s.status = "current";
        s.package.clear();
        s.package_sha256.clear();
        s.file.clear();
        return;
    }
    const FoundPackage& found = *result->package;
    // The same name and hash keep file and progress. A "ready" status stays, and any other status
    // becomes "available".
    if (found.name == s.package && same_hash(found.sha256, s.package_sha256)) {
        if (s.status != "ready") s.status = "available";
        return;
    }
    // Another package, or the same name with another hash: whatever was fetched before is not it.
    s.package = found.name;
    s.package_sha256 = found.sha256;
    s.file.clear();
    s.progress = 0.0;
    s.status = "available";
}

}  // namespace orv::engine
