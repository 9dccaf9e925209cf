// The four operations the page can ask of the host: whether user verification can be used and a
// sealed file exists, turning it on (sealing the wallet password), unlocking with it, and
// confirming one engine challenge. Each returns the result text the page receives.
#pragma once

#include <string>

namespace orv::host {

class HostCore;

std::string op_status(HostCore& host);
std::string op_enrol(HostCore& host, std::string token);
std::string op_unlock(HostCore& host);
std::string op_confirm(HostCore& host, const std::string& nonce);
// Asks where to save `content` and writes it there; a success's message is the file's path.
std::string op_save(HostCore& host, const std::string& name, const std::string& content);

}  // namespace orv::host
