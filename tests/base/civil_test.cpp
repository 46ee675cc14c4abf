// The civil calendar: fixed dates, the leap-year rule, and a walk over every
// day of the domain against a calendar kept by counting days one at a time.
#include <gtest/gtest.h>

#include <cstdint>

#include "tavrin/base/civil.hpp"

namespace {

namespace civil = tavrin::civil;

TEST(Civil, FixedDatesAndEpochs) {
    struct {
        std::uint32_t y, m, d;
        std::int32_t days;      // since 1970-01-01
        std::uint32_t weekday;  // 0 is Sunday
    } const fixed[] = {
        {1, 1, 1, -719162, 1},        {1400, 1, 1, -208188, 3},  {1601, 1, 1, -134774, 1},
        {1900, 3, 1, -25508, 4},      {1970, 1, 1, 0, 4},        {2000, 2, 29, 11016, 2},
        {2038, 1, 19, 24855, 2},      {3000, 12, 31, 376564, 3}, {10000, 12, 31, 2933262, 0},
        {30827, 12, 31, 10540167, 5},
    };
    for (auto const& f : fixed) {
        SCOPED_TRACE(testing::Message() << f.y << '-' << f.m << '-' << f.d);
        EXPECT_EQ(civil::days_from_civil(f.y, f.m, f.d), f.days);
        EXPECT_EQ(civil::civil_from_days(f.days), (civil::date{f.y, f.m, f.d}));
        EXPECT_EQ(civil::weekday(f.days), f.weekday);
    }
    // Julian day numbers of the same dates, and the 1601 epoch of the
    // kernel's 100-ns clock.
    EXPECT_EQ(std::uint32_t(civil::days_from_civil(2000, 2, 29)) + civil::julian_day_of_1970, 2451604u);
    EXPECT_EQ(std::uint32_t(civil::days_from_civil(1900, 3, 1)) + civil::julian_day_of_1970, 2415080u);
    EXPECT_EQ(civil::ticks_1601_to_1970, std::int64_t{134774} * 864000000000);
}

TEST(Civil, LeapYearRule) {
    struct {
        std::uint32_t year;
        bool leap;
    } const years[] = {{1, false},    {4, true},     {100, false},  {400, true},  {1600, true},
                       {1700, false}, {1900, false}, {1996, true},  {2000, true}, {2023, false},
                       {2024, true},  {2100, false}, {10000, true}, {30800, true}};
    for (auto const& y : years) {
        SCOPED_TRACE(y.year);
        EXPECT_EQ(civil::is_leap_year(y.year), y.leap);
        EXPECT_EQ(civil::days_in_month(y.year, 2), y.leap ? 29u : 28u);
    }
}

// Every day from 0001-01-01 to 30827-12-31, counted by stepping a date one
// day at a time with month lengths of its own: both conversions, the day of
// the year and the weekday agree with the count on every one.
TEST(Civil, EveryDayOfTheDomainAgreesWithACountedCalendar) {
    auto leap = [](std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
    std::uint32_t const lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::uint32_t y = 1, m = 1, d = 1, yday = 0, wday = 1;  // 0001-01-01 was a Monday
    std::int32_t days = -719162;
    std::int64_t bad = 0;
    for (;;) {
        civil::date const expected{y, m, d};
        if (civil::days_from_civil(y, m, d) != days || !(civil::civil_from_days(days) == expected) ||
            civil::day_of_year(expected) != yday || civil::weekday(days) != wday) {
            if (++bad <= 5) ADD_FAILURE() << y << '-' << m << '-' << d << " (day " << days << ")";
        }
        if (y == civil::last_year && m == 12 && d == 31) break;
        ++days;
        ++yday;
        wday = (wday + 1) % 7;
        if (d < lengths[m - 1] + (m == 2 && leap(y) ? 1 : 0)) {
            ++d;
        } else if (m < 12) {
            ++m, d = 1;
        } else {
            ++y, m = 1, d = 1, yday = 0;
        }
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(days, 10540167);
}

}  // namespace
