// Release signatures (an SSH signature file) and key lines: the message and the signature text are
// the input's two parts at its first NUL; the verifier answers without crashing, and a signature
// that verifies still verifies (it depends on nothing but its inputs).
#include "engine/update/ssh_sig.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const auto [message, signature] = fuzz::split_at_nul(fuzz::as_text(data, size));
    if (engine::verify_ssh_signature(message, signature)) {
        ORV_FUZZ_CHECK(engine::verify_ssh_signature(message, signature).has_value());
    }
    if (auto bytes = engine::decode_base64_lenient(message)) ORV_FUZZ_CHECK(bytes->size() <= message.size());
    (void)engine::parse_release_key(message);
    return 0;
}
