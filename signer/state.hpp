// The signer's whole in-memory state, owned by the request loop for the whole run.
#pragma once

namespace orv::signer {

struct SignerState {};

}  // namespace orv::signer
