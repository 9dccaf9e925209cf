// The GTK backend's tray: an AppIndicator icon whose menu the desktop's panel shows itself, and
// the balloon as a desktop notification.
#include <libayatana-appindicator/app-indicator.h>

#include "platform/gtk/gtk_callbacks.hpp"

namespace orv::platform {

namespace {

constexpr const char* indicator_id = "orvane-wallet";
constexpr const char* indicator_icon = "dialog-password";
constexpr const char* item_id_key = "orvane-command";
// Panels that draw AppIndicator icons find them through this service on the session bus;
// AppIndicator itself looks for it there.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// The bus and the watcher answer at once; one that does not is not waited for long.
constexpr gint watcher_call_ms = 2000;

// Whether `name` has an owner on the bus; false when the bus cannot say.
bool name_has_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, watcher_call_ms,
                                                  nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// The watcher's word on whether a panel has registered to draw icons; a watcher that cannot say
// is taken to have one.
bool watcher_has_host(GDBusConnection* bus) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, watcher_call_ms, nullptr, nullptr);
    if (!reply) return true;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

}  // namespace

void GtkHostPlatform::tray_add(const std::string& tooltip) {
    if (!indicator_) {
        indicator_ = app_indicator_new(indicator_id, indicator_icon, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        menu_ = gtk_menu_new();
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }
    tray_set_tooltip(tooltip);
}

// The panel opens the menu without telling us, so the menu is kept current instead: every change
// of the status text asks the host for its menu again, as a click on a Windows tray icon would.
void GtkHostPlatform::tray_set_tooltip(const std::string& tooltip) {
    LinuxHostPlatform::tray_set_tooltip(tooltip);
    if (!indicator_) return;
    app_indicator_set_title(indicator_, tooltip.c_str());
    ask_for_menu();
}

void GtkHostPlatform::ask_for_menu() {
    if (menu_asked_) return;
    menu_asked_ = true;
    later([this] {
        menu_asked_ = false;
        if (indicator_) events_->on_tray(TrayMouse::context_menu);
    });
}

// The same items as before are changed in place, so that the panel's view of the menu and its
// items' numbers stay as they are; any other menu replaces the old one's items.
void GtkHostPlatform::tray_show_menu(const std::vector<MenuItem>& items) {
    if (!menu_) return;
    std::vector<int> ids;
    for (const auto& item : items) ids.push_back(item.text.empty() && item.id == 0 ? -1 : item.id);
    if (ids != menu_ids_) {
        GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(old);
        for (int id : ids) {
            GtkWidget* w = id < 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label("");
            if (id > 0) {
                g_object_set_data(G_OBJECT(w), item_id_key, GINT_TO_POINTER(id));
                g_signal_connect(w, "activate", G_CALLBACK(Callbacks::menu_activated), this);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
            gtk_widget_show(w);
        }
        menu_ids_ = ids;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    std::size_t i = 0;
    for (GList* l = children; l && i < items.size(); l = l->next, ++i) {
        if (menu_ids_[i] < 0) continue;
        gtk_menu_item_set_label(GTK_MENU_ITEM(l->data), items[i].text.c_str());
        gtk_widget_set_sensitive(GTK_WIDGET(l->data), !items[i].grayed);
    }
    g_list_free(children);
}

// The command reaches the host after the menu's own signal has finished, since Quit may take
// the icon and its menu away.
void GtkHostPlatform::Callbacks::menu_activated(GtkMenuItem* item, gpointer self) {
    auto* os = static_cast<GtkHostPlatform*>(self);
    int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), item_id_key));
    os->later([os, id] { os->events_->on_command(id); });
}

void GtkHostPlatform::tray_remove() {
    if (!indicator_) return;
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    indicator_ = nullptr;
    menu_ = nullptr;
    menu_ids_.clear();
    // The icon goes when the window does, and the process ends right after without waiting for
    // GLib's threads: what it last said on the bus (its answer to the panel's click on Quit, the
    // icon going away) is sent now, or the panel would see the click fail and a vanished program.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
}

// The icon is seen where a watcher runs with a panel registered to it. Without a watcher
// AppIndicator falls back to an old-style (XEmbed) tray icon, which shows only where such a tray
// happens to run; that is not counted, so a window closed there ends the wallet rather than hide
// with no certain way back.
bool GtkHostPlatform::tray_shown() {
    if (!indicator_) return false;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const bool shown = name_has_owner(bus, watcher_name) && watcher_has_host(bus);
    g_object_unref(bus);
    return shown;
}

// A desktop notification through the session bus's notification service; without one (or
// without a session bus) nothing is shown, as a balloon the shell declines.
void GtkHostPlatform::tray_balloon(const std::string& title, const std::string& text) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    const char* app = window_ ? gtk_window_get_title(GTK_WINDOW(window_)) : g_get_prgname();
    GVariant* no_actions = g_variant_new_array(G_VARIANT_TYPE_STRING, nullptr, 0);
    GVariant* no_hints = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susss@as@a{sv}i)", app ? app : "", 0u, indicator_icon, title.c_str(),
                                         text.c_str(), no_actions, no_hints, -1),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace orv::platform
