// Typed data: the shape checks, the limits and the walks over the type graph.
#include <algorithm>
#include <bitset>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/eip712/eip712.hpp"
#include "core/eip712/eip712_internal.hpp"

namespace orv {

namespace {

using eip712_detail::base_type;
using eip712_detail::field_refs;
using eip712_detail::FieldRef;
using eip712_detail::is_struct;
using eip712_detail::member;
using eip712_detail::TypeTable;

// These limits are enforced by parse_typed_data. kMaxTypes also sizes the bitsets indexed by
// TypeTable numbers, so the reference check runs only after the type count has passed.
constexpr std::size_t kMaxTypes = 256;
constexpr std::size_t kMaxFields = 256;
// This is the longest field type text in bytes: 128 passes and 129 is refused. Type names and
// field names have no length bound.
constexpr std::size_t kMaxTypeText = 128;
// A reference search gives up once this many types are in its visited list.
constexpr std::size_t kMaxSearched = 64;
// When types defines this name, the domain's members are checked against its fields, and its
// references are walked along with the primary type's.
constexpr std::string_view kDomainType = "EIP712Domain";

// Joins the parts into one string, used to build error texts that quote the offending names.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s += p;
    return s;
}

// The refusals of this file, in one place.
CoreError not_object() { return CoreError::input("typed data must be an object"); }
CoreError no_types() { return CoreError::input("typed data has no types"); }
CoreError types_not_object() { return CoreError::input("types must be an object of type arrays"); }
CoreError too_many_types() { return CoreError::input("too many types"); }
CoreError type_not_array(std::string_view t) { return CoreError::input(cat({"type ", t, " must be an array of fields"})); }
CoreError too_many_fields(std::string_view t) { return CoreError::input(cat({"type ", t, " has too many fields"})); }
CoreError field_not_object(std::string_view t) { return CoreError::input(cat({"a field of ", t, " is not an object"})); }
CoreError field_no_name(std::string_view t) { return CoreError::input(cat({"a field of ", t, " has no name"})); }
CoreError field_no_type(std::string_view f, std::string_view t) {
    return CoreError::input(cat({"field ", f, " of ", t, " has no type"}));
}
CoreError field_bad(std::string_view f, std::string_view t) {
    return CoreError::input(cat({"field ", f, " of ", t, " has a bad name or type"}));
}
CoreError field_twice(std::string_view t, std::string_view f) {
    return CoreError::input(cat({"type ", t, " has two fields named ", f}));
}
CoreError no_primary() { return CoreError::input("typed data has no primaryType"); }
CoreError primary_unknown(std::string_view p) { return CoreError::input(cat({"primaryType ", p, " is not in types"})); }
CoreError domain_not_object() { return CoreError::input("domain must be an object"); }
CoreError message_not_object() { return CoreError::input("message must be an object"); }
CoreError domain_undeclared(std::string_view m) {
    return CoreError::input(cat({"the domain's member ", m, " is not declared in EIP712Domain, so it would not be signed"}));
}
CoreError recursive(std::string_view a, std::string_view b) {
    return CoreError::input(cat({"types ", a, " and ", b, " refer to each other; typed data must not be recursive"}));
}
CoreError unknown_type(std::string_view t) { return CoreError::input(cat({"unknown type ", t})); }
CoreError field_without_name() { return CoreError::input("field without a name"); }
CoreError field_without_type() { return CoreError::input("field without a type"); }

// Returns null when v is not an object, lacks key, or holds a non-string there, so a numeric or
// null name counts as missing.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = member(v, key);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// A struct value has one member per name, so a type that names a field twice would encode that
// member twice over, and nested such types double the work at every level.
Status check_type_shape(const std::string& name, const json::Value& fields) {
    // Checks run in this order per field and the first failure wins, so a field lacking both name
    // and type reports the name.
    if (!fields.is_array()) return fail(type_not_array(name));
    if (fields.size() > kMaxFields) return fail(too_many_fields(name));
    std::unordered_set<std::string_view> names;
    for (const json::Value& f : fields) {
        if (!f.is_object()) return fail(field_not_object(name));
        const std::string* fname = string_member(f, "name");
        if (!fname) return fail(field_no_name(name));
        const std::string* ftype = string_member(f, "type");
        if (!ftype) return fail(field_no_type(*fname, name));
        // An empty name passes the earlier presence check, so its message shows two spaces, as in
        // "field  of A". Length is measured in bytes.
        if (fname->empty() || ftype->empty() || ftype->size() > kMaxTypeText) return fail(field_bad(*fname, name));
        // The set holds views into the fields' own strings, which stay valid while fields is
        // alive.
        if (!names.insert(*fname).second) return fail(field_twice(name, *fname));
    }
    return {};
}

// Answers type_refers_to (with a fresh visited list) for many pairs without repeating searches.
// A search from `from` enters the same types whatever its target, until it meets the target; so
// it finds the target exactly when the target is `from` itself or the base type of a field of a
// type that the untargeted search enters. That set is found once per start.
class ReferenceIndex {
public:
    using Set = std::bitset<kMaxTypes>;

