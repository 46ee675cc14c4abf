// Civil dates: the proleptic Gregorian calendar as pure arithmetic.
//
// Synopsis
//
//   Contract level: the arithmetic under the inline calendar, for no
//   program's direct use.
//
//   namespace tavrin::civil {
//   struct date;                   // year, month, day
//   constexpr bool is_leap_year(std::uint32_t year) noexcept;
//   constexpr std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) noexcept;
//   constexpr std::int32_t days_from_civil(std::uint32_t year, std::uint32_t month,
//                                         std::uint32_t day) noexcept;
//   constexpr date civil_from_days(std::int32_t days) noexcept;
//   constexpr std::uint32_t day_of_year(date) noexcept;
//   constexpr std::uint32_t weekday(std::int32_t days) noexcept;   // 0 is Sunday
//   }
//
// One place for the leap-year rule, the conversions between a date and a
// count of days, and the distances between the epochs the library meets
// (Julian day numbers, 1601-01-01 of the kernel's 100-ns clock, 1970-01-01
// of the posix clock). The calendar (tavrin/time/gregorian.hpp) and the
// posix backend's conversions are built on it.
//
// A leaf: it includes nothing of the library, holds no state and raises
// nothing, so any layer may use it. Every function is constexpr and
// noexcept. The domain is 0001-01-01 to 30827-12-31 (the years of the
// kernel's broken-down time, and the calendar's 1400 to 10000 inside
// them); every computation is done on unsigned 32-bit values whose ranges
// over the domain are given beside them. Outside the domain the results
// are meaningless but defined (unsigned arithmetic wraps, nothing
// overflows a signed type).
#pragma once

#include <cstdint>

namespace tavrin::civil {

// A date: month 1 is January, day 1 the first of the month.
struct date {
    std::uint32_t year;
    std::uint32_t month;
    std::uint32_t day;
    friend constexpr bool operator==(date const&, date const&) = default;
};

inline constexpr std::uint32_t first_year = 1;
inline constexpr std::uint32_t last_year = 30827;

// Days between 0000-03-01 and 1970-01-01, of the proleptic calendar.
inline constexpr std::uint32_t days_0000_03_01_to_1970 = 719468;
// The Julian day number of 1970-01-01.
inline constexpr std::uint32_t julian_day_of_1970 = 2440588;
// Days from 1601-01-01 to 1970-01-01, and the same distance in the 100-ns
// units of the kernel's UTC clock.
inline constexpr std::uint32_t days_1601_to_1970 = 134774;
inline constexpr std::int64_t ticks_1601_to_1970 = std::int64_t{days_1601_to_1970} * 86400 * 10000000;
static_assert(ticks_1601_to_1970 == 116444736000000000);

// Every fourth year, but not the hundredth unless also the four-hundredth.
constexpr bool is_leap_year(std::uint32_t year) noexcept {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days of `month` (1 to 12) of `year`: 28 to 31.
constexpr std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) noexcept {
    if (month == 2) return is_leap_year(year) ? 29 : 28;
    return month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31;
}

// The years are counted from 1 March, so that the leap day is the last day
// of its year and every month before it has a fixed length: March-based
// month mp (0 is March, 11 February) starts on day (153 * mp + 2) / 5 of
// the year. 400 years are 146097 days, a century (but the fourth) 36524,
// four years (but at a century) 1461.

// Days from 1970-01-01 to the date (negative before it); over the domain
// -719162 (0001-01-01) to 10540167 (30827-12-31).
constexpr std::int32_t days_from_civil(std::uint32_t year, std::uint32_t month, std::uint32_t day) noexcept {
    std::uint32_t const y = year - (month <= 2 ? 1 : 0);              // March-based year, 0..30827
    std::uint32_t const era = y / 400;                                // 0..77
    std::uint32_t const yoe = y - era * 400;                          // year of the era, 0..399
    std::uint32_t const mp = month > 2 ? month - 3 : month + 9;       // 0..11
    std::uint32_t const doy = (153 * mp + 2) / 5 + day - 1;           // day of the year, 0..365
    std::uint32_t const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;  // day of the era, 0..146096
    std::uint32_t const since_0000_03_01 = era * 146097 + doe;        // 306..11259635
    return std::int32_t(since_0000_03_01 - days_0000_03_01_to_1970);
}

// The date `days` after 1970-01-01; the inverse of days_from_civil over
// the domain.
constexpr date civil_from_days(std::int32_t days) noexcept {
    std::uint32_t const z = std::uint32_t(days) + days_0000_03_01_to_1970;  // since 0000-03-01, 306..11259635
    std::uint32_t const era = z / 146097;                                   // 0..77
    std::uint32_t const doe = z - era * 146097;                             // day of the era, 0..146096
    // The years of the era before the day: the three corrections remove the
    // leap days of each fourth year (doe / 1460), restore those of the
    // centuries (doe / 36524) and remove the one at the era's last day.
    std::uint32_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    std::uint32_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // day of the year, 0..365
    std::uint32_t const mp = (5 * doy + 2) / 153;                       // 0..11
    std::uint32_t const day = doy - (153 * mp + 2) / 5 + 1;             // 1..31
    std::uint32_t const month = mp < 10 ? mp + 3 : mp - 9;              // 1..12
    std::uint32_t const year = era * 400 + yoe + (month <= 2 ? 1 : 0);  // 1..30827
    return date{year, month, day};
}

// Days since 1 January of the date's year: 0..365.
constexpr std::uint32_t day_of_year(date d) noexcept {
    return std::uint32_t(days_from_civil(d.year, d.month, d.day) - days_from_civil(d.year, 1, 1));
}

// The day of the week of the day `days` after 1970-01-01 (a Thursday): 0 is
// Sunday. 719166 is the first multiple of 7 not below the 719162 days from
// 0001-01-01 to 1970-01-01, so days + 719166 + 4 lies in 8..11259337 over
// the domain (never negative) and is 4 for 1970-01-01.
constexpr std::uint32_t weekday(std::int32_t days) noexcept { return (std::uint32_t(days) + 719170u) % 7; }

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(1601, 1, 1) == -std::int32_t(days_1601_to_1970));
static_assert(days_from_civil(first_year, 1, 1) == -719162);
static_assert(days_from_civil(last_year, 12, 31) == 10540167);
static_assert(civil_from_days(-719162) == date{1, 1, 1});
static_assert(civil_from_days(10540167) == date{last_year, 12, 31});
static_assert(weekday(0) == 4 && weekday(-719162) == 1);

}  // namespace tavrin::civil
