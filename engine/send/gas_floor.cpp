#include "engine/send/gas_floor.hpp"

#include <algorithm>
#include <variant>

#include "engine/text_fill.hpp"

namespace orv::engine {

std::uint64_t gas_floor(bool creation, std::span<const std::uint8_t> data) {
    const std::uint64_t zero = static_cast<std::uint64_t>(std::count(data.begin(), data.end(), std::uint8_t{0}));
    const std::uint64_t non_zero = data.size() - zero;
    std::uint64_t standard = 21000 + 16 * non_zero + 4 * zero;
    if (creation) standard += 32000 + 2 * ((data.size() + 31) / 32);
    const std::uint64_t by_tokens = 21000 + 10 * (zero + 4 * non_zero);
    return std::max(standard, by_tokens);
}

std::optional<std::string> gas_below_floor(const Transaction& tx) {
    return std::visit(
        [](const auto& t) -> std::optional<std::string> {
            const std::uint64_t floor = gas_floor(!t.to.has_value(), t.data);
            if (t.gas_limit >= floor) return std::nullopt;
            return fill(gas_floor_text::below, {std::to_string(t.gas_limit), std::to_string(floor)});
        },
        tx);
}

}  // namespace orv::engine
