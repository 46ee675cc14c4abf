// Test seams of the platform layer (built only with TAVRIN_TEST_SEAMS).
//
// They let a test make any service that can fail fail on demand, read how
// many kernel handles and heap blocks are live, and pin the tick count and
// the system time, on both backends alike. Release builds have none of
// this: the services then cost exactly what the kernel's do.
#pragma once

#if defined(TAVRIN_TEST_SEAMS)

#  include <cstdint>

#  include "tavrin/platform/export.hpp"
#  include "tavrin/platform/internal/seams.hpp"

namespace tavrin::platform::testing {

// The services that can be made to fail, and their names (in enum order).
using seams::service;
using seams::service_count;
using seams::service_names;

// After `successes` more calls that succeed, the next `failures` calls of
// `s` fail (return null, false or tls_out_of_indexes), on any thread.
TAVRIN_API void fail_after(service s, std::uint32_t successes, std::uint32_t failures = 1) noexcept;
// The next `failures` calls of `s` fail.
inline void fail_next(service s, std::uint32_t failures = 1) noexcept { fail_after(s, 0, failures); }
// No further calls of any service fail. The counts below are kept.
TAVRIN_API void clear_failures() noexcept;
// Since the last fail_after (or fail_next) of `s`: the calls of `s` made,
// on any thread, and how many of them were refused. A plan with no
// failures (fail_after(s, 0, 0)) starts a count without refusing.
TAVRIN_API std::uint32_t calls_made(service s) noexcept;
TAVRIN_API std::uint32_t refusals_delivered(service s) noexcept;

// Handles made by the services above and not yet closed (events, timers,
// thread handles), and heap blocks allocated and not yet freed.
TAVRIN_API std::int64_t live_handles() noexcept;
TAVRIN_API std::int64_t live_heap_blocks() noexcept;

// The chunks of the posix backend's object table (events, timers, thread
// handles live there; all counts 0 on win32): how many were made, how many
// have had their pages given back to the system, how many are resident
// with every object free (at most one stays so), and the free objects in
// resident chunks. Objects are taken from the lowest resident chunk with
// one free, then from a chunk given back, then from a new chunk.
using seams::object_chunk_counts;
TAVRIN_API object_chunk_counts object_chunks() noexcept;
// The objects of one chunk.
inline constexpr std::uint32_t objects_per_chunk = 256;

// Pins tick_count() to `value` (until unpinned) or adds `offset` to the
// real count; and likewise pins system_time(). The system time seams move
// the kernel's absolute timers with the library's reading: a timer due at
// UTC time t on the library's clock is due when that clock reaches t, so
// the library's waits and its clock agree (a wait until a deadline after a
// pinned time does not time out while the time stays pinned).
TAVRIN_API void pin_tick_count(std::uint32_t value) noexcept;
TAVRIN_API void offset_tick_count(std::uint32_t offset) noexcept;
TAVRIN_API void unpin_tick_count() noexcept;
TAVRIN_API void pin_system_time(std::uint64_t value) noexcept;
// Undoes pin_system_time and every step.
TAVRIN_API void unpin_system_time() noexcept;
// Steps the library's wall clock by `delta` 100-ns units (forward when
// positive), as setting the system clock would, without touching the
// machine's clock: system_time() reads the real time plus the sum of the
// steps, and armed absolute timers are re-armed so that they fall due when
// the stepped clock reaches their due time. The monotonic clock and
// relative timers are left alone.
TAVRIN_API void step_system_time(std::int64_t delta) noexcept;

// Which backend the library was built with: "win32" or "posix".
TAVRIN_API char const* backend_name() noexcept;
// How a blocked wait sleeps: "win32" (the kernel's own waits), and on posix
// "futex_waitv" or "park-word" (the path without futex_waitv, also taken
// when TAVRIN_WAIT_FALLBACK=1 was in the environment at load).
TAVRIN_API char const* wait_path() noexcept;

// The waiting services the calling thread called for its most recent wait:
// every kernel wait, sleep and timer creation of one wait_until; outside
// one, a run of create_timer, wait_any and sleep_ms calls that ends with a
// wait that reported a signalled position or failed, or with a wait or
// sleep shorter than the longest single one (0xFFFFFFFE ms, after which a
// wait in slices goes on). The thread's next such call begins a new record.
struct wait_calls {
    bool timer_requested;       // create_timer was called
    void* timer;                // what it returned (null: refused)
    bool timer_waited;          // that timer was among the handles of a wait
    std::uint32_t passes;       // wait_any and sleep_ms calls
    std::uint32_t first_ms;     // the limit of the first of them
    std::uint32_t first_count;  // handles of the first (0: it was a sleep)
    void* first_handles[3];
};
TAVRIN_API wait_calls last_wait_calls() noexcept;

// Calls `observer` (null: nothing) on the ending thread each time the
// backend delivers a thread-detach notification, just before the module
// entry sees it, while the thread's thread-local values are still there.
TAVRIN_API void observe_thread_detach(void (*observer)()) noexcept;

// Calls `observer` (null: nothing) with the handle each time set_event is
// called, on the setting thread, before the kernel sees the handle; the
// observer may hold that thread there for as long as a test needs.
TAVRIN_API void observe_set_event(void (*observer)(void* event)) noexcept;

// Calls `observer` (null: nothing) on the notifying thread each time a
// condition variable's notify has chosen the waiters it takes off the
// queue, before it wakes any of them, with the object's internal lock held;
// the observer may hold the notifier there, so that a waiter's time limit
// or interruption lands in between.
TAVRIN_API void observe_condition_choice(void (*observer)()) noexcept;

}  // namespace tavrin::platform::testing

#endif
