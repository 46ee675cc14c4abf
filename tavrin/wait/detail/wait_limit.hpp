// A wait's time limit, made once at the edge of the library and carried
// unchanged to the platform.
//
// The forms a limit takes, and the clock each follows, are told once, in
// tavrin/wait/interruptible_wait.hpp. wait_limit::of turns each form into
// one wait_limit (a time point of another clock is the exception: detail::
// within waits it in lengths), which holds the limit in the platform's
// terms (platform::kernel_limit: a deadline on the monotonic clock for a
// length, on the UTC clock for a UTC deadline) and travels unchanged to
// the backend, which converts it once to what its kernel takes. A bare
// count is taken by interruptible_wait alone; the sleeps and timed joins
// refuse it at compile time rather than guess a unit.
//
// Special values: a length of plus_infinity or not_a_time, and a deadline
// that never passes (plus_infinity, not_a_time, anything after 2262, where
// nanoseconds since 1970 end), mean no limit; a length of zero or less,
// minus_infinity, and a deadline that has passed mean "look once, do not
// block".
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "tavrin/base/civil.hpp"
#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"

namespace tavrin::detail {

class wait_limit {
public:
    using clock_kind = platform::kernel_limit::clock_kind;

    // No limit.
    static constexpr wait_limit none() noexcept { return wait_limit(clock_kind::none, 0); }

    // A length from now, on the monotonic clock (read here).
    static wait_limit of(posix_time::time_span length) noexcept {
        if (length.is_plus_infinity() || length.is_not_a_time()) return none();
        std::int64_t const now = platform::monotonic_ns();
        if (length.count() <= 0) return wait_limit(clock_kind::monotonic, now);
        std::int64_t ns = 0, at = 0;
        // Beyond some 292 years the deadline does not fit: it never passes.
        if (__builtin_mul_overflow(length.count(), std::int64_t{1000}, &ns) ||
            __builtin_add_overflow(now, ns, &at))
            return none();
        return wait_limit(clock_kind::monotonic, at);
    }
    template <class Rep, class Period>
    static wait_limit of(std::chrono::duration<Rep, Period> const& length) noexcept {
        return of(posix_time::from_duration(length));  // rounded up to whole microseconds
    }
    // `ms` milliseconds from now, on the monotonic clock.
    static wait_limit after_ms(std::uint64_t ms) noexcept {
        constexpr std::uint64_t longest = std::uint64_t(1) << 43;  // some 278 years: waited as no limit
        if (ms >= longest) return none();
        return of(posix_time::time_span::from_count(std::int64_t(ms) * 1000));
    }

    // A UTC deadline on the wall clock.
    static constexpr wait_limit of(posix_time::ptime const& deadline) noexcept {
        if (deadline_never_passes(deadline)) return none();
        // Nanoseconds since 1970 hold 1677-09-21 to 2262-04-11: a deadline
        // before that has passed; one after it does not pass while the
        // program runs, and is waited as no limit rather than ended early.
        // (minus_infinity is the lowest count: it has passed too.)
        std::int64_t since_1970 = 0, ns = 0;
        if (__builtin_sub_overflow(deadline.count(), count_1970, &since_1970) ||
            __builtin_mul_overflow(since_1970, std::int64_t{1000}, &ns))
            return deadline.count() < count_1970 ? wait_limit(clock_kind::utc, INT64_MIN) : none();
        return wait_limit(clock_kind::utc, ns);
    }
    static constexpr wait_limit of(posix_time::special_kind kind) noexcept {
        return of(posix_time::ptime(kind));
    }
    template <class Duration>
    static constexpr wait_limit of(
        std::chrono::time_point<std::chrono::system_clock, Duration> const& deadline) noexcept {
        return of(posix_time::from_time_point(deadline));
    }

    // The exported wait's record: a relative timeout counts from when it
    // was made, on the fine monotonic clock (see timeout.hpp).
    static wait_limit of(timeout const& t) noexcept {
        if (never_reached(t)) return none();
        if (!t.is_relative) return of(t.deadline);
        std::int64_t const now = platform::monotonic_ns();
        std::uint64_t const elapsed_us =
            fine_elapsed_us(t, platform::tick_count(), std::uint32_t(now / 1000));
        // The made reading is a whole microsecond, start_us = now_us -
        // elapsed_us: the limit was made before the end of that microsecond
        // and no later than `now`. The earlier of the two bounds the made
        // moment from above, so the deadline is never earlier than its
        // length after the making, and never later than its length after
        // `now`: a zero length has passed here and is one look.
        std::int64_t const start_us_end = (now / 1000 - std::int64_t(elapsed_us) + 1) * 1000 - 1;
        std::int64_t const made_at_latest = start_us_end < now ? start_us_end : now;
        constexpr std::uint64_t longest_ms = std::uint64_t(1) << 43;
        if (t.span_ms >= longest_ms) return none();
        return wait_limit(clock_kind::monotonic, made_at_latest + std::int64_t(t.span_ms) * 1000000);
    }

    // The limit in the platform's terms, as the backends take it.
    constexpr platform::kernel_limit kernel() const noexcept { return limit_; }
    constexpr bool is_none() const noexcept { return limit_.clock == clock_kind::none; }

private:
    // The ptime count of 1970-01-01 00:00:00, where a UTC limit counts from.
    static constexpr std::int64_t count_1970 =
        std::int64_t(civil::julian_day_of_1970) * posix_time::usec_per_day;

    constexpr wait_limit(clock_kind clock, std::int64_t at) noexcept : limit_{clock, at} {}

