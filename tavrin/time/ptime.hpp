// UTC time points and time spans.
//
// Synopsis
//
//   namespace tavrin::posix_time {
//   inline constexpr std::int64_t usec_per_day;
//   class time_span {
//   public:
//       constexpr time_span() noexcept;                    // zero
//       constexpr explicit time_span(special_kind) noexcept;
//       constexpr time_span(int32 hours, int32 minutes, int32 seconds, int64 micros = 0) noexcept;
//       static constexpr time_span from_count(int64) noexcept;
//       static constexpr time_span make_special(special_kind) noexcept;
//       constexpr int64 count() const noexcept;
//       special_of(), is_special(), is_not_a_time(), is_plus_infinity(),
//       is_minus_infinity(), is_infinity();
//       hours_part(), minutes_part(), seconds_part(), micros_part();
//       ==, !=, <, <=, >, >=;  +, -, unary -, +=, -=;  * int64, / int64, / time_span
//   };
//   constexpr time_span hours(int64), minutes(int64), seconds(int64),
//                       milliseconds(int64), microseconds(int64);
//   class ptime {
//   public:
//       constexpr ptime() noexcept;                        // not_a_time
//       constexpr ptime(special_kind) noexcept;
//       constexpr ptime(gregorian::julian_day day, time_span offset) noexcept;
//       static constexpr ptime from_count(int64) noexcept;
//       static constexpr ptime make_special(special_kind) noexcept;
//       constexpr int64 count() const noexcept;
//       special_of(), is_special(), ... as time_span;
//       gregorian::julian_day day_part() const;
//       constexpr time_span midnight_offset() const noexcept;
//       ==, !=, <, <=, >, >=;  ptime - ptime, ptime +/- time_span, +=, -=
//   };
//   }
//
// `ptime` and `time_span` each hold one signed 64-bit count of
// microseconds. An ordinary ptime counts from midnight of Julian day 0:
// day * usec_per_day + microseconds since that day's midnight, on the UTC
// calendar (1970-01-01 00:00:00 is 210866803200000000). Both share three
// special values, kept in reserved counts:
//
//   not_a_time       0x7FFFFFFFFFFFFFFE
//   plus_infinity    0x7FFFFFFFFFFFFFFF
//   minus_infinity   0x8000000000000000
//
// Every other count is ordinary. Ordering compares the raw counts, so
// minus_infinity lies before every time point and not_a_time after every
// ordinary one (and before plus_infinity): "now >= deadline" is never true
// for a not_a_time or plus_infinity deadline.
//
// Arithmetic (construction from a day and an offset, sums, differences,
// negation, the unit helpers) follows one rule for special values:
// not_a_time on either side gives not_a_time, infinities of opposite sign
// give not_a_time, otherwise an infinite side decides. An ordinary result
// is exact; one too large to be an ordinary count (at or above not_a_time's
// pattern, or at or below minus_infinity's) becomes the infinity of its
// sign instead of wrapping, so a deadline far ahead stays far ahead. Counts
// built from the calendar (years 1400 to 10000) are far from those limits.
//
// All operations are pure value computations; any thread may use them.
#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/time/detail/count_math.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/time/special_kind.hpp"

namespace tavrin::posix_time {

// Microseconds per day (0x141DD76000).
inline constexpr std::int64_t usec_per_day = 86400000000;

// ---- time_span ----------------------------------------------------------

// A length of time in microseconds; negative spans are ordinary values.
class time_span : public count_math::special_queries<time_span> {
public:
    // Zero.
    constexpr time_span() noexcept = default;
    // The special value of `kind` (see special_kind).
    constexpr explicit time_span(special_kind kind) noexcept : count_(count_math::make_special(kind)) {}
    // hours:minutes:seconds plus microseconds. No field is range-checked
    // (90 minutes are an hour and a half). If any of the four is negative
    // the span is the negation of the sum of their absolute values: (-1,
    // 30, 0, 0) is minus an hour and a half, not minus half an hour.
    constexpr time_span(std::int32_t hours, std::int32_t minutes, std::int32_t seconds,
                        std::int64_t microseconds = 0) noexcept
        : count_(from_fields(hours, minutes, seconds, microseconds)) {}

    static constexpr time_span from_count(std::int64_t count) noexcept {
        time_span t;
        t.count_ = count;
        return t;
    }
    static constexpr time_span make_special(special_kind kind) noexcept { return time_span(kind); }

    constexpr std::int64_t count() const noexcept { return count_; }