    // Holds the table by reference, so the table must outlive the index; entries are loaded on
    // demand through it.
    explicit ReferenceIndex(TypeTable& table) : table_(table) {}

    // A start equal to the target counts as referring, as in type_refers_to. Otherwise the first
    // query for a start runs one bounded search and caches the set it reached; later queries for
    // that start test one bit.
    bool refers(int from, int target) {
        if (from == target) return true;
        auto it = reached_.find(from);
        if (it == reached_.end()) {
            Set visited, reached;
            std::size_t entered = 0;
            // visited and entered belong to this one search, as the fresh visited list does in
            // type_refers_to.
            search(from, visited, entered, reached);
            it = reached_.emplace(from, reached).first;
        }
        return it->second.test(static_cast<std::size_t>(target));
    }

private:
    // Depth first in field order, like type_refers_to, so the same types are entered before the
    // bound stops it. The bound is tested before the increment, so entered values 0 to 64 pass and
    // at most 65 types are entered.
    void search(int from, Set& visited, std::size_t& entered, Set& reached) {
        auto f = static_cast<std::size_t>(from);
        if (visited.test(f) || entered > kMaxSearched) return;
        visited.set(f);
        ++entered;
        for (int base : table_.entry(from).bases) {
            // Negative numbers mark base types that are not keys of types, such as atomic or
            // undefined ones; these cannot lead anywhere.
            if (base < 0) continue;
            // The base is marked before recursing, so a base met just past the bound still counts,
            // matching type_refers_to, which returns true on from == target before its bound test.
            reached.set(static_cast<std::size_t>(base));
            search(base, visited, entered, reached);
        }
    }

    TypeTable& table_;
    // The cache is keyed by start number; each value is the set of numbers that start reaches.
    std::unordered_map<int, Set> reached_;
};

// Walks the types reachable from the primary type, then those reachable from the domain's type
// when "types" defines one (the domain is encoded too); a field whose base type leads back to the
// type that holds it makes the typed data recursive. Runs on shape-checked types only, so at
// most 256 of them, each field a text.
Status check_references(const json::Value& types, std::string_view primary) {
    TypeTable table(types);
    ReferenceIndex index(table);
    std::vector<int> stack;
    // The domain type is pushed first so the primary type's graph is walked before it; a missing
    // domain type (-1) is not pushed. primary was checked to be in types, so its find is not -1.
    if (int domain = table.find(kDomainType); domain >= 0) stack.push_back(domain);
    stack.push_back(table.find(primary));  // walked first
    ReferenceIndex::Set walked;
    while (!stack.empty()) {
        int name = stack.back();
        stack.pop_back();
        // A shared dependency may be pushed several times but is expanded only once.
        if (walked.test(static_cast<std::size_t>(name))) continue;
        walked.set(static_cast<std::size_t>(name));
        const TypeTable::Entry& e = table.entry(name);
        // check_type_shape already requires every type to be an array whose fields have string
        // names and types, so on data that passed it this branch does not fail.
        if (!e.fields) return fail(e.fields.error());
        for (int base : e.bases) {
            if (base < 0) continue;
            // Asks whether the field's base leads back to the holding type. The error names the
            // holder first, then the base: for C:[D[][]] and D:[C] it names C and D.
            if (index.refers(base, name)) return fail(recursive(e.name, table.entry(base).name));
            stack.push_back(base);
        }
    }
    return {};
}

}  // namespace

