// posix backend: the library's word to a ThreadSanitizer runtime.
//
// The runtime's interface is found by weak references: null in a process
// without the runtime, the runtime's own functions in a process built with
// -fsanitize=thread (the program's or the library's own build). They take
// the calling thread's state in the runtime, which every thread has from
// its start (the runtime intercepts pthread_create) until the runtime ends
// it in glibc's last round of key destructors, after the library's last
// call on the thread (loader_posix.cpp).
#include "tavrin/platform/internal/sanitizer.hpp"

// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" void __tsan_acquire(void* addr) __attribute__((weak));
extern "C" void __tsan_release(void* addr) __attribute__((weak));
// NOLINTEND(bugprone-reserved-identifier)

namespace tavrin::platform::sanitizer {

void release(void const* sync) noexcept {
    if (&__tsan_release != nullptr) __tsan_release(const_cast<void*>(sync));
}

void acquire(void const* sync) noexcept {
    if (&__tsan_acquire != nullptr) __tsan_acquire(const_cast<void*>(sync));
}

}  // namespace tavrin::platform::sanitizer
