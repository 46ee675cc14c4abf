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
// sleep_until, thread::sleep), thread::timed_join, timed_mutex and the
// wait_for and wait_until of condition_variable. Each takes its limit in
// one of these forms, with one meaning everywhere:
//
//   posix_time::time_span       a length from now, measured on the monotonic
//   std::chrono::duration       clock (a duration rounded up to whole
//                               microseconds): setting the wall clock, forward
//                               or back, neither shortens nor lengthens it
//   a bare count of ms          the same, a length from the call
//   relative detail::timeout    the same, a length from when it was made
//   posix_time::ptime           a UTC deadline on the wall clock: the wait
//   system_clock::time_point    ends when the wall clock reaches it, after
//   absolute detail::timeout    forward and backward steps alike
//   another clock's time_point  a deadline on that clock, waited for as
//                               lengths on the monotonic clock until that
//                               clock has reached it (one whose distance
//                               from now does not fit that clock's
//                               arithmetic is no limit)
//
// A length of plus_infinity or not_a_time, and a deadline that never passes
// (plus_infinity, not_a_time, anything after 2262-04-11 23:47:16, where
// the wall clock's nanoseconds since 1970 end), mean no limit; a length of
// zero or less, minus_infinity and a deadline that has passed (anything
// before 1677-09-21 has) mean one look without blocking. Only interruptible_wait
// takes a bare integer or a detail::timeout; a negative integer raises
// std::invalid_argument, and a floating-point number or a bool is refused
// at compile time (write milliseconds(10) or 10ms).
//
// What a caller may rely on:
//   - The call never returns false before its limit has passed: for a
//     length, on the monotonic clock read at the end; for a UTC deadline,
//     on the library's UTC clock (utc_now) read at the end; for another
//     clock, on that clock. A limit that has passed is one look at the
//     handle and the request, without blocking.
//   - A length is one kernel wait with a timeout (rounded up to whole
//     milliseconds on win32), repeated for what is left if the kernel ends
//     it early. A UTC deadline more than 20 ms ahead is waited on the
//     calling thread's own waitable timer, set to the deadline, so the
//     kernel follows steps of the wall clock; nearer ones as lengths,
//     looked at again on the UTC clock. That timer is the only kernel
//     object a wait on a handle makes: once per thread, after the first
//     such wait has looked at the caller's handle, closed when the thread
//     ends. A timer the kernel refuses is no error: the wait goes on in
//     lengths. A sleep of a thread with a record parks on the thread's
//     sleeper, which on win32 makes its event at the thread's first sleep
//     or condition-variable wait (closed when the thread ends); an event
//     the kernel refuses is no error either: the sleep waits without it.
//   - A wait until a UTC deadline that can pass reads utc_now as it
//     begins and lets its error pass: while the wall clock stands outside
//     what utc_now converts (before 1970, after 3000-12-31) it raises
//     std::runtime_error ("could not convert calendar time to UTC time")
//     instead of waiting. A length reads no such clock.
//   - A kernel wait that fails (a closed, null or bogus handle) raises
//     thread_resource_error, with or without a limit; it is never taken
//     for a timeout or a signal.
//   - A thread without a record, or with interruption disabled, is not
//     interrupted here, and a pending request stays pending.
#pragma once

#include <chrono>
#include <stdexcept>
#include <type_traits>

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin::detail {

// The one wait with a limit: every timed wait of the library (sleeps,
// timed joins, the interruptible waits of every limit form, the condition
// variable) ends here, as may waits built on top of the library. `handle`
// as for interruptible_wait.
TAVRIN_API bool wait_within(void* handle, wait_limit limit);

// A bare number interruptible_wait takes as milliseconds: an integer, not a
// bool.
template <class T>
concept millisecond_count = std::is_integral_v<T> && !std::is_same_v<T, bool>;

}  // namespace tavrin::detail

namespace tavrin::this_thread {

// Waits for `handle` (a kernel handle, or the invalid handle value, all bits
// set, for none) within `limit`; see above.
TAVRIN_API bool interruptible_wait(void* handle, detail::timeout limit);

// The same within any other limit form.
template <detail::time_limit L>
bool interruptible_wait(void* handle, L const& limit) {
    return detail::within(limit, [handle](detail::wait_limit l) { return detail::wait_within(handle, l); });
}
// A bare integer is a count of milliseconds from now (code written against
// detail::timeout's count keeps working); a negative one is no time limit
// at all (as unsigned milliseconds -1 would be half a billion years) and
// raises std::invalid_argument. A floating-point number has no unit (2.5 of
// what?) and does not compile, nor does a bool: write a length or a
// deadline.
template <detail::millisecond_count T>
bool interruptible_wait(void* handle, T milliseconds) {
    if constexpr (std::is_signed_v<T>) {
        if (milliseconds < 0)
            raise_error(std::invalid_argument("a negative count of milliseconds is no time limit"));
    }
    return detail::wait_within(handle, detail::wait_limit::after_ms(std::uint64_t(milliseconds)));
}
template <class T>
requires std::is_floating_point_v<T> || std::is_same_v<T, bool>
bool interruptible_wait(void* handle, T number) = delete;

// Sleeps until the UTC time `deadline` has passed; an interruption point. A deadline in the past returns at
// once unless a request is pending and interruption is enabled. plus_infinity and not_a_time sleep until an
// interruption ends the sleep.
TAVRIN_API void sleep(posix_time::ptime const& deadline);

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