    // The fields of the span (truncating toward zero); meaningless for
    // special values, which callers test for first. 13:45:30.250000 gives
    // 13, 45, 30 and 250000.
    constexpr std::int64_t hours_part() const noexcept { return count_ / 3600000000; }
    constexpr std::int64_t minutes_part() const noexcept { return (count_ / 60000000) % 60; }
    constexpr std::int64_t seconds_part() const noexcept { return (count_ / 1000000) % 60; }
    constexpr std::int64_t micros_part() const noexcept { return count_ % 1000000; }

    // Plain comparisons of the raw values, special values included.
    friend constexpr bool operator==(time_span a, time_span b) noexcept { return a.count_ == b.count_; }
    friend constexpr bool operator!=(time_span a, time_span b) noexcept { return a.count_ != b.count_; }
    friend constexpr bool operator<(time_span a, time_span b) noexcept { return a.count_ < b.count_; }
    friend constexpr bool operator<=(time_span a, time_span b) noexcept { return a.count_ <= b.count_; }
    friend constexpr bool operator>(time_span a, time_span b) noexcept { return a.count_ > b.count_; }
    friend constexpr bool operator>=(time_span a, time_span b) noexcept { return a.count_ >= b.count_; }

    friend constexpr time_span operator+(time_span a, time_span b) noexcept {
        return from_count(count_math::add(a.count_, b.count_));
    }
    friend constexpr time_span operator-(time_span a, time_span b) noexcept {
        return from_count(count_math::subtract(a.count_, b.count_));
    }
    constexpr time_span operator-() const noexcept { return from_count(count_math::negate(count_)); }
    constexpr time_span& operator+=(time_span b) noexcept { return *this = *this + b; }
    constexpr time_span& operator-=(time_span b) noexcept { return *this = *this - b; }

    // Scaling by a whole number follows the special rule (an infinity
    // times 0 is not_a_time); an ordinary product beyond the ordinary
    // counts becomes the infinity of its sign. Division truncates toward
    // zero. A division by zero raises std::domain_error.
    friend constexpr time_span operator*(time_span a, std::int64_t n) noexcept {
        return from_count(count_math::multiply(a.count_, n));
    }
    friend constexpr time_span operator*(std::int64_t n, time_span a) noexcept { return a * n; }
    friend constexpr time_span operator/(time_span a, std::int64_t n) {
        if (n == 0) raise_division_without_answer();
        return from_count(count_math::divide(a.count_, n));
    }
    constexpr time_span& operator*=(std::int64_t n) noexcept { return *this = *this * n; }
    constexpr time_span& operator/=(std::int64_t n) { return *this = *this / n; }
    // How many whole times `b` fits into `a` (truncating toward zero).
    // Raises std::domain_error when b is zero or either span is special:
    // no whole number answers those.
    friend constexpr std::int64_t operator/(time_span a, time_span b) {
        if (b.count_ == 0 || a.is_special() || b.is_special()) raise_division_without_answer();
        return a.count_ / b.count_;  // |a| < 2^63 - 1, so no quotient overflows
    }

private:
    [[noreturn]] static void raise_division_without_answer() {
        raise_error(std::domain_error("time_span division has no answer"));
    }

    static constexpr std::int64_t from_fields(std::int32_t h, std::int32_t m, std::int32_t s,
                                              std::int64_t u) noexcept {
        bool const negative = h < 0 || m < 0 || s < 0 || u < 0;
        auto magnitude32 = [](std::int32_t v) {
            return v < 0 ? std::uint64_t(0) - std::uint64_t(v) : std::uint64_t(v);
        };
        std::uint64_t const mu = u < 0 ? std::uint64_t(0) - std::uint64_t(u) : std::uint64_t(u);
        // At most 2^31 * 3600000000 + 2^31 * 60000000 + 2^31 * 1000000 +
        // 2^63, about 1.7e19: the sum of magnitudes fits in 64 unsigned bits.
        std::uint64_t const sum =
            magnitude32(h) * 3600000000u + magnitude32(m) * 60000000u + magnitude32(s) * 1000000u + mu;
        return count_math::from_magnitude(negative, sum);
    }

