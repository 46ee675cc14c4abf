// The interruptible wait: the one blocking primitive of the library.
//
// this_thread::interruptible_wait(handle, limit) blocks the calling thread
// until `handle` is signalled (true), until `limit` has passed (false), or
// until an interruption request reaches it while interruption is enabled
// (thread_interrupted, after the request has been consumed). Every call is
// an interruption point. When several of these hold at once the handle wins
// over a request, and a request over the limit: a call that returns true may
// leave a request pending for the next interruption point.
//
// What a caller may rely on:
//   - The call never returns false before the limit has passed. Limits with
//     more than 20 ms left are waited with one waitable timer; shorter ones,
//     the no-limit timeout and deadlines that can never pass (plus_infinity,
//     not_a_time) in kernel waits of at most 0xFFFFFFFE ms, recomputed
//     before each wait. A timer the kernel refuses is no error: the call
//     falls back on the computed waits.
//   - The call owns at most one kernel object, its timer, and closes it on
//     every way out: true, false or an exception.
//   - A kernel wait that fails (a closed, null or bogus handle) raises
//     thread_resource_error; it is never taken for a timeout.
//   - A thread without a record, or with interruption disabled, is not
//     interrupted here, and a pending request stays pending.
//   - Errors of the clock (std::runtime_error) pass out unchanged.
#pragma once

#include <chrono>
#include <type_traits>

#include "tavrin/platform/export.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/interruption.hpp"
#include "tavrin/wait/timeout.hpp"

namespace tavrin::this_thread {

// Waits for `handle` (a kernel handle, or the invalid handle value, all bits
// set, for none) within `limit`; see above.
TAVRIN_API bool interruptible_wait(void* handle, detail::timeout limit);

// Sleeps until the UTC time `deadline` has passed; an interruption point.
// A deadline in the past returns at once unless a request is pending and
// interruption is enabled. plus_infinity and not_a_time sleep until an
// interruption ends the sleep.
TAVRIN_API void sleep(posix_time::ptime const& deadline);

// Sleeps until `span` from now has passed: sleep(utc_now() + span).
inline void sleep(posix_time::time_span const& span) { sleep(posix_time::utc_now() + span); }

// The same with std::chrono: sleep_for a duration from now (rounded up to
// whole microseconds); sleep_until a time point of system_clock, or of
// another clock, against that clock. Interruption points like sleep.
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> const& span) {
    sleep(posix_time::from_duration(span));
}
template <class Clock, class Duration>
void sleep_until(std::chrono::time_point<Clock, Duration> const& deadline) {
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
        sleep(posix_time::from_time_point(deadline));
    } else {
        // A sleep on the UTC clock may end early by that clock's
        // reckoning: sleep again for what is left.
        for (auto now = Clock::now(); now < deadline; now = Clock::now())
            sleep_for(deadline - now);
        interruption_point();
    }
}

}  // namespace tavrin::this_thread
