// The time limit that the exported interruptible_wait takes by value.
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
// whatever is_relative says.
//
// A relative limit lasts span_ms from when it was made, measured on the
// fine monotonic clock (platform::monotonic_ns): the tick count moves in
// steps of the scheduler's period (10 to 16 ms on Windows), so a limit
// counted in ticks alone could end a whole period early. The limit keeps
// the low 32 bits of the monotonic clock in microseconds (`start_fine`,
// in the padding after `start_tick`, so no field of the interface moves);
// those wrap every 71 minutes, and the tick count, which wraps every 49.7
// days, tells how many such wraps lie between making and waiting.
// detail::wait_limit::of turns a timeout into the one limit every wait
// carries (see wait_limit.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"

namespace tavrin::detail {

// span_ms of the no-limit timeout.
inline constexpr std::uint64_t no_limit = std::numeric_limits<std::uint64_t>::max();
// Longest single kernel wait in milliseconds: one less than the kernel's
// endless-wait value.
inline constexpr std::uint32_t max_slice = 0xFFFFFFFEu;

// The low 32 bits of the monotonic clock in microseconds.
inline std::uint32_t fine_reading() noexcept { return std::uint32_t(platform::monotonic_ns() / 1000); }

struct timeout {
    std::uint32_t start_tick;    // tick count when made (0 for no limit)
    std::uint32_t start_fine;    // fine_reading() when made (0 for no limit); in the padding
    std::uint64_t span_ms;       // relative length from when made; all bits set: no limit
    bool is_relative;            // true: start + span_ms; false: deadline
    posix_time::ptime deadline;  // consulted only when is_relative is false

    // No limit.
    timeout() noexcept
        : start_tick(0),
          start_fine(0),
          span_ms(no_limit),
          is_relative(true),
          deadline(gregorian::julian_day(gregorian::julian_day::not_a_time_number),
                   posix_time::time_span(posix_time::not_a_time)) {}
    // `milliseconds` from now. Reads the UTC clock for `deadline` and lets
    // its errors pass. A count of no_limit makes a limit that never passes.
    timeout(std::uint64_t milliseconds)
        : start_tick(platform::tick_count()),
          start_fine(fine_reading()),
          span_ms(milliseconds),
          is_relative(true),
          deadline(posix_time::utc_now()) {}
    // Until the UTC time `at`.
    timeout(posix_time::ptime const& at) noexcept
        : start_tick(platform::tick_count()), start_fine(0), span_ms(0), is_relative(false), deadline(at) {}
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

// True when `t` can never pass: the no-limit timeout, and an absolute one
// whose deadline never passes.
constexpr bool never_reached(timeout const& t) noexcept {
    return t.span_ms == no_limit || (!t.is_relative && deadline_never_passes(t.deadline));
}

// Microseconds since the relative timeout `t` was made, on the fine clock
// read as `now_fine` with the tick count `now_tick`: the wraps of the fine
// reading are counted from the tick count's elapsed milliseconds (exact to
// within one tick period, far below half a wrap), the rest from the fine
// reading itself.
constexpr std::uint64_t fine_elapsed_us(timeout const& t, std::uint32_t now_tick,
                                        std::uint32_t now_fine) noexcept {
    constexpr std::uint64_t wrap = std::uint64_t(1) << 32;
    std::uint64_t const fine = std::uint32_t(now_fine - t.start_fine);
    std::uint64_t const by_ticks = std::uint64_t(std::uint32_t(now_tick - t.start_tick)) * 1000;
    std::uint64_t const wraps = by_ticks > fine ? (by_ticks - fine + wrap / 2) / wrap : 0;
    return fine + wraps * wrap;
}

}  // namespace tavrin::detail
