// Conversions between the library's time types and std::chrono.
//
//   to_time_point(ptime)            -> std::chrono::system_clock::time_point
//   from_time_point(time_point)     -> ptime          (any clock's time_point
//                                                      of system_clock)
//   to_duration(time_span)          -> std::chrono::microseconds
//   from_duration(duration)         -> time_span
//
// A ptime and system_clock both count UTC without leap seconds, so the
// conversion is an offset of the epoch (1970-01-01 00:00:00 UTC is the
// ptime count 210866803200000000). Durations are converted to whole
// microseconds, rounding toward +infinity, so that a timeout made from a
// std::chrono duration never ends before it.
//
// Infinities map to the largest and smallest chrono values and back, and
// values beyond the other side's range saturate to them. not_a_time has no
// chrono equivalent: converting it raises posix_time::bad_time_conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/ptime.hpp"

namespace tavrin::posix_time {

// Raised when not_a_time is converted to a std::chrono value.
class TAVRIN_VISIBLE bad_time_conversion : public std::out_of_range {
public:
    bad_time_conversion() : std::out_of_range("not_a_time has no std::chrono equivalent") {}
};

namespace chrono_detail {

// The ptime count of 1970-01-01 00:00:00 UTC: 210866803200000000.
inline constexpr std::int64_t unix_epoch_count = std::int64_t{civil::julian_day_of_1970} * usec_per_day;
static_assert(unix_epoch_count == 210866803200000000);

// Whole microseconds of `d`, rounded up, saturated to the ordinary counts
// (infinite durations of floating-point type become the infinities).
template <class Rep, class Period>
constexpr std::int64_t ceil_micros(std::chrono::duration<Rep, Period> d) noexcept {
    using micros_ld = std::chrono::duration<long double, std::micro>;
    long double const exact = std::chrono::duration_cast<micros_ld>(d).count();
    if (exact != exact) return count_math::not_a_time_count;  // NaN
    if (exact >= static_cast<long double>(count_math::latest_count)) return count_math::plus_infinity_count;
    if (exact <= static_cast<long double>(count_math::earliest_count))
        return count_math::minus_infinity_count;
    if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
        auto whole = static_cast<std::int64_t>(exact);
        return static_cast<long double>(whole) < exact ? whole + 1 : whole;
    } else {
        return std::chrono::ceil<std::chrono::microseconds>(d).count();
    }
}

}  // namespace chrono_detail

inline std::chrono::microseconds to_duration(time_span t) {
    if (t.is_not_a_time()) raise_error(bad_time_conversion());
    if (t.is_plus_infinity()) return std::chrono::microseconds::max();
    if (t.is_minus_infinity()) return std::chrono::microseconds::min();
    return std::chrono::microseconds(t.count());
}

template <class Rep, class Period>
constexpr time_span from_duration(std::chrono::duration<Rep, Period> d) noexcept {
    return time_span::from_count(chrono_detail::ceil_micros(d));
}

inline std::chrono::system_clock::time_point to_time_point(ptime t) {
    using clock = std::chrono::system_clock;
    if (t.is_not_a_time()) raise_error(bad_time_conversion());
    if (t.is_plus_infinity()) return clock::time_point::max();
    if (t.is_minus_infinity()) return clock::time_point::min();
    std::int64_t since_epoch;
    // Only counts far below the epoch can overflow here.
    if (__builtin_sub_overflow(t.count(), chrono_detail::unix_epoch_count, &since_epoch)) {
        return clock::time_point::min();
    }
    auto const micros = std::chrono::microseconds(since_epoch);
    // system_clock may count in a finer unit with a narrower range.
    using limits = std::chrono::duration<long double, std::micro>;
    if (limits(micros) >= limits(clock::duration::max())) return clock::time_point::max();
    if (limits(micros) <= limits(clock::duration::min())) return clock::time_point::min();
    return clock::time_point(std::chrono::duration_cast<clock::duration>(micros));
}

template <class Duration>
constexpr ptime from_time_point(std::chrono::time_point<std::chrono::system_clock, Duration> tp) noexcept {
    using clock = std::chrono::system_clock;
    if (tp == std::chrono::time_point<clock, Duration>::max()) return ptime(special_kind::plus_infinity);
    if (tp == std::chrono::time_point<clock, Duration>::min()) return ptime(special_kind::minus_infinity);
    // Whole microseconds, rounded down: a time point belongs to the
    // microsecond it falls in.
    using micros_ld = std::chrono::duration<long double, std::micro>;
    long double const exact = std::chrono::duration_cast<micros_ld>(tp.time_since_epoch()).count();
    long double const limit =
        static_cast<long double>(count_math::latest_count - chrono_detail::unix_epoch_count);
    if (exact >= limit) return ptime(special_kind::plus_infinity);
    if (exact <= -limit) return ptime(special_kind::minus_infinity);
    auto const since_epoch = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
    return ptime::from_count(chrono_detail::unix_epoch_count + since_epoch);
}

}  // namespace tavrin::posix_time
