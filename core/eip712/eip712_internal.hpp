// Helpers shared by the typed-data sources: the one reading of type texts and field lists.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/eip712/eip712.hpp"

namespace orv::eip712_detail {

// The member of an object, or null when the value is no object or has no such member.
const json::Value* member(const json::Value& v, std::string_view key);

// The parts of typed data that every entry point reads after validating it.
struct TypedParts {
    const json::Value& types;
    const std::string& primary;
    const json::Value& message;
};
// Validates the typed data, then finds its parts.
Result<TypedParts> validated_parts(const json::Value& typed);

// The text before the first "[", or the whole text.
std::string_view base_type(std::string_view type);
inline bool is_array_type(std::string_view type) { return type.find('[') != std::string_view::npos; }
// The type text without its first bracket group: uint256[2][] gives uint256[].
std::string element_type(std::string_view type);
// A name defined in "types" is a struct type, whatever else it could mean.
bool is_struct(const json::Value& types, std::string_view name);

// A field that points into the typed data instead of copying it.
struct FieldRef {
    std::string_view name;
    std::string_view type;
};
// `type_fields` without copies; the views live as long as `types`.
Result<std::vector<FieldRef>> field_refs(const json::Value& types, std::string_view name);

// The types of one typed-data value, numbered as they are first looked up, each read once. Walks
// over the type graph run on these numbers, so that repeated walks cost no repeated parsing.
class TypeTable {
public:
    struct Entry {
        std::string_view name;
        bool loaded = false;
        Result<std::vector<FieldRef>> fields{std::vector<FieldRef>{}};
        // Per field: the number of its base type when that is defined in "types", else -1.
        std::vector<int> bases;
    };

    explicit TypeTable(const json::Value& types) : types_(types) {}
    const json::Value& types() const { return types_; }
    // The number of a type defined in "types", or -1.
    int find(std::string_view name);
    // The entry of a found type, its fields read on first use.
    const Entry& entry(int number);

private:
    const json::Value& types_;
    std::unordered_map<std::string_view, int> numbers_;
    std::deque<Entry> entries_;  // references stay valid as it grows
};

// Appends `start` and the struct types reachable from it to `order`, depth first in order of
// first reference, skipping numbers marked in `seen` (and marking those it adds). Walked with an
// explicit stack, since unvalidated types may chain without bound. Stops at the first type whose
// fields cannot be read, after appending it.
Status collect_numbers(TypeTable& table, int start, std::vector<int>& order, std::vector<char>& seen);

}  // namespace orv::eip712_detail
