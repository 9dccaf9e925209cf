// The GTK, WebKit and AppIndicator signal handlers of the GTK backend, in one place so that each
// file of the backend can reach the others' handlers and the backend's state.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/host_platform_gtk.hpp"

namespace orv::platform {

struct GtkHostPlatform::Callbacks {
    static gboolean run_task(gpointer self);
    static gboolean timer_tick(gpointer tick);
    static gboolean draw(GtkWidget* area, cairo_t* cr, gpointer self);
    static gboolean close(GtkWidget* window, GdkEvent* event, gpointer self);
    static void destroyed(GtkWidget* window, gpointer self);
    static void menu_activated(GtkMenuItem* item, gpointer self);
    static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static void script_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer self);
};

}  // namespace orv::platform
