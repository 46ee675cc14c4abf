// The interruptible wait: the one blocking primitive of the library.
//
// Synopsis
//
//   namespace tavrin::this_thread {
//   bool interruptible_wait(void* handle, L limit);   // every limit form below
//   bool interruptible_wait(void* handle, detail::timeout limit);
//   void sleep(L const& limit);                       // ptime, time_span, any form
//   void sleep_for(L const& length);                  // sleep under the std names
//   void sleep_until(L const& deadline);
//   }
//
// this_thread::interruptible_wait(handle, limit) blocks the calling thread
// until `handle` is signalled (true), until `limit` has passed (false), or
// until an interruption request reaches it while interruption is enabled
// (thread_interrupted, after the request has been consumed). Every call is
// an interruption point. When several of these hold at once the handle wins
// over a request, and a request over the limit: a call that returns true may
// leave a request pending for the next interruption point.
//
// Which clock a wait follows. This is the rule of every timed wait of the
// library: interruptible_wait, the sleeps (this_thread::sleep, sleep_for,
// sleep_until, thread::sleep), thread::timed_join and the wait_for and
// wait_until of condition_variable. Each takes its limit in one of these
// forms, with one meaning everywhere:
//
//   posix_time::time_span       a length from now, measured on the monotonic
//   std::chrono::duration       clock (a duration rounded up to whole
//                               microseconds): setting the wall clock, forward
//                               or back, neither shortens nor lengthens it
//   posix_time::ptime           a UTC deadline on the wall clock: the wait
//   system_clock::time_point    ends when the wall clock reaches it, after
//                               forward and backward steps alike
//   another clock's time_point  a deadline on that clock, waited for as
//                               lengths on the monotonic clock until that
//                               clock has reached it
//
// A length of plus_infinity or not_a_time, and a deadline that never passes
// (plus_infinity, not_a_time, anything after the calendar's last instant),
// mean no limit; a length of zero or less, minus_infinity and a deadline
// that has passed mean one look without blocking. timed_mutex takes the same
// forms but waits each as lengths (see mutex.hpp). A bare integer is a count
// of milliseconds on the tick count, as detail::timeout(10) is, and only
// interruptible_wait takes one; a negative one raises std::invalid_argument,
// and a floating-point number or a bool is refused at compile time (write
// milliseconds(10) or 10ms).
//
// What a caller may rely on:
//   - The call never returns false before its limit has passed: for a
//     length, on the monotonic clock read at the end; for a UTC deadline,
//     on the library's UTC clock (utc_now) read at the end; for another
//     clock, on that clock. Each limit is waited with one waitable timer on
//     its own clock (relative or absolute UTC), re-armed if the kernel ends
//     it before the clock agrees. A timer the kernel refuses is no error:
//     the call falls back on kernel waits of computed whole milliseconds,
//     rounded up. A limit that has passed is one look at the handle and the
//     request, without blocking.
//   - The call owns at most one kernel object, its timer, and closes it on
//     every way out: true, false or an exception.
//   - A kernel wait that fails (a closed, null or bogus handle) raises
//     thread_resource_error; it is never taken for a timeout.
//   - A thread without a record, or with interruption disabled, is not
//     interrupted here, and a pending request stays pending.
//   - Errors of the clock (std::runtime_error, gregorian::bad_year) pass
//     out unchanged.
#pragma once

#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/detail/tsan.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin::detail {

// The one wait with a limit: every timed wait of the library (sleeps,
// timed joins, the interruptible waits of every limit form) ends here, as
// may waits built on top of the library. `handle` as for
// interruptible_wait.
TAVRIN_API bool wait_within(void* handle, wait_limit limit);

// A wait's answer, passed on: a wait that saw its handle signalled takes
// in ThreadSanitizer's view what the handle's signaller released (an
// event's set, a thread's end: platform/detail/tsan.hpp).
inline bool seen_signalled(void* handle, bool signalled) noexcept {
    if (signalled) platform::tsan::handle_acquired(handle);
    return signalled;
}

}  // namespace tavrin::detail

