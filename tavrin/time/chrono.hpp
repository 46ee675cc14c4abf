// Conversions between the library's time types and std::chrono.
//
// Synopsis
//
//   namespace tavrin::posix_time {
//   class bad_time_conversion;                          // std::out_of_range
//   std::chrono::microseconds to_duration(time_span);
//   template <class Rep, class Period>
//   constexpr time_span from_duration(std::chrono::duration<Rep, Period>) noexcept;
//   std::chrono::system_clock::time_point to_time_point(ptime);
//   template <class Duration>
//   constexpr ptime from_time_point(std::chrono::time_point<std::chrono::system_clock,
//                                                           Duration>) noexcept;
//   }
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
// Infinities map to the largest and smallest chrono values and back. Every
// value whose result is an ordinary count (earliest to latest) converts
// exactly; values beyond the other side's range saturate to its ends. A
// NaN floating-point duration or time point becomes not_a_time; not_a_time
// has no chrono equivalent: converting it raises
// posix_time::bad_time_conversion.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>
#include <stdexcept>
#include <type_traits>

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

// A whole number of microseconds (or of another unit, where the function
// that makes it says so) as a sign and a magnitude, so that counts
// a little beyond the signed 64-bit range (a time point before the epoch by
// more than 2^63 microseconds, still inside the calendar's counts) stay
// exact. `beyond`: the magnitude does not even fit in 64 unsigned bits.
struct whole_micros {
    bool negative;
    bool beyond;
    std::uint64_t magnitude;
};

// The whole `Unit`s (a std::ratio of seconds) of `d`, rounded toward
// +infinity (`up`) or -infinity. Integer counts are converted exactly in
// 64-bit arithmetic; floating-point ones through long double, which holds
// every double and every 64-bit magnitude exactly. NaN is the caller's to
// test first.
template <class Unit, class Rep, class Period>
constexpr whole_micros whole_units_of(std::chrono::duration<Rep, Period> d, bool up) noexcept {
    if constexpr (std::is_integral_v<Rep> && sizeof(Rep) <= sizeof(std::uint64_t)) {
        using r = std::ratio_divide<Period, Unit>;  // num, den > 0, reduced
        Rep const c = d.count();
        bool const negative = c < Rep(0);
        std::uint64_t const mag = negative ? std::uint64_t(0) - std::uint64_t(c) : std::uint64_t(c);
        // mag = q * den + rem with rem < den; the result is q * num + rem * num / den.
        std::uint64_t const q = mag / std::uint64_t(r::den), rem = mag % std::uint64_t(r::den);
        std::uint64_t whole = 0, part = 0, total = 0;
        if (__builtin_mul_overflow(q, std::uint64_t(r::num), &whole) ||
            __builtin_mul_overflow(rem, std::uint64_t(r::num), &part))
            return {negative, true, 0};
        std::uint64_t fraction = part / std::uint64_t(r::den);
        // Toward +infinity rounds a positive magnitude up and a negative one down.
        if (part % std::uint64_t(r::den) != 0 && up != negative) ++fraction;
        if (__builtin_add_overflow(whole, fraction, &total)) return {negative, true, 0};
        return {negative, false, total};
    } else {
        static_assert(std::numeric_limits<long double>::digits >= 64, "needs a 64-bit mantissa");
        using units_ld = std::chrono::duration<long double, Unit>;
        long double const exact = std::chrono::duration_cast<units_ld>(d).count();
        bool const negative = exact < 0;
        long double const mag = negative ? -exact : exact;
        constexpr long double top = 18446744073709551616.0L;  // 2^64
        if (!(mag < top)) return {negative, true, 0};         // infinities too
        auto whole = static_cast<std::uint64_t>(mag);         // truncated
        if (static_cast<long double>(whole) < mag && up != negative) {
            if (whole == std::numeric_limits<std::uint64_t>::max()) return {negative, true, 0};
            ++whole;
        }
        return {negative, false, whole};
    }
}

// The microseconds of `d`, rounded as whole_units_of rounds.
template <class Rep, class Period>
constexpr whole_micros micros_of(std::chrono::duration<Rep, Period> d, bool up) noexcept {
    return whole_units_of<std::micro>(d, up);
}

template <class Rep>
constexpr bool is_nan(Rep v) noexcept {
    if constexpr (std::chrono::treat_as_floating_point_v<Rep>) {
        return !(v == v);  // NOLINT(misc-redundant-expression): true only for NaN
    } else {
        return false;
    }
}

// An exact count, the sum of `base` and a sign and magnitude, made a ptime
// or time_span count: earliest to latest are ordinary, anything beyond
// becomes the infinity of its side.
constexpr std::int64_t saturate(std::int64_t base, whole_micros m) noexcept {
    constexpr std::uint64_t below_zero_limit = std::uint64_t(1) << 63;  // |earliest| + 1
    std::uint64_t const b = std::uint64_t(base);                        // base >= 0
    if (m.beyond) return m.negative ? count_math::minus_infinity_count : count_math::plus_infinity_count;
    if (!m.negative) {
        std::uint64_t total = 0;
        if (__builtin_add_overflow(b, m.magnitude, &total) || total > std::uint64_t(count_math::latest_count))
            return count_math::plus_infinity_count;
        return std::int64_t(total);
    }
    if (m.magnitude <= b) return std::int64_t(b - m.magnitude);
    std::uint64_t const below = m.magnitude - b;
    if (below >= below_zero_limit) return count_math::minus_infinity_count;
    return -std::int64_t(below);
}

// Whole microseconds of `d`, rounded up, saturated outside the ordinary
// counts (infinite durations of floating-point type become the
// infinities); NaN is not_a_time.
template <class Rep, class Period>
constexpr std::int64_t ceil_micros(std::chrono::duration<Rep, Period> d) noexcept {
    if (is_nan(d.count())) return count_math::not_a_time_count;
    return saturate(0, micros_of(d, true));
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
    if (chrono_detail::is_nan(tp.time_since_epoch().count())) return ptime(special_kind::not_a_time);
    // Whole microseconds, rounded down: a time point belongs to the
    // microsecond it falls in.
    return ptime::from_count(chrono_detail::saturate(chrono_detail::unix_epoch_count,
                                                     chrono_detail::micros_of(tp.time_since_epoch(), false)));
}

}  // namespace tavrin::posix_time
