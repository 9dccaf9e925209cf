// Builders shared by the typed-data tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orv::eip712_test {

// A prefix and a number, e.g. T7.
template <class N>
std::string numbered(std::string_view prefix, N n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// "Li":[{"name":"in","type":"Li+1"}], as one member of a types object.
inline std::string link_type(int i) {
    std::string s = "\"";
    s += numbered("L", i);
    s += R"(":[{"name":"in","type":")";
    s += numbered("L", i + 1);
    s += R"("}],)";
    return s;
}

inline json::Value parse_json(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

}  // namespace orv::eip712_test
