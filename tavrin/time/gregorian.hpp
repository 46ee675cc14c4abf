// The proleptic Gregorian calendar of the years 1400 to 10000.
//
// Synopsis
//
//   namespace tavrin::gregorian {
//   class bad_year;  class bad_month;  class bad_day_of_month;   // std::out_of_range
//   class bounded_year;  class bounded_month;  class bounded_day;   // checked fields
//   struct calendar_fields { std::uint16_t year, month, day; };
//   inline constexpr std::uint32_t julian_day_first, julian_day_last;
//   constexpr bool leap_year(std::uint16_t year) noexcept;
//   constexpr std::uint16_t month_length(std::uint16_t year, std::uint16_t month) noexcept;
//   constexpr std::uint32_t to_julian_day(std::uint16_t year, std::uint16_t month,
//                                         std::uint16_t day) noexcept;
//   constexpr calendar_fields from_julian_day(std::uint32_t n);
//   class julian_day {
//   public:
//       constexpr julian_day() noexcept;                        // not_a_time
//       constexpr explicit julian_day(std::uint32_t number) noexcept;
//       constexpr julian_day(bounded_year, bounded_month, bounded_day);
//       static constexpr julian_day make_special(special_kind) noexcept;
//       constexpr std::uint32_t number() const noexcept;
//       special_of(), is_special(), is_not_a_time(), is_plus_infinity(),
//       is_minus_infinity(), is_infinity();
//       calendar_fields fields() const;
//       ==, !=, <, <=, >, >=
//   };
//   }
//
// Dates are Julian day numbers (consecutive days have consecutive numbers;
// 1970-01-01 is 2440588). The calendar converts between day numbers and
// year, month and day, checks the ranges of the fields, and defines the
// three calendar errors. Everything here is a value computation without
// state; any thread may use it at any time.
//
// What a caller may rely on:
//   - `from_julian_day(n)` returns the true calendar date of n or raises
//     `bad_year`: for every day number from 2232400 (1400-01-01) to 5373850
//     (10000-12-31) it gives the date, for every other 32-bit number it
//     raises. It never yields a wrong date.
//   - `to_julian_day(from_julian_day(n)) == n` for every n in that range.
//   - The range checks happen when a bounded value is built, on the full
//     value given (70000 is not taken for a year because its low 16 bits
//     are 4464).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "tavrin/base/civil.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/special_kind.hpp"

namespace tavrin::gregorian {

// ---- Errors -------------------------------------------------------------
//
// Each derives from std::out_of_range and adds nothing; what() returns the
// message. The library raises them through raise_error, so they can also be
// caught as tavrin::exception or cloned.

class TAVRIN_API bad_year : public std::out_of_range {
public:
    bad_year();  // "Year is out of valid range: 1400..10000"
    bad_year(bad_year const&) noexcept = default;
    bad_year& operator=(bad_year const&) noexcept = default;
    ~bad_year() override;
};

class TAVRIN_API bad_month : public std::out_of_range {
public:
    bad_month();  // "Month number is out of range 1..12"
    bad_month(bad_month const&) noexcept = default;
    bad_month& operator=(bad_month const&) noexcept = default;
    ~bad_month() override;
};

class TAVRIN_API bad_day_of_month : public std::out_of_range {
public:
    bad_day_of_month();  // "Day of month value is out of range 1..31"
    explicit bad_day_of_month(std::string const& message);
    explicit bad_day_of_month(char const* message);
    bad_day_of_month(bad_day_of_month const&) noexcept = default;
    bad_day_of_month& operator=(bad_day_of_month const&) noexcept = default;
    ~bad_day_of_month() override;
};

namespace detail {
// Out-of-line raise sites, so the checks below stay small enough to inline.
[[noreturn]] TAVRIN_API void raise_bad_year();
[[noreturn]] TAVRIN_API void raise_bad_month();
[[noreturn]] TAVRIN_API void raise_bad_day_of_month();
// bad_day_of_month with "Day of month is not valid for year".
[[noreturn]] TAVRIN_API void raise_day_not_in_month();
}  // namespace detail

// ---- Range-checked fields -----------------------------------------------
//
// Built from any integer; a value outside the range (compared in full, not
// narrowed first) raises. A value below the range and one above it raise
// the same error.

class bounded_year {
public:
    static constexpr std::uint16_t min = 1400;
    static constexpr std::uint16_t max = 10000;
    template <class T>
    requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)constexpr bounded_year(T value)
        : value_(static_cast<std::uint16_t>(value)) {
        if (std::cmp_less(value, min) || std::cmp_greater(value, max)) detail::raise_bad_year();
    }
    constexpr operator std::uint16_t() const noexcept { return value_; }

private:
    std::uint16_t value_;
};

