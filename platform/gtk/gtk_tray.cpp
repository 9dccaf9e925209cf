// The GTK backend's tray: an AppIndicator icon whose menu the desktop's panel shows itself, and
// the balloon as a desktop notification.
#include <libayatana-appindicator/app-indicator.h>

#include "platform/gtk/gtk_callbacks.hpp"

namespace orv::platform {

namespace {

constexpr const char* indicator_id = "orvane-wallet";
constexpr const char* indicator_icon = "dialog-password";
constexpr const char* item_id_key = "orvane-command";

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
