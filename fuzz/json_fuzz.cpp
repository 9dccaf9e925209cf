// The JSON layer: both readers, and the texts handed on unread (an array's items with their members
// read at once too), agree on what reads, a value read writes back (compact and pretty) to a text
// that reads as the same value, and nothing deeper than the nesting bound is accepted.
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
    // Texts handed on unread are held to the same rules, with the same message.
    const auto items = json::item_texts(text);
    const auto members = json::member_texts(text);
    const auto both = json::item_member_texts(text);
    ORV_FUZZ_CHECK(items.has_value() == node.has_value() && members.has_value() == node.has_value());
    ORV_FUZZ_CHECK(both.has_value() == node.has_value());
    if (!node) {
        ORV_FUZZ_CHECK(format_json_error(items.error()) == format_json_error(node.error()));
        ORV_FUZZ_CHECK(format_json_error(members.error()) == format_json_error(node.error()));
        ORV_FUZZ_CHECK(format_json_error(both.error()) == format_json_error(node.error()));
        return 0;
    }
    ORV_FUZZ_CHECK(depth(*node) <= 127);
    ORV_FUZZ_CHECK(json::to_value(*node) == *value);
    // Each text reads as the value in its place.
    ORV_FUZZ_CHECK(items->has_value() == value->is_array() && members->has_value() == value->is_object());
    if (*items) {
        ORV_FUZZ_CHECK((*items)->size() == value->size());
        for (std::size_t i = 0; i < (*items)->size(); ++i) {
            auto item = json::parse((**items)[i]);
            ORV_FUZZ_CHECK(item.has_value() && *item == (*value)[i]);
        }
    }
    // Read at once, the items are the same texts, and an object item's members are its own.
    ORV_FUZZ_CHECK(both->has_value() == items->has_value());
    if (*both) {
        ORV_FUZZ_CHECK((*both)->items.size() == (*items)->size());
        for (std::size_t i = 0; i < (*items)->size(); ++i) {
            const json::ItemText& item = (*both)->items[i];
            ORV_FUZZ_CHECK(item.text == (**items)[i]);
            const auto alone = json::member_texts(item.text);
            ORV_FUZZ_CHECK(alone.has_value() && item.members.has_value() == alone->has_value());
            if (!item.members) continue;
            ORV_FUZZ_CHECK(item.members->size() == (*alone)->size());
            for (std::size_t m = 0; m < item.members->size(); ++m)
                ORV_FUZZ_CHECK((*item.members)[m].key == (**alone)[m].key && (*item.members)[m].value == (**alone)[m].value);
        }
    }
    if (*members) {
        ORV_FUZZ_CHECK((*members)->size() == node->members.size());
        for (std::size_t i = 0; i < (*members)->size(); ++i) {
            auto member = json::parse((**members)[i].value);
            ORV_FUZZ_CHECK((**members)[i].key == node->members[i].key);
            ORV_FUZZ_CHECK(member.has_value() && *member == json::to_value(node->members[i].value));
        }
    }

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
