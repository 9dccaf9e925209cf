/*
 * Carries out one tick. plan_update_tick copies what is needed out of the record, the check or
 * download then runs unlocked, and record_check or record_download folds the outcome back in, each
 * step inside with_status.
 */
#include "engine/update/update_tick.hpp"

#include "core/clock.hpp"
#include "engine/update/update_check.hpp"
#include "engine/update/update_manifest.hpp"
#include "engine/update/update_text.hpp"

namespace orv::engine {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

}  // namespace

UpdateTickPlan plan_update_tick(const UpdateStatus& s, const std::string& base, const std::filesystem::path& data_dir,
                                Instant at) {
    UpdateTickPlan plan;
    plan.due = is_check_due(s, at);
    // A record left in "error" by a failed download won't download again until a check turns it
    // back to "available".
    plan.may_download = s.status == "available" && !s.package.empty() && s.auto_download;
    plan.job = DownloadJob{base, data_dir, s.directory, s.package, s.package_sha256};
    return plan;
}

std::string record_check(UpdateStatus& s, const CheckResult& result, Instant at, std::uint64_t unix_seconds) {
    // A build without the release key stays so for the whole run: said at its first check only.
    const bool said = !result && result.error().text == check_text::no_release_key && s.error == check_text::no_release_key;
    update_status_after_check(s, result, at, unix_seconds);
    return result || said ? std::string() : fill(check_failure_log, format_error(result.error()));
}

void run_update_tick(const std::string& base, const std::filesystem::path& data_dir, const WithUpdateStatus& with_status,
                     std::ostream& log) {
    UpdateTickPlan plan;
    if (!with_status([&](UpdateStatus& s) { plan = plan_update_tick(s, base, data_dir, now()); })) return;
    std::string line;
    if (plan.due) {
        const CheckResult result = check_for_update(base);
        // The time is taken after the check returns, so the next interval counts from its end.
        with_status([&](UpdateStatus& s) { line = record_check(s, result, now(), unix_now()); });
    } else if (plan.may_download) {
        // A broken lock leaves the status unwritten; the download still runs.
        with_status(mark_downloading);
        const ProgressFn publish = [&](double progress, std::uint64_t size) {
            with_status([&](UpdateStatus& s) { publish_progress(s, progress, size); });
        };
        const auto outcome = download_update(plan.job, publish);
        with_status([&](UpdateStatus& s) { line = record_download(s, outcome, now(), unix_now()); });
    }
    // Written once the lock is released; an empty line writes nothing.
    log << line << std::flush;
}

}  // namespace orv::engine
