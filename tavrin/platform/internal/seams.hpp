// The backends' side of the test seams: a failure to inject, a count to
// keep, a clock reading to adjust. Without TAVRIN_TEST_SEAMS every hook is
// an empty inline function and vanishes from the services.
#pragma once

#include <cstdint>

// The services a seam can make fail, in one list: it gives the enum, the
// names and the count, so that adding a service is one line.
#define TAVRIN_FALLIBLE_SERVICES(X) \
  X(heap_alloc)                     \
  X(create_event)                   \
  X(create_timer)                   \
  X(set_timer)                      \
  X(create_thread)                  \
  X(tls_alloc)

namespace tavrin::platform::seams {

enum class service : unsigned {
#define TAVRIN_SERVICE_ENUMERATOR(name) name,
    TAVRIN_FALLIBLE_SERVICES(TAVRIN_SERVICE_ENUMERATOR)
#undef TAVRIN_SERVICE_ENUMERATOR
};

inline constexpr char const* service_names[] = {
#define TAVRIN_SERVICE_NAME(name) #name,
    TAVRIN_FALLIBLE_SERVICES(TAVRIN_SERVICE_NAME)
#undef TAVRIN_SERVICE_NAME
};
inline constexpr unsigned service_count = sizeof service_names / sizeof service_names[0];

#if defined(TAVRIN_TEST_SEAMS)

// The chunks of the posix backend's object table (all 0 on win32, whose
// objects are the kernel's): made, given back (pages returned to the
// system, mapping kept), resident with every object free, and the free
// objects in resident chunks.
struct object_chunk_counts {
    std::uint32_t made;
    std::uint32_t given_back;
    std::uint32_t wholly_free;
    std::uint32_t free_objects;
};
object_chunk_counts chunk_counts() noexcept;

// True when this call of `s` is to fail (and counts it as failed).
bool should_fail(service s) noexcept;
void count_handles(std::int64_t delta) noexcept;
void count_heap_blocks(std::int64_t delta) noexcept;
std::uint32_t adjust_tick_count(std::uint32_t real) noexcept;
std::uint64_t adjust_system_time(std::uint64_t real) noexcept;
// The kernel's due time for an absolute UTC due time of `timer` on the
// adjusted clock (`real_now` reads the kernel's own); it remembers the
// arming, so that a step of the adjusted clock re-arms the timer as a step
// of the wall clock moves the kernel's timers.
std::int64_t kernel_due_time(void* timer, std::int64_t due, std::uint64_t (*real_now)()) noexcept;
// `h` is about to be closed: no step re-arms it any more.
void forget_timer(void* h) noexcept;
// The wall clock as the library reads it, in nanoseconds since 1970, for
// the kernel's reading `real` (what adjust_system_time does to
// system_time()), held within the range of the type.
std::int64_t adjust_utc_ns(std::int64_t real) noexcept;
// The kernel's wall-clock time for the UTC time `at` of the adjusted
// clock (nanoseconds since 1970; `real_now` reads the kernel's own).
std::int64_t kernel_utc_deadline(std::int64_t at, std::int64_t (*real_now)()) noexcept;
// The adjusted clock was pinned, unpinned or stepped: waits sleeping until
// a UTC time wake and sleep again until its new kernel time (defined by
// the backend; its timers are re-armed already).
void wall_clock_moved() noexcept;
// Called by the backend on a thread about to get its thread-detach
// notification.
void thread_detach_delivered() noexcept;
// Called by the backend at the start of every set_event, on the setting
// thread, before the kernel sees the handle.
void event_about_to_be_set(void* event) noexcept;
// Called by a condition variable's notify on the notifying thread once it
// has chosen its waiters and before it wakes any of them, with the
// object's internal lock held.
void condition_waiters_chosen() noexcept;
// How the backend's blocked waits sleep (defined by the backend).
char const* wait_path_name() noexcept;
// The observing decorator of the waiting services: each backend passes
// what create_timer and wait_any return through these, and tells of each
// sleep_ms, so that the calling thread's calls are recorded (see
// testing::last_wait_calls). They return their argument or result.
void* timer_made(void* timer) noexcept;
// `in_wait`: the call belongs to a wait_until, whose calls make one record
// whatever their results (its wait_ends closes it). They touch the
// thread's record only after the kernel call: a thread's first touch of
// thread-local storage may make kernel objects (mingw's run-time does),
// which must not come before a wait has looked at its handles.
std::uint32_t waited(std::uint32_t count, void* const* handles, std::uint32_t milliseconds,
                     std::uint32_t result, bool in_wait = false) noexcept;
void slept(std::uint32_t milliseconds, bool in_wait = false) noexcept;
void wait_ends() noexcept;
// The thread's timer, made by an earlier wait, is used by this one.
void timer_reused(void* timer) noexcept;

#else

inline bool should_fail(service) noexcept { return false; }
inline void count_handles(std::int64_t) noexcept {}
inline void count_heap_blocks(std::int64_t) noexcept {}
inline std::uint32_t adjust_tick_count(std::uint32_t real) noexcept { return real; }
inline std::uint64_t adjust_system_time(std::uint64_t real) noexcept { return real; }
inline std::int64_t kernel_due_time(void*, std::int64_t due, std::uint64_t (*)()) noexcept { return due; }
inline void forget_timer(void*) noexcept {}
inline std::int64_t adjust_utc_ns(std::int64_t real) noexcept { return real; }
inline std::int64_t kernel_utc_deadline(std::int64_t at, std::int64_t (*)()) noexcept { return at; }
inline void thread_detach_delivered() noexcept {}
inline void event_about_to_be_set(void*) noexcept {}
inline void condition_waiters_chosen() noexcept {}
inline void* timer_made(void* timer) noexcept { return timer; }
inline std::uint32_t waited(std::uint32_t, void* const*, std::uint32_t, std::uint32_t result,
                            bool = false) noexcept {
    return result;
}
inline void slept(std::uint32_t, bool = false) noexcept {}
inline void wait_ends() noexcept {}
inline void timer_reused(void*) noexcept {}

#endif

}  // namespace tavrin::platform::seams
