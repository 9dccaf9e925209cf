#include "core/secret.hpp"

#include <sodium.h>

#include <atomic>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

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

namespace {

// The system locks whole pages, and one page may hold several buffers (and other data), while a
// second lock on a page is no lock at all: so each page is counted, locked by its first buffer and
// unlocked after its last.
struct PageLocks {
    std::mutex mutex;
    std::map<std::uintptr_t, std::size_t> held;  // page address -> buffers on it
    std::uintptr_t page_size = 0;
    void (*on_refused)() = nullptr;
    std::atomic<bool> enabled{false};
    std::atomic<bool> refused{false};
};

PageLocks& page_locks() {
    static PageLocks locks;
    return locks;
}

std::uintptr_t system_page_size() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uintptr_t>(size) : 4096;
#endif
}

bool lock_page(std::uintptr_t page, std::uintptr_t size) {
    void* p = reinterpret_cast<void*>(page);
#ifdef _WIN32
    return VirtualLock(p, size) != 0;
#else
#ifdef MADV_DONTDUMP
    madvise(p, size, MADV_DONTDUMP);
#endif
    // The system call itself: AddressSanitizer's mlock does nothing and reports success.
    return ::syscall(SYS_mlock, p, size) == 0;
#endif
}

void unlock_page(std::uintptr_t page, std::uintptr_t size) {
    void* p = reinterpret_cast<void*>(page);
#ifdef _WIN32
    VirtualUnlock(p, size);
#else
    ::syscall(SYS_munlock, p, size);
#ifdef MADV_DODUMP
    madvise(p, size, MADV_DODUMP);
#endif
#endif
}

// Counts off the pages from `first` up to `end`, unlocking those no buffer holds any more. The
// caller holds the mutex.
void release_pages(PageLocks& locks, std::uintptr_t first, std::uintptr_t end) noexcept {
    for (std::uintptr_t page = first; page < end; page += locks.page_size) {
        auto it = locks.held.find(page);
        if (it == locks.held.end()) continue;  // made before locking began
        if (--it->second == 0) {
            unlock_page(page, locks.page_size);
            locks.held.erase(it);
        }
    }
}

void note_refusal(PageLocks& locks) {
    if (!locks.refused.exchange(true) && locks.on_refused != nullptr) locks.on_refused();
}

}  // namespace

void lock_secret_buffers(void (*on_refused)()) {
    PageLocks& locks = page_locks();
    std::lock_guard guard(locks.mutex);
    locks.page_size = system_page_size();
    locks.on_refused = on_refused;
    locks.enabled = true;
}

bool secret_buffers_locked() noexcept {
    const PageLocks& locks = page_locks();
    return locks.enabled && !locks.refused;
}

void hold_secret_pages(const void* p, std::size_t n) {
    PageLocks& locks = page_locks();
    if (!locks.enabled || p == nullptr || n == 0) return;
    bool refused = false;
    {
        std::lock_guard guard(locks.mutex);
        const std::uintptr_t size = locks.page_size;
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) / size * size;
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
        std::uintptr_t page = first;
        try {
            for (; page < end; page += size) {
                std::size_t& count = locks.held[page];
                if (count++ == 0 && !lock_page(page, size)) refused = true;
            }
        } catch (...) {
            // The allocation fails: the pages counted for it so far are let go again.
            release_pages(locks, first, page);
            throw;
        }
    }
    if (refused) note_refusal(locks);
}

void release_secret_pages(const void* p, std::size_t n) noexcept {
    PageLocks& locks = page_locks();
    if (!locks.enabled || p == nullptr || n == 0) return;
    std::lock_guard guard(locks.mutex);
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(p) / locks.page_size * locks.page_size;
    release_pages(locks, first, reinterpret_cast<std::uintptr_t>(p) + n);
}

}  // namespace orv
