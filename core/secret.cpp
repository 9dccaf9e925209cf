#include "core/secret.hpp"

#include <sodium.h>

namespace orv {

void wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}

void wipe_string(std::string& s) noexcept {
    // Grow to the capacity first so that every byte written lies inside the string.
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

}  // namespace orv
