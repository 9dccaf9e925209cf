// Stand-ins for the sending and state-view functions the bridge uses, until those are built.
#include <variant>

#include "core/clock.hpp"
#include "engine/bridge_deps.hpp"
#include "engine/state.hpp"

namespace orv::engine {

void record_sent(EngineState& state, std::string_view hash, const UnsignedEnvelope& envelope) {
    Sent sent;
    sent.hash = std::string(hash);
    std::visit(
        [&](const auto& tx) {
            // The lambda is generic, so every alternative of the transaction variant must have an
            // optional `to` and a `value`; a transaction without `to` is recorded with a
            // default-constructed Address.
            sent.to = tx.to.value_or(Address{});
            sent.value = tx.value;
        },
        envelope.transaction);
    // The time is taken when the transaction is recorded, not from the envelope.
    sent.sent_unix = unix_now();
    sent.sentences = envelope.sentences;
    state.history.push_back(std::move(sent));
    (void)save_history(state.data_dir, state.history);
}

bool wallet_is_open(const EngineState& state) {
    if (state.watch) return true;
    const json::Value& s = state.cached_signer_status;
    // A status that is not an object, lacks "unlocked", or holds a non-boolean there counts as
    // closed.
    if (!s.is_object()) return false;
    const auto it = s.find("unlocked");
    return it != s.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace orv::engine
