// A wait's time limit, converted once at the edge of the library into one
// deadline on one clock.
//
// The forms a limit takes, and the clock each follows, are told once, in
// tavrin/wait/interruptible_wait.hpp. Here the lengths become a wait_limit
// on the monotonic clock and the UTC deadlines a wait_limit on the UTC
// clock; the wait then keeps that clock all the way to the kernel (a
// relative timer for the one, an absolute UTC timer for the other). A time
// point of another clock is waited for in lengths (wait_in_lengths). A bare
// number is none of these: the sleeps and timed joins refuse it at compile
// time rather than guess a unit.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"

namespace tavrin::detail {

struct wait_limit {
    enum class clock_kind : std::uint32_t {
        none = 0,       // no limit
        monotonic = 1,  // `at` is a platform::monotonic_ns() reading
        utc = 2,        // `at` is the count of a ptime inside the calendar (or before it)
    };
    clock_kind clock;
    std::int64_t at;
};

inline constexpr wait_limit no_wait_limit{wait_limit::clock_kind::none, 0};

// A length from now, on the monotonic clock (read here).
inline wait_limit limit_after(posix_time::time_span length) noexcept {
    if (length.is_plus_infinity() || length.is_not_a_time()) return no_wait_limit;
    std::int64_t const now = platform::monotonic_ns();
    if (length.count() <= 0) return {wait_limit::clock_kind::monotonic, now};
    std::int64_t ns = 0, at = 0;
    // Beyond some 292 years the deadline does not fit: it never passes.
    if (__builtin_mul_overflow(length.count(), std::int64_t{1000}, &ns) ||
        __builtin_add_overflow(now, ns, &at))
        return no_wait_limit;
    return {wait_limit::clock_kind::monotonic, at};
}

// A UTC deadline on the wall clock.
constexpr wait_limit limit_at(posix_time::ptime const& deadline) noexcept {
    if (deadline_never_passes(deadline)) return no_wait_limit;
    return {wait_limit::clock_kind::utc, deadline.count()};
}

// Waits for a deadline the wait cannot hand to the kernel (a time point of
// a clock other than system_clock; a ptime, for a wait that takes lengths
// only) as lengths: `wait_for(length)` is one wait of at most that length,
// and true ends the whole wait. `now()` reads the deadline's own clock
// again after every length, so the deadline is never taken as passed before
// that clock has reached it; one already passed is one look, a wait of
// zero length. False: the deadline has passed.
template <class Deadline, class Now, class WaitFor>
bool wait_in_lengths(Deadline const& deadline, Now now, WaitFor wait_for) {
    auto t = now();
    do {
        if (wait_for(t < deadline ? deadline - t : decltype(deadline - t){})) return true;
        t = now();
    } while (t < deadline);
    return false;
}

// The limit forms the waits accept (see above).
template <class T>
struct is_time_point : std::false_type {};
template <class Clock, class Duration>
struct is_time_point<std::chrono::time_point<Clock, Duration>> : std::true_type {};
template <class T>
struct is_duration : std::false_type {};
template <class Rep, class Period>
struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};

template <class L>
concept time_limit = std::is_same_v<L, posix_time::time_span> || std::is_same_v<L, posix_time::ptime> ||
    std::is_same_v<L, posix_time::special_kind> || is_duration<L>::value || is_time_point<L>::value;

}  // namespace tavrin::detail
