// Sortition draws per second with the chain's default rules: each draw hashes one 98-byte lot per
// unit and keeps the lowest, so a full bond of 65536 units is the heaviest case a node asks for.
#include <chrono>
#include <cstdio>

#include "authority/sortition.hpp"

namespace {

using Clock = std::chrono::steady_clock;
volatile std::uint64_t keep;  // the rounds summed here keep the draws from being optimised away

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

orv::Bytes32 filled(std::uint8_t from) {
    orv::Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

}  // namespace

int main() {
    const orv::authority::SortitionParams params;  // expected 1, max_round 16
    const auto seed = filled(0x00);
    const auto key = filled(0x20);
    for (std::uint64_t units : {65536u, 1000u, 1u}) {
        std::uint64_t draws = 0;
        std::uint64_t sum = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            sum += orv::authority::compute_eligible_round(params, seed, key, units, 1000 + draws);
            ++draws;
            elapsed = seconds_since(start);
        } while (elapsed < 2.0);
        keep = sum;
        const double per_second = static_cast<double>(draws) / elapsed;
        std::printf("eligible round, %5llu units: %10.1f draws/s (%10.1f us per draw, %5.1f ns per lot)\n",
                    static_cast<unsigned long long>(units), per_second, 1e6 / per_second,
                    1e9 / (per_second * static_cast<double>(units)));
    }
    return 0;
}