namespace eip712_detail {

// Returns null both for a missing key and for a v that is not an object, so lookups can be chained
// on unchecked values.
const json::Value* member(const json::Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// After validation the three members exist with their shapes; the checks guard against a caller
// that skipped it.
Result<TypedParts> validated_parts(const json::Value& typed) {
    // Full validation runs first, and its error is passed on unchanged.
    if (auto r = parse_typed_data(typed); !r) return fail(std::move(r.error()));
    const json::Value* types = member(typed, "types");
    const json::Value* primary = member(typed, "primaryType");
    const json::Value* message = member(typed, "message");
    if (!types) return fail(CoreError::input("no types"));
    if (!primary || !primary->is_string()) return fail(CoreError::input("no primaryType"));
    if (!message) return fail(CoreError::input("no message"));
    return TypedParts{*types, primary->get_ref<const std::string&>(), *message};
}

// Strips every array suffix, so "Pay[2][]" gives "Pay"; a type without '[' comes back whole.
std::string_view base_type(std::string_view type) { return type.substr(0, type.find('[')); }

// Removes only the first bracket group: "Pay[2][]" gives "Pay[]", "uint8" stays as it is, and an
// unclosed "A[" gives "A".
std::string element_type(std::string_view type) {
    std::size_t open = type.find('[');
    if (open == std::string_view::npos) return std::string(type);
    std::size_t close = type.find(']', open);
    if (close == std::string_view::npos) return std::string(type.substr(0, open));
    return cat({type.substr(0, open), type.substr(close + 1)});
}

// Any key of types counts, even one under an atomic name such as uint256.
bool is_struct(const json::Value& types, std::string_view name) { return member(types, name) != nullptr; }

// Numbers are handed out in order of first lookup, and a name keeps its number. Names absent from
// types give -1 and are not cached; nothing is cached when types is not an object.
int TypeTable::find(std::string_view name) {
    if (auto it = numbers_.find(name); it != numbers_.end()) return it->second;
    if (!types_.is_object()) return -1;
    auto it = types_.find(name);
    if (it == types_.end()) return -1;
    int number = static_cast<int>(entries_.size());
    Entry e;
    e.name = it.key();
    entries_.push_back(std::move(e));
    numbers_.emplace(it.key(), number);
    return number;
}

// number must come from find. Fields and base numbers are read only on the first request; later
// calls return the cached entry, including a stored failure. Reading the bases can number new
// types through find.
const TypeTable::Entry& TypeTable::entry(int number) {
    Entry& e = entries_[static_cast<std::size_t>(number)];
    if (e.loaded) return e;
    e.loaded = true;
    e.fields = field_refs(types_, e.name);
    if (e.fields) {
        e.bases.reserve(e.fields->size());
        // bases runs parallel to the field list: bases[i] is the number of field i's base type, or
        // -1 when that base is not a key of types.
        for (const FieldRef& f : *e.fields) e.bases.push_back(find(base_type(f.type)));
    }
    return e;
}

// Fails with unknown type when name is missing or not an array. Fields are read in order, and the
// first one lacking a string name, or else a string type, decides the error. Other members of a
// field are ignored.
Result<std::vector<FieldRef>> field_refs(const json::Value& types, std::string_view name) {
    const json::Value* list = member(types, name);
    if (!list || !list->is_array()) return fail(unknown_type(name));
    std::vector<FieldRef> out;
    out.reserve(list->size());
    for (const json::Value& f : *list) {
        const std::string* fname = string_member(f, "name");
        if (!fname) return fail(field_without_name());
        const std::string* ftype = string_member(f, "type");
        if (!ftype) return fail(field_without_type());
        out.push_back({*fname, *ftype});
    }
    return out;
}

// Lists types in depth-first preorder from start, using an explicit stack of frames so a chain of
// any length does not deepen the call stack. seen is indexed by type number and grows on demand;
// callers may preset entries to exclude types from both listing and following.
Status collect_numbers(TypeTable& table, int start, std::vector<int>& order, std::vector<char>& seen) {
    struct Frame {
        int number;
        std::size_t next;
    };
    std::vector<Frame> stack;
    auto enter = [&](int n) -> Status {
        auto i = static_cast<std::size_t>(n);
        if (i >= seen.size()) seen.resize(i + 1, 0);
        if (seen[i]) return {};
        seen[i] = 1;
        // The number is listed before its fields are read, so a type whose fields fail to load is
        // still in order when the error returns.
        order.push_back(n);
        const TypeTable::Entry& e = table.entry(n);
        if (!e.fields) return fail(e.fields.error());
        stack.push_back({n, 0});
        return {};
    };
    if (auto r = enter(start); !r) return r;
    while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<int>& bases = table.entry(top.number).bases;
        if (top.next == bases.size()) {
            stack.pop_back();
            continue;
        }
        // top.next is advanced before enter runs, because enter's push_back may move the frames
        // that top refers to.
        int base = bases[top.next++];
        if (base < 0) continue;
        if (auto r = enter(base); !r) return r;
    }
    return {};
}

}  // namespace eip712_detail

