// For the tests: a connection of their own to a bus they started, and a wait for a daemon they
// started there to take its name (daemons start in the background).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace orv::platform {

using TestConnection = std::unique_ptr<GDBusConnection, decltype(&g_object_unref)>;

inline TestConnection connect_test_bus(const std::string& address) {
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return {g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr),
            &g_object_unref};
}

// True once `name` has an owner on the bus; false when the bus fails or 20 s pass without one.
inline bool wait_for_name(const std::string& address, const char* name) {
    TestConnection connection = connect_test_bus(address);
    if (!connection) return false;
    for (int tries = 0; tries < 1000; ++tries) {
        GVariant* reply = g_dbus_connection_call_sync(connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply == nullptr) return false;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace orv::platform