namespace tavrin::detail {

// A bare number interruptible_wait takes as milliseconds: an integer, not a
// bool.
template <class T>
concept millisecond_count = std::is_integral_v<T> && !std::is_same_v<T, bool>;

}  // namespace tavrin::detail

namespace tavrin::this_thread {

// Waits for `handle` (a kernel handle, or the invalid handle value, all bits
// set, for none) within `limit`; see above. A relative detail::timeout is
// counted on the tick count from when it was made (rounded up by the tick
// that may already have begun); an absolute one is a UTC deadline.
TAVRIN_API bool interruptible_wait(void* handle, detail::timeout limit);

// The same with a length from now, or a UTC deadline.
inline bool interruptible_wait(void* handle, posix_time::time_span const& length) {
    return detail::seen_signalled(handle, detail::wait_within(handle, detail::limit_after(length)));
}
inline bool interruptible_wait(void* handle, posix_time::ptime const& deadline) {
    return detail::seen_signalled(handle, detail::wait_within(handle, detail::limit_at(deadline)));
}
// A std::chrono duration: a length from now (rounded up to whole
// microseconds).
template <class Rep, class Period>
bool interruptible_wait(void* handle, std::chrono::duration<Rep, Period> const& length) {
    return interruptible_wait(handle, posix_time::from_duration(length));
}
// A std::chrono time point: a UTC deadline for system_clock; for any other
// clock, lengths until that clock has reached it.
template <class Clock, class Duration>
bool interruptible_wait(void* handle, std::chrono::time_point<Clock, Duration> const& deadline) {
    if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
        return interruptible_wait(handle, posix_time::from_time_point(deadline));
    } else {
        return detail::wait_in_lengths(
            deadline, [] { return Clock::now(); },
            [handle](auto const& length) { return interruptible_wait(handle, length); });
    }
}
// A bare integer is a count of milliseconds from now, as detail::timeout
// takes it; a negative one is no time limit at all (as unsigned milliseconds -1 would be half a
// billion years) and raises std::invalid_argument. A floating-point number
// has no unit (2.5 of what?) and does not compile, nor does a bool: write a
// length or a deadline.
template <detail::millisecond_count T>
bool interruptible_wait(void* handle, T milliseconds) {
    if constexpr (std::is_signed_v<T>) {
        if (milliseconds < 0)
            raise_error(std::invalid_argument("a negative count of milliseconds is no time limit"));
    }
    return detail::seen_signalled(handle,
                                  interruptible_wait(handle, detail::timeout(std::uint64_t(milliseconds))));
}
template <class T>
requires std::is_floating_point_v<T> || std::is_same_v<T, bool>
bool interruptible_wait(void* handle, T number) = delete;

// Sleeps until the UTC time `deadline` has passed; an interruption point. A deadline in the past returns at
// once unless a request is pending and interruption is enabled. plus_infinity and not_a_time sleep until an
// interruption ends the sleep.
TAVRIN_API void sleep(posix_time::ptime const& deadline);

// Sleeps for `length` from now.
inline void sleep(posix_time::time_span const& length) {
    (void)detail::wait_within(platform::invalid_handle(), detail::limit_after(length));
}

// Sleeps within any limit form (a length, a UTC deadline, a time point of
// any clock), with the meaning interruptible_wait gives it. sleep_for and
// sleep_until are the same sleep under the std names.
template <detail::time_limit L>
void sleep(L const& limit) {
    (void)interruptible_wait(platform::invalid_handle(), limit);
}
template <detail::time_limit L>
void sleep_for(L const& length) {
    sleep(length);
}
template <detail::time_limit L>
void sleep_until(L const& deadline) {
    sleep(deadline);
}

}  // namespace tavrin::this_thread
