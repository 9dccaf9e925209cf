// Buffers for secrets: passwords, phrases, keys and plaintexts. Their whole allocation is wiped
// when it is released, also when the buffer grows and moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Overwrites with zeros in a way the optimiser may not remove.
void wipe(void* p, std::size_t n) noexcept;
// Wipes a string's whole capacity, then empties it.
void wipe_string(std::string& s) noexcept;

// From now on the pages that hold this process's secret buffers are locked in memory (never
// written to swap) and, where the system can, left out of core dumps. Called once at start, before
// any secret buffer is made. `on_refused` runs once, the first time the system refuses a lock (a
// limit on locked memory); the buffers go on working, unlocked.
void lock_secret_buffers(void (*on_refused)());
// Whether the process asked for locking and no lock has been refused so far.
bool secret_buffers_locked() noexcept;

// The allocator's hooks: count the pages of a new allocation, and let go of them before it is freed.
void hold_secret_pages(const void* p, std::size_t n);
void release_secret_pages(const void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        try {
            hold_secret_pages(p, n * sizeof(T));
        } catch (...) {
            std::allocator<T>{}.deallocate(p, n);
            throw;
        }
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        release_secret_pages(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes. A vector (no small-buffer storage), so every byte lives in the wiped allocation.
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Secret text, kept in wiped storage.
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view s) : buf_(s.begin(), s.end()) {}
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) noexcept = default;

    std::string_view view() const { return {buf_.data(), buf_.size()}; }
    const char* data() const { return buf_.data(); }
    std::size_t size() const { return buf_.size(); }
    bool empty() const { return buf_.empty(); }
    void append(std::string_view s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
    void push_back(char c) { buf_.push_back(c); }
    void clear() {
        wipe(buf_.data(), buf_.capacity());
        buf_.clear();
    }
    bool operator==(const SecretString& o) const { return view() == o.view(); }

private:
    std::vector<char, WipingAllocator<char>> buf_;
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace orv
