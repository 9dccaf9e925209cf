// The bridge's readers of what a website sends (eth_sendTransaction, personal_sign and
// eth_signTypedData_v4 params, domain chain ids, addresses): what the user is shown of a message
// is exactly the bytes the signer gets, and the typed data's review is the one the signer
// rebuilds. The first byte picks the reader, the rest is the params' JSON text.
#include "core/chain/address.hpp"
#include "core/chain/hex.hpp"
#include "core/eip712/eip712.hpp"
#include "core/json.hpp"
#include "engine/bridge/request_params.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace orv;

const Address& wallet() {
    static const Address a = *parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text = fuzz::as_text(data + 1, size - 1);
    const unsigned pick = data[0] % 4;
    if (pick == 3) {
        if (auto a = engine::address_or_none(text)) {
            auto again = engine::address_or_none(to_checksum(*a));
            ORV_FUZZ_CHECK(again && *again == *a);
        }
        return 0;
    }
    auto params = json::parse(text);
    if (!params) return 0;
    switch (pick) {
    case 0:
        if (auto r = engine::parse_send_request(*params, wallet())) {
            // The call data read is the data or input the site sent, whichever it named.
            const json::Value& tx = (*params)[0];
            ORV_FUZZ_CHECK(tx.is_object());
            for (const char* key : {"data", "input"}) {
                const auto it = tx.find(key);
                if (it == tx.end() || it->is_null()) continue;
                ORV_FUZZ_CHECK(it->is_string());
                auto bytes = hex_decode(it->get<std::string>());
                ORV_FUZZ_CHECK(bytes.has_value() && *bytes == r->data);
            }
        }
        break;
    case 1:
        if (auto r = engine::parse_message_request(*params)) {
            ORV_FUZZ_CHECK(r->bytes == r->message.size());
            if (r->text) ORV_FUZZ_CHECK(Bytes(r->text->begin(), r->text->end()) == r->message);
        }
        break;
    default:
        if (auto r = engine::parse_typed_data_request(*params, wallet(), 31337)) {
            // The typed data is the second element, as JSON or as its text.
            ORV_FUZZ_CHECK(params->is_array() && params->size() >= 2);
            json::Value typed = (*params)[1];
            if (typed.is_string()) {
                auto read = json::parse(typed.get<std::string>());
                ORV_FUZZ_CHECK(read.has_value());
                typed = std::move(*read);
            }
            auto lines = typed_data_review(typed);
            ORV_FUZZ_CHECK(lines.has_value() && *lines == r->lines);
            ORV_FUZZ_CHECK(r->chain_id == engine::domain_chain_id(typed));
            ORV_FUZZ_CHECK(typed_data_digest(typed).has_value());
        }
        break;
    }
    return 0;
}
