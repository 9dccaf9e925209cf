#include "window_host/wipe.hpp"

namespace orv::host {

void wipe_text(std::string& text) noexcept {
    // Growing to the capacity never reallocates, and puts every byte written inside the string.
    text.resize(text.capacity());
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

}  // namespace orv::host
