// Unsigned and signed envelopes as the tool and the engine read them from a file, a pipe or the
// page: an envelope that reads writes back to a text that reads as the same envelope, and the
// checks run over whatever reads.
#include "core/chain/envelope.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text = fuzz::as_text(data, size);
    auto unsigned_env = read_unsigned_envelope(text);
    if (unsigned_env) {
        const std::string written = write_unsigned_envelope(*unsigned_env);
        auto again = read_unsigned_envelope(written);
        ORV_FUZZ_CHECK(again.has_value() && *again == *unsigned_env);
        (void)check_unsigned_envelope(*unsigned_env);
    }
    if (auto signed_env = read_signed_envelope(text)) {
        const std::string written = write_signed_envelope(*signed_env);
        auto again = read_signed_envelope(written);
        ORV_FUZZ_CHECK(again.has_value() && *again == *signed_env);
        if (unsigned_env) (void)verify_signed_envelope(*signed_env, *unsigned_env);
    }
    return 0;
}
