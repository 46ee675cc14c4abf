// posix backend, internal: the three futex operations the kernel objects use.
//
// Every word is process-private (FUTEX_PRIVATE_FLAG on every call, and
// FUTEX_32 | FUTEX_PRIVATE_FLAG on every futex_waitv entry): a private wake
// does not reach a shared waiter, so the flags must agree everywhere.
// Timeouts are absolute times on CLOCK_MONOTONIC, or on CLOCK_REALTIME when
// the caller says so (the kernel then ends the sleep when the wall clock
// reaches the time, after any step of the clock); null means no limit.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace tavrin::platform::posix::futex {

using word = std::atomic<std::uint32_t>;
static_assert(sizeof(word) == sizeof(std::uint32_t) && word::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

inline std::uint32_t* address(word& w) noexcept { return reinterpret_cast<std::uint32_t*>(&w); }

// Sleeps while `w` holds `expected`, until woken or `deadline` passes.
// Returns 0 when woken, otherwise the errno (EAGAIN: the value had changed;
// ETIMEDOUT; EINTR). Callers look at their state again whatever it says.
inline int wait(word& w, std::uint32_t expected, timespec const* deadline, bool realtime = false) noexcept {
    int const op = FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG | (realtime ? FUTEX_CLOCK_REALTIME : 0);
    long rc = syscall(SYS_futex, address(w), op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    return rc == 0 ? 0 : errno;
}

// Wakes up to `count` threads sleeping on `w`.
inline void wake(word& w, int count = INT_MAX) noexcept {
    syscall(SYS_futex, address(w), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

// One entry of a vectored wait on `w` while it holds `expected`.
inline futex_waitv entry(word& w, std::uint32_t expected) noexcept {
    futex_waitv e{};
    e.val = expected;
    e.uaddr = reinterpret_cast<std::uintptr_t>(address(w));
    e.flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    e.__reserved = 0;
    return e;
}

// Sleeps until one of the `count` words no longer holds its value, one is
// woken, or `deadline` passes. The kernel names *a* woken entry, not the
// lowest; callers ignore which. Returns 0 or the errno as `wait` does.
inline int wait_any(futex_waitv* entries, unsigned count, timespec const* deadline,
                    bool realtime = false) noexcept {
    long rc =
        syscall(SYS_futex_waitv, entries, count, 0, deadline, realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC);
    return rc >= 0 ? 0 : errno;
}

// True when the kernel offers futex_waitv to this process: an empty vector
// is refused with EINVAL only by a kernel that knows the call. ENOSYS, or
// EPERM from a seccomp filter, or anything else means it cannot be used.
inline bool vectored_wait_available() noexcept {
    long rc = syscall(SYS_futex_waitv, nullptr, 0, 0, nullptr, CLOCK_MONOTONIC);
    return rc == -1 && errno == EINVAL;
}

}  // namespace tavrin::platform::posix::futex
