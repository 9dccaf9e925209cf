#include "engine/shutdown.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "engine/data/unsaved.hpp"
#include "engine/mono_clock.hpp"
#include "engine/text_fill.hpp"
#include "engine/threads.hpp"
#include "platform/atomic_file.hpp"

namespace orv::engine {

namespace {

// What the last pass left, handed from its thread to the one that ends the process.
struct LastPass {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<SaveFailure> left;
};

void say(const std::string& line) { std::fputs(line.c_str(), stderr); }

// The last pass itself: every kept save tried until the deadline, and what is still refused left
// in the data folder for the next start to show.
std::vector<SaveFailure> last_pass(DataFileWriter& files, Instant deadline) {
    std::vector<SaveFailure> left = files.write_kept_last(deadline);
    const platform::HeldFileWaitUntil held_wait(deadline);
    (void)record_unsaved(left, unix_now());
    return left;
}

}  // namespace

void end_engine(const std::shared_ptr<DataFileWriter>& files, int status, std::chrono::milliseconds bound) {
    const Instant deadline = mono_now() + bound;
    auto last = std::make_shared<LastPass>();
    // On a thread of its own, so that a write stuck on the disk costs at most the bound.
    const Status spawned = spawn_detached([files, last, deadline] {
        std::vector<SaveFailure> left = last_pass(*files, deadline);
        std::lock_guard lock(last->mutex);
        last->left = std::move(left);
        last->done = true;
        last->done_cv.notify_all();
    });
    if (!spawned) {
        last->left = last_pass(*files, deadline);
        last->done = true;
    }
    std::unique_lock lock(last->mutex);
    if (last->done_cv.wait_until(lock, deadline, [&] { return last->done; })) {
        for (const SaveFailure& f : last->left)
            say(fill(shutdown_text::not_saved, {f.file, f.change, f.error, path_to_utf8(f.refused)}));
    } else {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
        say(fill(shutdown_text::writes_stuck, {std::to_string(seconds)}));
    }
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace orv::engine
