// For the tests of the desktop's tray: a stand-in for a panel's StatusNotifierWatcher on a bus the
// test started. Tray icons register with it, and it says whether a panel has registered to draw
// them. It answers on a thread of its own, with a connection of its own, until dropped.
#pragma once

#include <gio/gio.h>

#include <future>
#include <string>
#include <thread>

namespace orv::testing {

class FakeTrayWatcher {
public:
    // `panel`: what it says when asked whether a panel draws the icons.
    FakeTrayWatcher(std::string bus_address, bool panel) : address_(std::move(bus_address)), panel_(panel) {
        std::promise<bool> ready;
        auto owned = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        owned_ = owned.get();
    }
    ~FakeTrayWatcher() {
        g_main_context_invoke(
            context_, [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    FakeTrayWatcher(const FakeTrayWatcher&) = delete;
    FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

    // Whether it holds the watcher's name on the bus.
    bool owns_name() const { return owned_; }

private:
    static constexpr const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                            GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                  GError**, gpointer self) {
        const std::string n = name;
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(static_cast<FakeTrayWatcher*>(self)->panel_);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    void run(std::promise<bool>& ready) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        g_main_context_push_thread_default(context_);
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection, nullptr);
        guint object = 0;
        bool owned = false;
        if (bus != nullptr && info != nullptr) {
            static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
            object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                       this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 result = 0;
                g_variant_get(reply, "(u)", &result);
                owned = result == 1;  // the primary owner
                g_variant_unref(reply);
            }
        }
        ready.set_value(owned);
        g_main_loop_run(loop_);
        if (object != 0) g_dbus_connection_unregister_object(bus, object);
        if (info != nullptr) g_dbus_node_info_unref(info);
        if (bus != nullptr) {
            // Given back and answered before the watcher is gone, so that whatever the test asks
            // next finds no watcher.
            if (owned) {
                GVariant* released = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(u)"),
                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
                if (released != nullptr) g_variant_unref(released);
            }
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context_);
    }

    std::string address_;
    bool panel_;
    bool owned_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace orv::testing
