// Fresh bytes from the operating system's random source.
#pragma once

#include <cstdint>
#include <span>

namespace orv {

// Fills the buffer. A source that cannot deliver ends the process: no salt, nonce or phrase may
// be made from anything but fresh random bytes.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace orv