// The first failing check is returned, in this order: the object, types and its count, each type's
// shape, primaryType, domain, the domain's members, message, and last the reference check, which
// relies on the earlier checks holding.
Status parse_typed_data(const json::Value& typed) {
    if (!typed.is_object()) return fail(not_object());
    const json::Value* types = member(typed, "types");
    if (!types) return fail(no_types());
    if (!types->is_object()) return fail(types_not_object());
    // The count is checked before any shape, so 257 well-formed types are still refused.
    if (types->size() > kMaxTypes) return fail(too_many_types());
    // Types are checked in the object's iteration order, which the tests show to be the byte order
    // of their names.
    for (auto it = types->begin(); it != types->end(); ++it) {
        if (auto r = check_type_shape(it.key(), it.value()); !r) return r;
    }
    const std::string* primary = string_member(typed, "primaryType");
    if (!primary) return fail(no_primary());
    if (!is_struct(*types, *primary)) return fail(primary_unknown(*primary));
    const json::Value* domain = member(typed, "domain");
    if (!domain || !domain->is_object()) return fail(domain_not_object());
    // A declared domain type is all that the separator hashes: a member beside it would be shown
    // to the user (a chainId, a contract) while the signature holds on any chain or contract.
    if (const json::Value* declared = member(*types, kDomainType)) {
        // Each domain member must match the name of some declared field. Declared fields without a
        // domain member are allowed, and without a declared EIP712Domain the domain's members are
        // not checked.
        for (auto it = domain->begin(); it != domain->end(); ++it) {
            const bool found = std::any_of(declared->begin(), declared->end(), [&](const json::Value& f) {
                const json::Value* n = member(f, "name");
                return n && n->is_string() && n->get_ref<const std::string&>() == it.key();
            });
            if (!found) return fail(domain_undeclared(it.key()));
        }
    }
    const json::Value* message = member(typed, "message");
    if (!message || !message->is_object()) return fail(message_not_object());
    return check_references(*types, *primary);
}

// Reads fields like field_refs, with the same errors, and copies each name and type into strings.
Result<std::vector<TypedField>> type_fields(const json::Value& types, std::string_view name) {
    auto refs = field_refs(types, name);
    if (!refs) return fail(std::move(refs.error()));
    std::vector<TypedField> out;
    out.reserve(refs->size());
    for (const FieldRef& f : *refs) out.push_back({std::string(f.name), std::string(f.type)});
    return out;
}

// Appends name and then, in depth-first preorder by first reference, each defined type reachable
// from it. If name is already in deps, nothing is added. Types already in deps are neither added
// again nor followed.
Status collect_type_deps(const json::Value& types, std::string_view name, std::vector<std::string>& deps) {
    if (std::find(deps.begin(), deps.end(), name) != deps.end()) return {};
    TypeTable table(types);
    int start = table.find(name);
    if (start < 0) {
        // The unknown name is still appended before the error returns.
        deps.emplace_back(name);
        return fail(unknown_type(name));
    }
    std::vector<char> seen;
    // Names in deps that are not keys of types are skipped.
    for (const std::string& d : deps) {
        int n = table.find(d);
        if (n < 0) continue;
        if (static_cast<std::size_t>(n) >= seen.size()) seen.resize(static_cast<std::size_t>(n) + 1, 0);
        seen[static_cast<std::size_t>(n)] = 1;
    }
    std::vector<int> order;
    Status r = collect_numbers(table, start, order, seen);
    // Types entered before a failure are appended too, so deps keeps the partial order along with
    // the error.
    for (int n : order) deps.emplace_back(table.entry(n).name);
    return r;
}

// Depth first through the base types that are keys of types, with visited shared across branches.
// from == target is tested before the visited list and the bound, so a target one step past the
// bound is found. A name already visited, a list of more than 64 names, or a from that is missing
// or not an array gives false.
bool type_refers_to(const json::Value& types, std::string_view from, std::string_view target,
                    std::vector<std::string>& visited) {
    if (from == target) return true;
    for (const std::string& v : visited)
        if (v == from) return false;
    if (visited.size() > kMaxSearched) return false;
    visited.emplace_back(from);
    const json::Value* fields = member(types, from);
    if (!fields || !fields->is_array()) return false;
    for (const json::Value& f : *fields) {
        const std::string* t = string_member(f, "type");
        // Fields without a string type are skipped, not refused.
        if (!t) continue;
        std::string_view base = base_type(*t);
        if (is_struct(types, base) && type_refers_to(types, base, target, visited)) return true;
    }
    return false;
}

}  // namespace orv
