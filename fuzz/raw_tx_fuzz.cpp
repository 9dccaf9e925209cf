// The reader of signed raw transactions (the tool's envelope check, the engine's kept bytes): a transaction that decodes encodes back to exactly
// the same bytes, so what the envelope says is what goes to the node.
#include "core/chain/signed_tx.hpp"
#include "core/chain/transaction.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    auto decoded = decode_signed_tx({data, size});
    if (!decoded) return 0;
    const Bytes again = encode_signed_tx(decoded->tx, decoded->signature);
    ORV_FUZZ_CHECK(again == Bytes(data, data + size));
    ORV_FUZZ_CHECK(check_legacy_chain_id(decoded->tx).has_value());
    return 0;
}
