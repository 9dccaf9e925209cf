#include "platform/detached.hpp"

#include <process.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>

namespace orv::platform {

namespace {

unsigned __stdcall run_body(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    (*body)();
    return 0;
}

}  // namespace

bool run_detached(std::function<void()> body) {
    auto* task = new (std::nothrow) std::function<void()>(std::move(body));
    if (task == nullptr) return false;
    // The C runtime's own start, so that the thread's runtime data is set up and freed with it.
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, run_body, task, 0, nullptr);
    if (thread == 0) {
        delete task;
        return false;
    }
    CloseHandle(reinterpret_cast<HANDLE>(thread));
    return true;
}

}  // namespace orv::platform
