#include "platform/gtk/host_platform_gtk.hpp"
#include "platform/user/host_secrets_linux.hpp"
#include "platform/user/host_verify_linux.hpp"

namespace orv::platform {

VerifierAvailability GtkHostPlatform::verifier_availability() { return polkit_verifier_availability(); }

Verification GtkHostPlatform::verify_user(const std::string& prompt) { return polkit_verify_user(prompt); }

std::optional<std::string> GtkHostPlatform::seal(std::string_view secret, const std::string& description) {
    return secret_service_seal(secret, description);
}

bool GtkHostPlatform::unseal(const std::string& box, std::string& secret) {
    return secret_service_unseal(box, secret);
}

}  // namespace orv::platform
