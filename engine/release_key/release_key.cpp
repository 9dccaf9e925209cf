// The release key line, in a unit of its own so that each program chooses the key it trusts when
// it is linked: the shipped engine the key its build names (or none), the tests the test key.
#include "engine/update/ssh_sig.hpp"

#ifndef ORVANE_RELEASE_KEY_LINE
// A build that names no release key trusts nothing: every verification fails at the key.
#define ORVANE_RELEASE_KEY_LINE ""
#endif

namespace orv::engine {

std::string_view release_key_line() { return ORVANE_RELEASE_KEY_LINE; }

}  // namespace orv::engine