    platform::kernel_limit limit_;
};

// `limit`, once the wall clock stands where utc_now converts it, if it is a
// UTC limit: a wait until a UTC deadline reads utc_now as it begins and
// lets its error pass (std::runtime_error while the clock stands before
// 1970 or after the conversion's end, where no nanoseconds of the calendar
// compare with the deadline). Other limits pass without a reading.
inline wait_limit utc_clock_checked(wait_limit limit) {
    if (limit.kernel().clock == wait_limit::clock_kind::utc) (void)posix_time::utc_now();
    return limit;
}

// Where a deadline of some clock lies from that clock's reading: passed
// (the reading has reached it; `length` zero), or `length` ahead, rounded
// up to whole microseconds, plus_infinity when that does not fit (no
// limit).
struct time_left {
    bool passed;
    posix_time::time_span length;
};

// How many units a deadline (its sign and magnitude in the unit of a
// reading) lies ahead of the signed reading `n`: 0 when the reading has
// reached it, all bits set when the distance does not fit 64 bits.
constexpr std::uint64_t units_ahead(std::int64_t n, bool negative, std::uint64_t magnitude) noexcept {
    std::uint64_t const n_magnitude = n < 0 ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
    std::uint64_t ahead = 0;
    if (!negative && n < 0) {
        if (__builtin_add_overflow(magnitude, n_magnitude, &ahead)) return ~std::uint64_t(0);
    } else if (!negative) {
        ahead = magnitude <= n_magnitude ? 0 : magnitude - n_magnitude;
    } else {
        ahead = n >= 0 || magnitude >= n_magnitude ? 0 : n_magnitude - magnitude;
    }
    return ahead;
}

// The time from `now` to `deadline`, two points of one clock, without the
// overflow the clock's own arithmetic meets when the distance does not fit
// its types (a point in hours at its max(), a clock far below its epoch).
// With a signed integer reading the comparison is exact: the deadline is
// taken in the reading's unit, rounded up, which a whole reading is below
// exactly when it is below the deadline. Floating-point and other counts
// use the clock's own arithmetic, which does not overflow into undefined
// behaviour. A NaN deadline has passed, as the clock's comparison says.
template <class Clock, class NowDuration, class Duration>
time_left left_until(std::chrono::time_point<Clock, NowDuration> now,
                     std::chrono::time_point<Clock, Duration> deadline) noexcept {
    using rep = typename NowDuration::rep;
    using deadline_rep = typename Duration::rep;
    constexpr time_left passed{true, posix_time::time_span()};
    constexpr time_left endless{false, posix_time::time_span(posix_time::special_kind::plus_infinity)};
    if constexpr (std::is_integral_v<rep> && std::is_signed_v<rep> && sizeof(rep) <= sizeof(std::int64_t) &&
                  std::is_arithmetic_v<deadline_rep>) {
        if (posix_time::chrono_detail::is_nan(deadline.time_since_epoch().count())) return passed;
        using unit = typename NowDuration::period;
        auto const d = posix_time::chrono_detail::whole_units_of<unit>(deadline.time_since_epoch(), true);
        if (d.beyond) return d.negative ? passed : endless;
        std::uint64_t const ahead = units_ahead(now.time_since_epoch().count(), d.negative, d.magnitude);
        if (ahead == 0) return passed;
        if (ahead > std::uint64_t(INT64_MAX)) return endless;
        return {false,
                posix_time::from_duration(std::chrono::duration<std::int64_t, unit>(std::int64_t(ahead)))};
    } else {
        if (!(now < deadline)) return passed;
        return {false, posix_time::from_duration(deadline - now)};
    }
}

// Whether `limit` has passed, on its own clock (never for no limit).
TAVRIN_API bool limit_passed(wait_limit const& limit) noexcept;

// The earlier of `limit` and `slice` from now: the slice where `limit` is
// no limit, lies on the UTC clock or lies later; `limit` itself otherwise.
inline wait_limit earlier_of(wait_limit const& limit, posix_time::time_span slice) noexcept {
    wait_limit const s = wait_limit::of(slice);
    bool const limit_first =
        limit.kernel().clock == wait_limit::clock_kind::monotonic && limit.kernel().at <= s.kernel().at;
    return limit_first ? limit : s;
}

// Waits for a deadline of a clock the kernel does not know (a time point
// of a clock other than system_clock) as lengths: `wait_for(length)` is one
// wait of at most that length (a time_span), and true ends the whole wait.
// `now()` reads the deadline's own clock again after every length, so the
// deadline is never taken as passed before that clock has reached it; one
// already passed is one look, a wait of zero length; one whose distance
// does not fit is no limit. False: the deadline has passed.
template <class Deadline, class Now, class WaitFor>
bool wait_in_lengths(Deadline const& deadline, Now now, WaitFor wait_for) {
    time_left left = left_until(now(), deadline);
    do {
        if (wait_for(left.length)) return true;
        left = left_until(now(), deadline);
    } while (!left.passed);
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

// A time point the kernel cannot follow: of a clock other than system_clock.
template <class L>
concept foreign_time_point =
    is_time_point<L>::value && !std::is_same_v<typename L::clock, std::chrono::system_clock>;

// The one place that decides how a limit form is waited: `wait(l)` waits
// within one wait_limit and returns true when what it waits for came.
// A time point of a foreign clock is waited as lengths until that clock
// has reached it; every other form is one wait_limit.
template <class L, class Wait>
bool within(L const& limit, Wait wait) {
    if constexpr (foreign_time_point<L>) {
        using clock = typename L::clock;
        return wait_in_lengths(
            limit, [] { return clock::now(); },
            [&](auto const& length) { return wait(wait_limit::of(length)); });
    } else {
        return wait(wait_limit::of(limit));
    }
}

}  // namespace tavrin::detail
