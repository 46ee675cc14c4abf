// The kernel services that inline code of the installed headers reads:
// the handle type and its helpers, the system's thread type, the two
// clocks a time limit is measured on and the limit as the platform takes it. Everything declared here is
// exported by the release library or defined inline; the rest of the platform layer is the library's own
// (tavrin/platform/internal/kernel.hpp).
#pragma once

#include <cstdint>

#include "tavrin/platform/export.hpp"

namespace tavrin::platform {

// An opaque, pointer-sized kernel handle. Null and `invalid_handle()` (all
// bits set) both stand for "no handle" where the caller says so; the
// invalid value also marks a handle not yet obtained.
using handle = void*;

inline handle invalid_handle() noexcept {
    // The kernel's own all-ones value; it is compared, never dereferenced.
    return reinterpret_cast<handle>(~std::uintptr_t{0});  // NOLINT(performance-no-int-to-ptr)
}
inline bool is_real_handle(handle h) noexcept { return h != nullptr && h != invalid_handle(); }

// The operating system's own name for a thread: pthread_t on posix, the
// thread HANDLE on win32.
#if defined(_WIN32)
using native_thread_type = void*;
#else
using native_thread_type = unsigned long;
#endif

// Whether std::stop_callback's destructor can hang when it meets the
// callback running on another thread: with mingw-w64's GCC 12 run-time it
// waits on a semaphore whose wake-up that run-time can lose. Waits that
// must end on a stop of a caller's token do not register a callback there
// (they look at the token again at short intervals instead).
#if defined(_WIN32)
inline constexpr bool stop_callback_may_hang = true;
#else
inline constexpr bool stop_callback_may_hang = false;
#endif

// What a readiness wait watches (this_thread::wait_readable and its
// kin): a file descriptor on posix; a kernel HANDLE on win32, ready when
// signalled. The one place where the two systems name it differently.
#if defined(_WIN32)
using descriptor = void*;
#else
using descriptor = int;
#endif

// Readiness asked of, and reported for, one descriptor: `events` and
// `ready` are sets of descriptor_readable and descriptor_writable.
inline constexpr short descriptor_readable = 1;
inline constexpr short descriptor_writable = 2;

// One entry of a wait on several descriptors: the caller fills `fd` and
// `events`; the wait writes `ready`, what of `events` it found ready (0
// for an entry not ready).
struct descriptor_entry {
    descriptor fd;
    short events;
    short ready;
};

// Milliseconds since an arbitrary start, unsigned 32-bit, wrapping.
TAVRIN_API std::uint32_t tick_count() noexcept;

// Nanoseconds since an arbitrary start on a clock that never goes back and
// that no setting of the wall clock moves (posix CLOCK_MONOTONIC, win32
// the performance counter). Relative waits are measured on it.
TAVRIN_API std::int64_t monotonic_ns() noexcept;

// A wait's time limit in the platform's own terms: a deadline on one of
// the two clocks a wait can follow. Made once by the waits' edge
// (detail::wait_limit) and handed down unchanged; each backend turns it
// into what its kernel takes, once per wait.
struct kernel_limit {
    enum class clock_kind : std::uint32_t {
        none = 0,       // no limit: `at` is not looked at
        monotonic = 1,  // `at` is a monotonic_ns() reading: a length, which no
                        // setting of the wall clock moves
        utc = 2,        // `at` is a UTC time, in nanoseconds since 1970-01-01
                        // 00:00:00 on the wall clock: the wait ends when the
                        // wall clock reaches it, after any step of the clock
    };
    clock_kind clock;
    std::int64_t at;
};

}  // namespace tavrin::platform
