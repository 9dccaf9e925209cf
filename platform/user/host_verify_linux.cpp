#include "platform/user/host_verify_linux.hpp"

#include <chrono>
#include <cstring>

#include "platform/user/glib_support.hpp"

namespace orv::platform {

namespace {

constexpr const char* polkit_name = "org.freedesktop.PolicyKit1";
constexpr const char* authority_path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* authority_interface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 allow_user_interaction = 1;
// Reaching the bus and asking polkit about its actions takes no user; a bus that does not answer
// within this is as good as absent.
constexpr auto bus_wait_limit = std::chrono::seconds(25);
constexpr gint bus_call_timeout_ms = 25000;

struct Connected {
    ObjectHandle<GDBusConnection> connection;
    std::string error;
};

// A connection of our own to the system bus (not GLib's shared one, which ends the program when
// the bus goes away), closed when the handle goes.
Connected connect_system_bus(GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, cancellable, &error);
    if (address == nullptr) {
        ErrorHandle owned(error);
        return {nullptr, error_message(error)};
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    ObjectHandle<GDBusConnection> connection(
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, cancellable, &error));
    g_free(address);
    ErrorHandle owned(error);
    if (!connection) return {nullptr, error_message(error)};
    return {std::move(connection), {}};
}

bool no_polkit_on_bus(const GError* e) {
    return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED);
}

bool lists_our_action(GVariant* reply) {
    VariantHandle actions(g_variant_get_child_value(reply, 0));
    const gsize n = g_variant_n_children(actions.get());
    for (gsize i = 0; i < n; ++i) {
        VariantHandle action(g_variant_get_child_value(actions.get(), i));
        const gchar* id = nullptr;
        g_variant_get_child(action.get(), 0, "&s", &id);
        if (std::strcmp(id, verify_action_id) == 0) return true;
    }
    return false;
}

// The subject is our own connection to the bus: the bus vouches for its process and user, so no
// process id can be swapped underneath the check.
GVariant* check_arguments(const char* unique_name) {
    GVariantBuilder subject;
    g_variant_builder_init(&subject, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&subject, "{sv}", "name", g_variant_new_string(unique_name));
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    return g_variant_new("((sa{sv})sa{ss}us)", "system-bus-name", &subject, verify_action_id, &details,
                         allow_user_interaction, "");
}

Verification read_result(GVariant* reply) {
    gboolean authorized = FALSE;
    gboolean challenge = FALSE;
    GVariant* raw_details = nullptr;
    g_variant_get(reply, "((bb@a{ss}))", &authorized, &challenge, &raw_details);
    VariantHandle details(raw_details);
    if (authorized) return {VerificationOutcome::verified, {}};
    const gchar* dismissed = nullptr;
    if (g_variant_lookup(details.get(), "polkit.dismissed", "&s", &dismissed) && std::strcmp(dismissed, "true") == 0)
        return {VerificationOutcome::canceled, {}};
    // Still a challenge after the user was allowed to answer one: no agent was there to ask.
    if (challenge) return {VerificationOutcome::not_configured_for_user, {}};
    return {VerificationOutcome::other, {}};
}

}  // namespace

VerifierAvailability polkit_verifier_availability() {
    BoundedWait wait(bus_wait_limit);
    Connected bus = connect_system_bus(wait.cancellable());
    if (!bus.connection) return VerifierAvailability::error;
    GError* error = nullptr;
    VariantHandle reply(g_dbus_connection_call_sync(bus.connection.get(), polkit_name, authority_path,
                                                    authority_interface, "EnumerateActions", g_variant_new("(s)", ""),
                                                    G_VARIANT_TYPE("(a(ssssssuuua{ss}))"), G_DBUS_CALL_FLAGS_NONE,
                                                    bus_call_timeout_ms, wait.cancellable(), &error));
    ErrorHandle owned(error);
    if (!reply)
        return no_polkit_on_bus(error) ? VerifierAvailability::device_not_present : VerifierAvailability::error;
    return lists_our_action(reply.get()) ? VerifierAvailability::available
                                         : VerifierAvailability::not_configured_for_user;
}

Verification polkit_verify_user(const std::string& /*prompt*/) {
    Connected bus = [] {
        BoundedWait wait(bus_wait_limit);
        return connect_system_bus(wait.cancellable());
    }();
    if (!bus.connection) return {VerificationOutcome::platform_error, bus.error};
    const char* unique_name = g_dbus_connection_get_unique_name(bus.connection.get());
    GError* error = nullptr;
    // No time limit: the user answers the agent's dialog at their own pace.
    VariantHandle reply(g_dbus_connection_call_sync(bus.connection.get(), polkit_name, authority_path,
                                                    authority_interface, "CheckAuthorization",
                                                    check_arguments(unique_name), G_VARIANT_TYPE("((bba{ss}))"),
                                                    G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, &error));
    ErrorHandle owned(error);
    if (!reply) return {VerificationOutcome::platform_error, error_message(error)};
    return read_result(reply.get());
}

}  // namespace orv::platform
