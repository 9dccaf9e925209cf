/*
 * Refuses a zero coin value for a call naming an exit, writing the call's name into the message's
 * "{}" placeholder.
 */
#include "authority/registry_calls.hpp"

#include <string>

namespace orv::authority {

Status check_coins_with_exit(std::string_view what, const U256& value) {
    if (!is_zero(value)) return {};
    std::string text(registry_text::zero_with_exit);
    text.replace(text.find("{}"), 2, what);
    return fail(CoreError::input(std::move(text)));
}

}  // namespace orv::authority
