// Overwriting secrets the host held in plain text (a password taken for sealing, an unsealed
// password, the bodies that carried them). The host is built for Windows from the standard
// library alone, so it has this small helper of its own.
#pragma once

#include <string>

namespace orv::host {

// Writes zeros over the text's whole storage, its capacity and any inline buffer included, in a
// way the optimiser may not drop, then empties it.
void wipe_text(std::string& text) noexcept;

}  // namespace orv::host