class bounded_month {
public:
    static constexpr std::uint16_t min = 1;
    static constexpr std::uint16_t max = 12;
    template <class T>
    requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)constexpr bounded_month(T value)
        : value_(static_cast<std::uint16_t>(value)) {
        if (std::cmp_less(value, min) || std::cmp_greater(value, max)) detail::raise_bad_month();
    }
    constexpr operator std::uint16_t() const noexcept { return value_; }

private:
    std::uint16_t value_;
};

class bounded_day {
public:
    static constexpr std::uint16_t min = 1;
    static constexpr std::uint16_t max = 31;
    template <class T>
    requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)constexpr bounded_day(T value)
        : value_(static_cast<std::uint16_t>(value)) {
        if (std::cmp_less(value, min) || std::cmp_greater(value, max)) detail::raise_bad_day_of_month();
    }
    constexpr operator std::uint16_t() const noexcept { return value_; }

private:
    std::uint16_t value_;
};

// First and last day of the calendar: 1400-01-01 and 10000-12-31.
inline constexpr std::uint32_t julian_day_first = 2232400;
inline constexpr std::uint32_t julian_day_last = 5373850;

// ---- Unchecked computations ---------------------------------------------

// Year, month (1 is January) and day of a date.
struct calendar_fields {
    std::uint16_t year;
    std::uint16_t month;
    std::uint16_t day;
    friend constexpr bool operator==(calendar_fields const&, calendar_fields const&) = default;
};

constexpr bool leap_year(std::uint16_t year) noexcept { return civil::is_leap_year(year); }

// Days of the month; 31 for every month number outside 1 to 12 but 2, 4,
// 6, 9 and 11.
constexpr std::uint16_t month_length(std::uint16_t year, std::uint16_t month) noexcept {
    return std::uint16_t(civil::days_in_month(year, month));
}

// The day number of the fields, without any check: the Gregorian date's
// day number for the fields of the calendar, and for any other fields the
// number the same steps give, which callers may rely on ((0, 0, 0) gives
// 1721028): a = (14 - month) / 12; y = year + 4800 - a and
// m = month + 12a - 3, each narrowed to 16 bits; then
// day + (153m + 2) / 5 + 365y + y/4 - y/100 + y/400 - 32045 in 32 bits.
// Divisions truncate toward zero. For the fields of the calendar y lies in
// 6199..14800 and m in 0..11, so nothing is narrowed.
constexpr std::uint32_t to_julian_day(std::uint16_t year, std::uint16_t month, std::uint16_t day) noexcept {
    std::int32_t const a = (14 - std::int32_t(month)) / 12;
    std::int32_t const y = std::uint16_t(std::int32_t(year) + 4800 - a);
    std::int32_t const m = std::uint16_t(std::int32_t(month) + 12 * a - 3);
    return std::uint32_t(std::int32_t(day) + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045);
}

// The date of day number n. Raises bad_year for every n outside 2232400
// (1400-01-01) to 5373850 (10000-12-31), the special numbers included.
constexpr calendar_fields from_julian_day(std::uint32_t n) {
    // The days of the years 1400 to 10000 are exactly 2232400..5373850, so
    // the year check comes first and on the day number itself: no number
    // outside can reach the arithmetic, where a year narrowed to 16 bits
    // could fall back into the range or 4a + 3 could overflow.
    if (n < julian_day_first || n > julian_day_last) detail::raise_bad_year();
    // n - 2440588 lies in -208188..2933262 (1400-01-01 to 10000-12-31),
    // inside the civil domain.
    civil::date const f = civil::civil_from_days(std::int32_t(n - civil::julian_day_of_1970));
    std::uint32_t const day = f.day;      // 1..31
    std::uint32_t const month = f.month;  // 1..12
    std::uint32_t const year = f.year;    // 1400..10000

    // Then day and month, with the ranges of their bounded types; they
    // hold for every n that passed the year check and stay as guards.
    if (day < bounded_day::min || day > bounded_day::max) detail::raise_bad_day_of_month();
    if (month < bounded_month::min || month > bounded_month::max) detail::raise_bad_month();
    return calendar_fields{std::uint16_t(year), std::uint16_t(month), std::uint16_t(day)};
}

