// What the inline code of the headers tells ThreadSanitizer.
//
// A user's program built with -fsanitize=thread sees the atomics of the
// library's inline code, but not what the shipped library does inside
// (it is not instrumented). What is ordered through a kernel handle (an
// event's set, a thread's end, a wait that sees either, an interruption
// request) the library tells a runtime in the process itself
// (platform/internal/sanitizer.hpp), wherever the wait is called from; the
// stop requests it makes, likewise. What is left to the headers they tell
// through the sanitizer's own interface, declared here (the sanitizer's
// run-time defines these functions; its header is not needed):
//   - tavrin::mutex and tavrin::timed_mutex are reported as mutexes: every
//     lock, try and unlock, so held-lock reports and lock-order checks work
//     and an unlock happens before the lock that takes the word next (the
//     lock's slow path sleeps inside the library); the recursive mutexes
//     likewise, for their outermost lock and unlock; the shared mutexes
//     report their shared holds as reader locks (read_lock);
//   - a thread's body releases, when it ends, the sync object at its
//     record; the record's destructor acquires it, so the callable and its
//     arguments are destroyed after what the body did to them wherever the
//     last reference falls.
//
// Outside a ThreadSanitizer build every function here is empty.
#pragma once

#include <cstdint>

#include "tavrin/platform/export.hpp"

#if defined(__SANITIZE_THREAD__)
#  define TAVRIN_TSAN 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer)
#    define TAVRIN_TSAN 1
#  endif
#endif
#if !defined(TAVRIN_TSAN)
#  define TAVRIN_TSAN 0
#endif

#if TAVRIN_TSAN
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void __tsan_mutex_destroy(void* addr, unsigned flags);
void __tsan_mutex_pre_lock(void* addr, unsigned flags);
void __tsan_mutex_post_lock(void* addr, unsigned flags, int recursion);
int __tsan_mutex_pre_unlock(void* addr, unsigned flags);
void __tsan_mutex_post_unlock(void* addr, unsigned flags, int recursion);
}
#endif

namespace tavrin::platform::tsan {

// The sanitizer's flags of a lock attempt.
inline constexpr unsigned read_lock = 1u << 3;
inline constexpr unsigned try_lock = 1u << 4;
inline constexpr unsigned try_lock_failed = 1u << 5;

#if TAVRIN_TSAN

inline void mutex_destroyed(void* m) noexcept { __tsan_mutex_destroy(m, 0); }
inline void before_lock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_pre_lock(m, flags); }
inline void after_lock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_post_lock(m, flags, 0); }
inline void before_unlock(void* m, unsigned flags = 0) noexcept { (void)__tsan_mutex_pre_unlock(m, flags); }
inline void after_unlock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_post_unlock(m, flags, 0); }

// What happened before this call happens before a later acquired(sync).
inline void released(void const* sync) noexcept { __tsan_release(const_cast<void*>(sync)); }
inline void acquired(void const* sync) noexcept { __tsan_acquire(const_cast<void*>(sync)); }

#else

inline void mutex_destroyed(void*) noexcept {}
inline void before_lock(void*, unsigned = 0) noexcept {}
inline void after_lock(void*, unsigned = 0) noexcept {}
inline void before_unlock(void*, unsigned = 0) noexcept {}
inline void after_unlock(void*, unsigned = 0) noexcept {}
inline void released(void const*) noexcept {}
inline void acquired(void const*) noexcept {}

#endif

}  // namespace tavrin::platform::tsan
