#include "window_host/page_ops.hpp"

#include "window_host/host_core.hpp"
#include "window_host/page_messages.hpp"

namespace orv::host {

namespace {
std::string not_yet() { return op_result_json(false, "unavailable", "not in this build yet"); }
}  // namespace

std::string op_status(HostCore&) { return not_yet(); }
std::string op_enrol(HostCore&, std::string) { return not_yet(); }
std::string op_unlock(HostCore&) { return not_yet(); }
std::string op_confirm(HostCore&, const std::string&) { return not_yet(); }

}  // namespace orv::host
