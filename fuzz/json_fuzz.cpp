// The JSON layer: both readers agree on what reads, a value read writes back (compact and pretty)
// to a text that reads as the same value, and nothing deeper than the nesting bound is accepted.
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

int depth(const orv::json::Node& n) {
    int inner = 0;
    for (const auto& item : n.items) inner = std::max(inner, depth(item));
    for (const auto& m : n.members) inner = std::max(inner, depth(m.value));
    return (n.is_array() || n.is_object()) ? inner + 1 : inner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv;
    const std::string_view text = fuzz::as_text(data, size);
    auto node = json::parse_node(text);
    auto value = json::parse(text);
    ORV_FUZZ_CHECK(node.has_value() == value.has_value());
    if (!node) return 0;
    ORV_FUZZ_CHECK(depth(*node) <= 127);
    ORV_FUZZ_CHECK(json::to_value(*node) == *value);

    const std::string compact = json::write_compact(*value);
    auto again = json::parse(compact);
    ORV_FUZZ_CHECK(again.has_value());
    ORV_FUZZ_CHECK(*again == *value);
    ORV_FUZZ_CHECK(json::write_compact(*again) == compact);

    auto pretty = json::parse(json::write_pretty(*value));
    ORV_FUZZ_CHECK(pretty.has_value() && *pretty == *value);

    auto node_again = json::parse_node(compact);
    ORV_FUZZ_CHECK(node_again.has_value() && json::to_value(*node_again) == *value);
    return 0;
}
