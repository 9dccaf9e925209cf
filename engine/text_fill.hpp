// Filling the "{}" places of a message template, in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orv::engine {

// Each "{}" takes the next value; places without a value stay as they are.
inline std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> values) {
    std::string out;
    auto next = values.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && next != values.end()) {
            out += *next++;
            ++i;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

}  // namespace orv::engine
