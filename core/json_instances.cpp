// The JSON library's two value types, instantiated here once for the whole program (core/json.hpp
// declares them so that no other file instantiates them again).
#include "core/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