    std::int64_t count_ = 0;
};

// Spans of whole units; a count too large for a span becomes the infinity
// of its sign.
constexpr time_span hours(std::int64_t n) noexcept {
    return time_span::from_count(count_math::scale(n, 3600000000));
}
constexpr time_span minutes(std::int64_t n) noexcept {
    return time_span::from_count(count_math::scale(n, 60000000));
}
constexpr time_span seconds(std::int64_t n) noexcept {
    return time_span::from_count(count_math::scale(n, 1000000));
}
constexpr time_span milliseconds(std::int64_t n) noexcept {
    return time_span::from_count(count_math::scale(n, 1000));
}
constexpr time_span microseconds(std::int64_t n) noexcept {
    return time_span::from_count(count_math::fit(n));
}

// ---- ptime --------------------------------------------------------------

// A UTC time point. Passed by value and by reference across the library's
// boundary: its layout is one signed 64-bit count, nothing else.
class ptime : public count_math::special_queries<ptime> {
public:
    // not_a_time.
    constexpr ptime() noexcept = default;
    // The special value of `kind`, so that `plus_infinity` can be passed
    // where a deadline is expected.
    constexpr ptime(special_kind kind) noexcept : count_(count_math::make_special(kind)) {}
    // Midnight of `day` plus `offset`. The offset is not range-checked: a
    // negative one or one of a day or more moves into the neighbouring
    // days. If either is special the rule of the header comment applies
    // (for the day, 0 is minus_infinity, 0xFFFFFFFE not_a_time and
    // 0xFFFFFFFF plus_infinity).
    constexpr ptime(gregorian::julian_day day, time_span offset) noexcept : count_(combine(day, offset)) {}

    static constexpr ptime from_count(std::int64_t count) noexcept {
        ptime p;
        p.count_ = count;
        return p;
    }
    static constexpr ptime make_special(special_kind kind) noexcept { return ptime(kind); }

    constexpr std::int64_t count() const noexcept { return count_; }

    // The date of the time point. A special value gives the day of the
    // same kind; an ordinary time point outside the years 1400 to 10000
    // raises gregorian::bad_year.
    gregorian::julian_day day_part() const {
        if (is_special()) return gregorian::julian_day::make_special(special_of());
        // |count| / usec_per_day < 2^27, so the day number is exact; a
        // negative one wraps to a number far beyond the calendar.
        auto const n = std::uint32_t(count_ / usec_per_day);
        gregorian::calendar_fields const f = gregorian::from_julian_day(n);
        return gregorian::julian_day(gregorian::to_julian_day(f.year, f.month, f.day));
    }
    // The span since that day's midnight (its sign follows the count's);
    // a special value gives the span of the same kind. Time points of the
    // calendar give 0 to 86399999999.
    constexpr time_span midnight_offset() const noexcept {
        if (is_special()) return time_span(special_of());
        return time_span::from_count(count_ % usec_per_day);
    }

    // Plain comparisons of the raw values, special values included.
    friend constexpr bool operator==(ptime a, ptime b) noexcept { return a.count_ == b.count_; }
    friend constexpr bool operator!=(ptime a, ptime b) noexcept { return a.count_ != b.count_; }
    friend constexpr bool operator<(ptime a, ptime b) noexcept { return a.count_ < b.count_; }
    friend constexpr bool operator<=(ptime a, ptime b) noexcept { return a.count_ <= b.count_; }
    friend constexpr bool operator>(ptime a, ptime b) noexcept { return a.count_ > b.count_; }
    friend constexpr bool operator>=(ptime a, ptime b) noexcept { return a.count_ >= b.count_; }

    friend constexpr time_span operator-(ptime a, ptime b) noexcept {
        return time_span::from_count(count_math::subtract(a.count_, b.count_));
    }
    friend constexpr ptime operator+(ptime a, time_span b) noexcept {
        return from_count(count_math::add(a.count_, b.count()));
    }
    friend constexpr ptime operator+(time_span b, ptime a) noexcept { return a + b; }
    friend constexpr ptime operator-(ptime a, time_span b) noexcept {
        return from_count(count_math::subtract(a.count_, b.count()));
    }
    constexpr ptime& operator+=(time_span b) noexcept { return *this = *this + b; }
    constexpr ptime& operator-=(time_span b) noexcept { return *this = *this - b; }

private:
    static constexpr std::int64_t combine(gregorian::julian_day day, time_span offset) noexcept {
        if (day.is_special())
            return count_math::add(count_math::make_special(day.special_of()), offset.count());
        if (offset.is_special()) return offset.count();
        // day * usec_per_day exceeds 64 bits above day 106751991 (far past
        // the calendar); such days saturate like every other result.
        std::int64_t midnight = 0;
        if (__builtin_mul_overflow(std::int64_t(day.number()), usec_per_day, &midnight)) {
            return count_math::plus_infinity_count;
        }
        return count_math::add(count_math::fit(midnight), offset.count());
    }

    std::int64_t count_ = count_math::not_a_time_count;
};

static_assert(sizeof(ptime) == 8 && sizeof(time_span) == 8);
static_assert(std::is_trivially_copyable_v<ptime> && std::is_standard_layout_v<ptime>);

}  // namespace tavrin::posix_time
