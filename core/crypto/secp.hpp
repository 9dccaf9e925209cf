// The one secp256k1 context of the process, made on first use.
#pragma once

#include <secp256k1.h>

namespace orv {

const secp256k1_context* secp_context();

}  // namespace orv
