// EIP-712 typed data as websites send it: the review the user reads and the digest the signer
// signs come from the same reading, so whatever can be shown can be signed (nothing is shown
// that the signer then reads otherwise), and reading twice gives the same lines.
#include "core/eip712/eip712.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    auto typed = json::parse(fuzz::as_text(data, size));
    if (!typed) return 0;
    const bool well_formed = parse_typed_data(*typed).has_value();
    auto lines = typed_data_review(*typed);
    auto digest = typed_data_digest(*typed);
    if (lines) {
        auto again = typed_data_review(*typed);
        ORV_FUZZ_CHECK(again.has_value() && *again == *lines);
    }
    if (lines) ORV_FUZZ_CHECK(digest.has_value());
    if (digest) {
        ORV_FUZZ_CHECK(well_formed);
        auto separator = domain_separator(*typed);
        ORV_FUZZ_CHECK(separator.has_value());
    }
    return 0;
}
