#include "window_host/page_messages.hpp"

#include "window_host/host_core.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_ops.hpp"

namespace orv::host {

std::string op_result_json(bool ok, std::string_view code, std::string_view message) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"code\":\"" + json_escape(code) +
           "\",\"message\":\"" + json_escape(message) + "\"}";
}

}  // namespace orv::host
