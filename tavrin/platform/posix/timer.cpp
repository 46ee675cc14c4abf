// posix backend: waitable timers.
//
// No timer thread and no timer descriptor: a timer is an arming (a due time
// on CLOCK_MONOTONIC for relative due times, on CLOCK_REALTIME for absolute
// UTC ones) that a waiter checks against its clock when it looks, and uses
// as the latest time to sleep until, on that same clock: the kernel then
// ends a sleep until a CLOCK_REALTIME due time when the wall clock reaches
// it, after forward and backward steps alike. The waiter that finds it due consumes
// it (auto-reset). Arming bumps the word and wakes the waiters so that they
// recompute their sleep.
#include "tavrin/base/civil.hpp"
#include "tavrin/base/internal/held.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform {

using seams::service;

namespace {

// The kernel's UTC time in 100-ns units since 1601 (the test seams' view of
// the clock left out).
std::uint64_t real_system_time() noexcept {
    return std::uint64_t(posix::now_ns(CLOCK_REALTIME) / 100 + civil::ticks_1601_to_1970);
}

}  // namespace

handle create_timer() noexcept {
    if (seams::should_fail(service::create_timer)) return seams::timer_made(nullptr);
    posix::object* o;
    handle h = posix::open_object(posix::kind::timer, 0, 1, &o);
    if (h) seams::count_handles(1);
    return seams::timer_made(h);
}

bool set_timer(handle timer, std::int64_t due_time) noexcept {
    if (seams::should_fail(service::set_timer)) return false;
    posix::object* o = posix::decode(timer);
    if (!o || o->type() != posix::kind::timer) return false;
    if (due_time > 0) due_time = seams::kernel_due_time(timer, due_time, real_system_time);
    bool realtime = due_time >= 0;
    // Relative: -due_time from now (INT64_MIN is held at the far end).
    // Absolute: UTC since 1601, turned into CLOCK_REALTIME nanoseconds; 0
    // and any time before now are due at once.
    std::int64_t due = realtime ? held::mul_add(due_time - civil::ticks_1601_to_1970, 100, 0)
                                : held::mul_add(due_time == INT64_MIN ? INT64_MAX : -due_time, 100,
                                                posix::now_ns(CLOCK_MONOTONIC));
    {
        std::lock_guard<std::mutex> hold(o->lock);
        o->armed = true;
        o->due_realtime = realtime;
        o->due_ns = due;
    }
    // After the arming is in place: a waiter that reads the new sequence
    // then takes the lock sees the new arming.
    o->word.fetch_add(1, std::memory_order_seq_cst);
    posix::wake_waiters(*o);
    return true;
}

}  // namespace tavrin::platform
