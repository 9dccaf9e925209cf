// Owning handles for the GLib objects these files hold, so that every early return lets go of them,
// and a bound on how long a D-Bus conversation may keep a caller waiting.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orv::platform {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using ErrorHandle = std::unique_ptr<GError, GErrorFree>;
using VariantHandle = std::unique_ptr<GVariant, GVariantUnref>;
template <class T>
using ObjectHandle = std::unique_ptr<T, GObjectUnref>;

// A D-Bus error's message without the remote error's name in front.
inline std::string error_message(GError* e) {
    if (e == nullptr) return {};
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return e->message != nullptr ? e->message : "";
}

// Cancels the calls made with `cancellable()` once `limit` has passed; ending it early stops the watch.
class BoundedWait {
public:
    explicit BoundedWait(std::chrono::seconds limit)
        : cancellable_(g_cancellable_new()), watch_([this, limit](std::stop_token stop) {
              std::mutex m;
              std::condition_variable_any woken;
              std::unique_lock lock(m);
              woken.wait_for(lock, stop, limit, [] { return false; });
              if (!stop.stop_requested()) g_cancellable_cancel(cancellable_.get());
          }) {}
    BoundedWait(const BoundedWait&) = delete;
    BoundedWait& operator=(const BoundedWait&) = delete;
    GCancellable* cancellable() const { return cancellable_.get(); }

private:
    ObjectHandle<GCancellable> cancellable_;
    std::jthread watch_;  // declared last: stopped and joined before the cancellable goes
};

}  // namespace orv::platform