// ---- Dates --------------------------------------------------------------

// A date as a Julian day number. The numbers 0, 0xFFFFFFFE and 0xFFFFFFFF
// are the special values minus_infinity, not_a_time and plus_infinity.
class julian_day {
public:
    static constexpr std::uint32_t minus_infinity_number = 0;
    static constexpr std::uint32_t not_a_time_number = 0xFFFFFFFEu;
    static constexpr std::uint32_t plus_infinity_number = 0xFFFFFFFFu;
    static constexpr std::uint32_t first_number = julian_day_first;  // 1400-01-01
    static constexpr std::uint32_t latest_number = 5373484;          // 9999-12-31
    static constexpr std::uint32_t last_number = julian_day_last;    // 10000-12-31

    // not_a_time.
    constexpr julian_day() noexcept = default;
    constexpr explicit julian_day(std::uint32_t number) noexcept : number_(number) {}
    // The date of checked fields. Raises bad_day_of_month ("Day of month is
    // not valid for year") when the day lies beyond the end of the month.
    constexpr julian_day(bounded_year year, bounded_month month, bounded_day day)
        : number_(to_julian_day(year, month, day)) {
        if (month_length(year, month) < std::uint16_t(day)) detail::raise_day_not_in_month();
    }
    // The value of a special code: not_a_time, minus_infinity,
    // plus_infinity, the dates 1400-01-01 (earliest) and 9999-12-31
    // (latest); ordinary and every higher code give not_a_time.
    static constexpr julian_day make_special(special_kind kind) noexcept {
        switch (kind) {
            case special_kind::minus_infinity:
                return julian_day(minus_infinity_number);
            case special_kind::plus_infinity:
                return julian_day(plus_infinity_number);
            case special_kind::earliest:
                return julian_day(first_number);
            case special_kind::latest:
                return julian_day(latest_number);
            default:
                return julian_day(not_a_time_number);
        }
    }

    constexpr std::uint32_t number() const noexcept { return number_; }
    constexpr bool is_special() const noexcept {
        return number_ == minus_infinity_number || number_ == not_a_time_number ||
               number_ == plus_infinity_number;
    }
    constexpr bool is_not_a_time() const noexcept { return number_ == not_a_time_number; }
    constexpr bool is_plus_infinity() const noexcept { return number_ == plus_infinity_number; }
    constexpr bool is_minus_infinity() const noexcept { return number_ == minus_infinity_number; }
    constexpr bool is_infinity() const noexcept { return is_plus_infinity() || is_minus_infinity(); }
    // not_a_time, minus_infinity, plus_infinity, or ordinary for a date.
    constexpr special_kind special_of() const noexcept {
        switch (number_) {
            case not_a_time_number:
                return special_kind::not_a_time;
            case minus_infinity_number:
                return special_kind::minus_infinity;
            case plus_infinity_number:
                return special_kind::plus_infinity;
            default:
                return special_kind::ordinary;
        }
    }
    // The calendar date; raises bad_year for a special value or a day
    // number outside the calendar.
    calendar_fields fields() const { return from_julian_day(number_); }

    // Plain comparisons of the raw values, special values included.
    friend constexpr bool operator==(julian_day a, julian_day b) noexcept { return a.number_ == b.number_; }
    friend constexpr bool operator!=(julian_day a, julian_day b) noexcept { return a.number_ != b.number_; }
    friend constexpr bool operator<(julian_day a, julian_day b) noexcept { return a.number_ < b.number_; }
    friend constexpr bool operator<=(julian_day a, julian_day b) noexcept { return a.number_ <= b.number_; }
    friend constexpr bool operator>(julian_day a, julian_day b) noexcept { return a.number_ > b.number_; }
    friend constexpr bool operator>=(julian_day a, julian_day b) noexcept { return a.number_ >= b.number_; }

private:
    std::uint32_t number_ = not_a_time_number;
};

static_assert(to_julian_day(1400, 1, 1) == julian_day::first_number);
static_assert(to_julian_day(9999, 12, 31) == julian_day::latest_number);
static_assert(to_julian_day(10000, 12, 31) == julian_day::last_number);
static_assert(to_julian_day(1970, 1, 1) == 2440588);
static_assert(from_julian_day(2440588) == calendar_fields{1970, 1, 1});
static_assert(from_julian_day(julian_day::last_number) == calendar_fields{10000, 12, 31});

}  // namespace tavrin::gregorian
