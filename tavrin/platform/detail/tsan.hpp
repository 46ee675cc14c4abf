// What ThreadSanitizer is told about the library's synchronisation.
//
// A user's program built with -fsanitize=thread sees the atomics of the
// library's inline code, but not what the shipped library does inside
// (it is not instrumented): the sleep of a contended lock, a thread's end
// that a join waits for, an event's set that a wait sees. The inline parts
// of the installed headers therefore tell the sanitizer themselves, through
// its own interface, declared here (the sanitizer's run-time defines these
// functions; its header is not needed):
//   - tavrin::mutex and tavrin::timed_mutex are reported as mutexes: every
//     lock, try and unlock, so held-lock reports and lock-order checks work
//     and an unlock happens before the lock that takes the word next; the
//     recursive mutexes likewise, for their outermost lock and unlock; the
//     shared mutexes report their shared holds as reader locks (read_lock);
//   - a thread's body releases, when it ends, the sync object of its
//     thread handle; a join (or a wait on the handle) that sees the end
//     acquires it;
//   - event::set releases the sync object of the event's handle; a wait
//     on the handle that it ends acquires it.
// A handle's sync object is a place of a table picked by a hash of the
// handle's value (handles are no addresses on posix). Two handles that
// share a place order more than the library does, which can only hide a
// report, never make one.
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

inline constexpr bool enabled = true;

inline void mutex_destroyed(void* m) noexcept { __tsan_mutex_destroy(m, 0); }
inline void before_lock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_pre_lock(m, flags); }
inline void after_lock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_post_lock(m, flags, 0); }
inline void before_unlock(void* m, unsigned flags = 0) noexcept { (void)__tsan_mutex_pre_unlock(m, flags); }
inline void after_unlock(void* m, unsigned flags = 0) noexcept { __tsan_mutex_post_unlock(m, flags, 0); }

// The sync objects of handles; see above. One table for the whole process,
// whatever visibility the user's objects are built with.
TAVRIN_VISIBLE inline std::uint64_t handle_syncs[1024];

inline void* sync_of(void const* handle) noexcept {
    std::uint64_t h = std::uint64_t(reinterpret_cast<std::uintptr_t>(handle));
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return &handle_syncs[h >> 54];
}

// What happened before this call happens before a later handle_acquired
// of the same handle.
inline void handle_released(void const* handle) noexcept { __tsan_release(sync_of(handle)); }
inline void handle_acquired(void const* handle) noexcept { __tsan_acquire(sync_of(handle)); }

#else

inline constexpr bool enabled = false;

inline void mutex_destroyed(void*) noexcept {}
inline void before_lock(void*, unsigned = 0) noexcept {}
inline void after_lock(void*, unsigned = 0) noexcept {}
inline void before_unlock(void*, unsigned = 0) noexcept {}
inline void after_unlock(void*, unsigned = 0) noexcept {}
inline void handle_released(void const*) noexcept {}
inline void handle_acquired(void const*) noexcept {}

#endif

}  // namespace tavrin::platform::tsan
