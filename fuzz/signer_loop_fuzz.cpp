// The signer's request loop, one line after another, on an unlocked key: every answer is one JSON
// object with `ok` and the request's id, bounded by the request's size, and a signing answer is
// given only for what was shown (the envelope's sentences, the typed data's review lines).
// Operations that touch files or derive a key from a password (Argon2id) are left to the tests.
#include <set>

#include "core/chain/envelope.hpp"
#include "core/chain/keys.hpp"
#include "core/eip712/eip712.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "signer/signer.hpp"

namespace {

using namespace orv;

// A well-known test key (the first of the common development accounts); never a user's.
constexpr std::string_view kTestKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

const std::set<std::string, std::less<>> kFileOrKdfOps = {
    "open", "unlock", "verify_password", "reveal", "remove", "create",
    "import_phrase", "import_key", "confirm_words", "set_backed_up"};

void check_line(signer::SignerState& state, std::string_view line) {
    auto request = json::parse(line);
    if (request && request->is_object()) {
        auto op = request->find("op");
        if (op != request->end() && op->is_string() && kFileOrKdfOps.count(op->get<std::string>())) return;
    }
    auto answer = signer::handle_line(state, line);
    if (!answer) return;
    const std::string_view text = answer->text.view();
    ORV_FUZZ_CHECK(text.find('\n') == std::string_view::npos);
    ORV_FUZZ_CHECK(text.size() <= 8 * line.size() + 4096);
    auto parsed = json::parse(text);
    ORV_FUZZ_CHECK(parsed.has_value() && parsed->is_object());
    ORV_FUZZ_CHECK(parsed->contains("ok") && (*parsed)["ok"].is_boolean());
    ORV_FUZZ_CHECK(answer->bad_request == !request.has_value());
    if (!request || !request->is_object()) return;
    const json::Value id = request->contains("id") ? (*request)["id"] : json::Value(nullptr);
    ORV_FUZZ_CHECK((*parsed)["id"] == id);
    if (!(*parsed)["ok"].get<bool>()) return;

    const json::Value& op = (*request)["op"];
    if (op == "sign_envelope") {
        auto envelope = read_unsigned_envelope_value(json::to_node((*request)["envelope"]));
        ORV_FUZZ_CHECK(envelope.has_value());
        ORV_FUZZ_CHECK(check_unsigned_envelope(*envelope).has_value());
        ORV_FUZZ_CHECK((*parsed)["result"]["sentences"] == json::Value(envelope->sentences));
    } else if (op == "sign_typed") {
        auto lines = typed_data_review((*request)["typed"]);
        ORV_FUZZ_CHECK(lines.has_value());
        ORV_FUZZ_CHECK(json::Value(*lines) == (*request)["lines"]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string key_hex(kTestKey);
    signer::SignerState state;
    auto key = key_from_hex(key_hex);
    if (!key) fuzz::fail("the test key does not read");
    state.key.emplace(std::move(*key));
    std::string_view rest = fuzz::as_text(data, size);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        check_line(state, rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return 0;
}
