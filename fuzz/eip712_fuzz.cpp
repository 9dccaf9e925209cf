// EIP-712 typed data as websites send it. The engine shows the review and passes the typed data to
// the signer as JSON text; the signer reads it again, rebuilds the review and signs the digest. So
// the review and the digest must not change across that trip, nor between two readings, and no
// digest comes from typed data that does not pass its checks.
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
    if (digest) ORV_FUZZ_CHECK(well_formed && domain_separator(*typed).has_value());

    auto passed = json::parse(json::write_compact(*typed));
    ORV_FUZZ_CHECK(passed.has_value());
    auto lines_there = typed_data_review(*passed);
    auto digest_there = typed_data_digest(*passed);
    ORV_FUZZ_CHECK(lines.has_value() == lines_there.has_value());
    if (lines) ORV_FUZZ_CHECK(*lines == *lines_there);
    ORV_FUZZ_CHECK(digest.has_value() == digest_there.has_value());
    if (digest) ORV_FUZZ_CHECK(*digest == *digest_there);
    return 0;
}
