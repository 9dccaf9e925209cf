// The GTK backend's event loop, timers and main window.
#include "platform/gtk/host_platform_gtk.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/gtk/gtk_callbacks.hpp"

namespace orv::platform {

namespace {

// The window's background and the status text's colour.
constexpr double background[] = {12 / 255.0, 12 / 255.0, 14 / 255.0};
constexpr double status_colour[] = {154 / 255.0, 154 / 255.0, 158 / 255.0};
constexpr int status_margin = 40;
constexpr int status_font_px = 15;

struct TimerTick {
    GtkHostPlatform* self;
    int id;
};

}  // namespace

namespace {

// The machine's first DRM render node, the one WebKit itself takes when the display cannot name
// one; empty where there is none.
std::string first_render_node() {
    std::string first;
    long lowest = LONG_MAX;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("renderD") || name.size() == 7) continue;
        char* end = nullptr;
        const long number = std::strtol(name.c_str() + 7, &end, 10);
        if (*end != '\0' || number >= lowest) continue;
        lowest = number;
        first = entry.path().string();
    }
    return first;
}

}  // namespace

std::vector<std::string> set_desktop_environment() {
    // The window draws with cairo alone and the web view composites nothing (hardware acceleration
    // "never"), so neither needs the system's OpenGL driver, which with its compiler holds about
    // 20 MB once loaded. GTK loads it when the display opens, to learn its visuals, unless told
    // not to; WebKit loads it to check the buffers it would share with the web process through
    // the GPU's memory, which are not used without compositing, and to learn which render node to
    // hand the web process, which is named instead: the first one, as WebKit takes it when the
    // display cannot tell, or where the machine has none a node that does not exist, on which the
    // web process takes the road it takes without one. The page is a few small modules:
    // JavaScriptCore's JIT buys it nothing and costs the web process about 6 MB and a
    // writable-code region.
    const std::string node = first_render_node();
    const std::pair<const char*, std::string> wanted[] = {
        {"GDK_GL", "disable"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"WEBKIT_WEB_RENDER_DEVICE_FILE", node.empty() ? "/dev/dri/renderD128" : node},
        {"JSC_useJIT", "0"},
    };
    // A value the user set is kept, and is theirs to pass on.
    std::vector<std::string> set;
    for (const auto& [name, value] : wanted) {
        if (g_getenv(name) != nullptr) continue;
        g_setenv(name, value.c_str(), TRUE);
        set.emplace_back(name);
    }
    return set;
}

bool gtk_display_present(int& argc, char**& argv) { return gtk_init_check(&argc, &argv); }

GtkHostPlatform::~GtkHostPlatform() {
    for (auto& [id, source] : timers_) g_source_remove(source);
    if (loop_) g_main_loop_unref(loop_);
}

void GtkHostPlatform::later(std::function<void()> task) {
    std::lock_guard lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
    if (task_source_) return;
    task_source_ = true;
    // The default context takes sources from any thread; one source at a time keeps the order.
    g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::run_task, this, nullptr);
}

// One task per turn, so that drawing and input are served between them.
bool GtkHostPlatform::run_one_task() {
    std::function<void()> task;
    {
        std::lock_guard lock(tasks_mutex_);
        // Before the loop runs (a dialog's own loop at start-up) the tasks wait for it.
        if (!events_ || tasks_.empty()) {
            task_source_ = false;
            return false;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    task();
    return true;
}

gboolean GtkHostPlatform::Callbacks::run_task(gpointer self) {
    return static_cast<GtkHostPlatform*>(self)->run_one_task() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void GtkHostPlatform::post(PostedEvent event) {
    later([this, e = std::move(event)]() mutable { events_->on_posted(std::move(e)); });
}

void GtkHostPlatform::run_event_loop(HostEvents& events) {
    {
        std::lock_guard lock(tasks_mutex_);
        events_ = &events;
    }
    later([] {});  // starts the tasks queued before the loop
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    std::lock_guard lock(tasks_mutex_);
    events_ = nullptr;
}

void GtkHostPlatform::end_event_loop() {
    if (loop_) g_main_loop_quit(loop_);
}

gboolean GtkHostPlatform::Callbacks::timer_tick(gpointer data) {
    auto* tick = static_cast<TimerTick*>(data);
    if (tick->self->events_) tick->self->events_->on_timer(tick->id);
    return G_SOURCE_CONTINUE;
}

void GtkHostPlatform::set_timer(int id, std::uint32_t interval_ms) {
    kill_timer(id);
    auto* tick = new TimerTick{this, id};
    timers_[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, interval_ms, Callbacks::timer_tick, tick,
                                     [](gpointer p) { delete static_cast<TimerTick*>(p); });
}

void GtkHostPlatform::kill_timer(int id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    g_source_remove(it->second);
    timers_.erase(it);
}

void GtkHostPlatform::create_main_window(const std::string& title, int width, int height) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    overlay_ = gtk_overlay_new();
    area_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay_), area_);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    g_signal_connect(area_, "draw", G_CALLBACK(Callbacks::draw), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(Callbacks::close), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(Callbacks::destroyed), this);
    gtk_widget_show_all(overlay_);
}

// Closing only tells the host, which hides the window; nothing is destroyed.
gboolean GtkHostPlatform::Callbacks::close(GtkWidget*, GdkEvent*, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    if (os->events_) os->events_->on_close();
    return TRUE;
}

void GtkHostPlatform::Callbacks::destroyed(GtkWidget*, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    os->window_ = os->overlay_ = os->area_ = os->webview_ = nullptr;
    if (os->events_) os->events_->on_destroy();
}

void GtkHostPlatform::show_window() {
    LinuxHostPlatform::show_window();
    if (window_) gtk_widget_show(window_);
}

void GtkHostPlatform::hide_window() {
    LinuxHostPlatform::hide_window();
    if (window_) gtk_widget_hide(window_);
}

void GtkHostPlatform::bring_to_front() {
    LinuxHostPlatform::bring_to_front();
    if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void GtkHostPlatform::invalidate_window() {
    if (area_) gtk_widget_queue_draw(area_);
}

void GtkHostPlatform::destroy_window() {
    LinuxHostPlatform::hide_window();
    if (window_) return gtk_widget_destroy(window_);  // its "destroy" tells the host
    if (events_) events_->on_destroy();
}

gboolean GtkHostPlatform::Callbacks::draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    os->painting_ = cr;
    if (os->events_)
        os->events_->on_paint();
    else
        os->paint_status({});
    os->painting_ = nullptr;
    return FALSE;
}

// The background, then the text word-wrapped with each line centred, from the top edge.
void GtkHostPlatform::paint_status(const std::string& status_text) {
    LinuxHostPlatform::paint_status(status_text);
    cairo_t* cr = painting_;
    if (!cr || !area_) return invalidate_window();
    cairo_set_source_rgb(cr, background[0], background[1], background[2]);
    cairo_paint(cr);
    if (status_text.empty()) return;
    int width = std::max(1, gtk_widget_get_allocated_width(area_) - 2 * status_margin);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans");
    pango_font_description_set_absolute_size(font, status_font_px * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_text(layout, status_text.c_str(), -1);
    cairo_set_source_rgb(cr, status_colour[0], status_colour[1], status_colour[2]);
    cairo_move_to(cr, status_margin, 0);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
}

// Also on standard error, for a host started from a terminal.
void GtkHostPlatform::message_box(const std::string& text, const std::string& caption) {
    LinuxHostPlatform::message_box(text, caption);
    GtkWidget* box = gtk_message_dialog_new(window_ ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL,
                                            GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

}  // namespace orv::platform
