// The tick-count time limit that the exported interruptible_wait takes (it
// turns it once into a wait_limit and waits through wait_within), and
// computations for a wait built on it. The library's own waits do not use
// the computations: they serve its tests (exported from test builds only).
//
// A `detail::timeout` is one of three forms:
//
//   no limit         start_tick 0, span_ms all bits set, relative, deadline not_a_time
//   relative n ms    start_tick = tick count when made, span_ms n, relative,
//                    deadline = utc_now() when made (never consulted afterwards)
//   absolute t       start_tick = tick count when made, span_ms 0, not relative,
//                    deadline t (a UTC time point)
//
// It is passed by value to this_thread::interruptible_wait, an exported
// function, so its fields and their order are part of the library's binary
// interface (checked below). A span_ms with all bits set means "no limit"
// whatever is_relative says. A relative limit is measured with the tick
// count alone (one wrap of the 32-bit counter between making and asking is
// absorbed); an absolute one against the UTC clock.
//
// Contract for a wait built on these (what the computations promise, and
// what the wait must do in return):
//
//   - remaining_slice(t) gives the next single wait: (has_more, slice_ms),
//     slice_ms never above max_slice (0xFFFFFFFE), so never the kernel's
//     endless-wait value. has_more means "wait slice_ms, then ask again".
//     A limit that has passed gives (false, 0).
//   - never_reached(t) is true for a limit that can never pass: the no-limit
//     timeout, and an absolute timeout whose deadline lies after the last
//     instant of the calendar (10000-12-31 23:59:59.999999): plus_infinity,
//     not_a_time (which orders after every ordinary time point) and
//     ordinary time points that far ahead. Such deadlines have no calendar
//     date to give a timer. remaining_slice keeps answering (true,
//     max_slice) for them at every call. The wait must ask never_reached
//     before it decides on a waitable timer, and for such a limit make no
//     timer: it waits in slices until its handle or an interruption ends
//     the wait. (It asks before the first pass: a wait that lowers span_ms
//     of a relative limit by max_slice after each pass turns the no-limit
//     timeout into one whose span_ms lacks some bits, which yields (true,
//     max_slice) for some 2^32 further passes and then ends.)
//   - timer_due_time(t) is asked only of a limit that is not never_reached.
//     If it is asked of one anyway it does not take the deadline apart: it
//     returns never_due, the latest due time there is, so that a timer set
//     with it does not end the wait early. It never raises: a deadline
//     before the calendar (minus_infinity included) has passed and is due
//     at once.
//   - deadline_to_milliseconds(d) turns a deadline into a relative count for
//     `timeout(count)`; a deadline that is never reached gives no_limit, so
//     the timeout built from it is the no-limit one.
//
// All operations are pure computations on a copy of the record plus
// readings of the tick count and the clock: no state, no lock, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"

namespace tavrin::detail {

// span_ms of the no-limit timeout, and deadline_to_milliseconds' "never".
inline constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
// Longest single wait: one less than the kernel's endless-wait value.
inline constexpr std::uint32_t max_slice = 0xFFFFFFFEu;
// A wait built on these computations may wait limits with more than this
// many milliseconds left with a waitable timer and shorter ones in
// computed slices. The library's own waits use a timer however short the
// limit.
inline constexpr std::uint32_t timer_threshold = 20;
// A due time that never comes (an absolute UTC time in the year 30828).
inline constexpr std::int64_t never_due = std::numeric_limits<std::int64_t>::max();

// The length of the next single wait.
struct wait_slice {
    bool has_more;           // more time is left after this slice: wait it, then compute again
    std::uint32_t slice_ms;  // at most max_slice

    constexpr wait_slice() noexcept : has_more(false), slice_ms(0) {}
    // (true, max_slice) above max_slice, otherwise (false, ms).
    constexpr explicit wait_slice(std::uint64_t ms) noexcept
        : has_more(ms > max_slice), slice_ms(ms > max_slice ? max_slice : std::uint32_t(ms)) {}
};

struct timeout {
    std::uint32_t start_tick;    // tick count when made (0 for no limit)
    std::uint64_t span_ms;       // relative length from start_tick; all bits set: no limit
    bool is_relative;            // true: start_tick + span_ms; false: deadline
    posix_time::ptime deadline;  // consulted only when is_relative is false

    // No limit.
    timeout() noexcept
        : start_tick(0),
          span_ms(no_limit),
          is_relative(true),
          deadline(gregorian::julian_day(gregorian::julian_day::not_a_time_number),
                   posix_time::time_span(posix_time::not_a_time)) {}
    // `milliseconds` from now. Reads the UTC clock for `deadline` and lets
    // its errors pass. A count of no_limit makes a limit that never passes.
    timeout(std::uint64_t milliseconds)
        : start_tick(platform::tick_count()),
          span_ms(milliseconds),
          is_relative(true),
          deadline(posix_time::utc_now()) {}
    // Until the UTC time `at`.
    timeout(posix_time::ptime const& at) noexcept
        : start_tick(platform::tick_count()), span_ms(0), is_relative(false), deadline(at) {}
};

// The layout the exported wait receives.
static_assert(offsetof(timeout, start_tick) == 0);
static_assert(offsetof(timeout, span_ms) == 8);
static_assert(offsetof(timeout, is_relative) == 16);
static_assert(offsetof(timeout, deadline) == 24);
static_assert(sizeof(timeout) == 32);

// The first and last microsecond of the calendar, 1400-01-01 00:00:00 and
// 10000-12-31 23:59:59.999999, as ptime counts.
inline constexpr std::int64_t calendar_first_count =
    std::int64_t(gregorian::julian_day::first_number) * posix_time::usec_per_day;
inline constexpr std::int64_t calendar_last_count =
    std::int64_t(gregorian::julian_day::last_number + 1) * posix_time::usec_per_day - 1;

// True for a deadline after the calendar's last instant: plus_infinity,
// not_a_time and ordinary time points past 10000-12-31.
constexpr bool deadline_never_passes(posix_time::ptime const& d) noexcept {
    return d.count() > calendar_last_count;
}

// True when `t` can never pass (see the contract above).
constexpr bool never_reached(timeout const& t) noexcept {
    return t.span_ms == no_limit || (!t.is_relative && deadline_never_passes(t.deadline));
}

}  // namespace tavrin::detail
