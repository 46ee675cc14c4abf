// The Gregorian calendar: fixed dates, the range checks and their messages,
// and a walk over every day of the calendar against an independent
// algorithm.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tavrin/errors/exception.hpp"
#include "tavrin/time/gregorian.hpp"

namespace {

namespace g = tavrin::gregorian;

// Expects `f` to raise exactly E with the message `what`, thrown through
// the library's wrapping (so it is also a tavrin::exception).
template <class E, class F>
void expect_raises(F f, char const* what) {
    try {
        f();
        // Reached only when f returns normally. The failure is non-fatal, so a caller's remaining
        // rows still run.
        ADD_FAILURE() << "nothing raised";
    } catch (E const& e) {
        EXPECT_STREQ(e.what(), what);
        // The catch binds a reference, so the cast can look at the whole thrown object and find
        // tavrin::exception as another base beside E; catching by value would slice that part
        // away.
        EXPECT_NE(dynamic_cast<tavrin::exception const*>(&e), nullptr) << "not raised through raise_error";
    } catch (...) {
        ADD_FAILURE() << "raised something else";
    }
}

constexpr char const* year_text = "Year is out of valid range: 1400..10000";
constexpr char const* month_text = "Month number is out of range 1..12";
constexpr char const* day_text = "Day of month value is out of range 1..31";
// Raised with the same type as day_text, bad_day_of_month, so the text alone tells a day outside
// 1..31 from a day the month lacks.
constexpr char const* day_in_month_text = "Day of month is not valid for year";

// Civil date of days since 1970-01-01, written independently of the library
// (era-based: 400-year eras of 146097 days, years starting on March 1).
struct civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
civil civil_from_days(std::int64_t z) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. With the year starting in March the leap day
    // comes last and cannot shift the months. Day 0 becomes 719468: era 4, doe 135080, yoe 369,
    // doy 306, mp 10, hence 1 January 1970.
    z += 719468;
    // Division truncates toward zero, so a negative z is lowered first to round down: -1 gives era
    // -1 and doe 146096, which keeps doe non-negative for the cast.
    std::int64_t const era = (z >= 0 ? z : z - 146096) / 146097;
    auto const doe = unsigned(z - era * 146097);                                 // 0..146096
    // Takes the leap days out before dividing by 365. The last term matters on the era's final
    // day: doe 146096 gives 145999 / 365 = 399, where leaving it out would give 400.
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
    // March to July is 153 days, and so is August to December, so five months per 153 days places
    // the month: doy 306 gives 1532 / 153 = 10, January.
    unsigned const mp = (5 * doy + 2) / 153;                                     // 0..11, March first
    unsigned const d = doy - (153 * mp + 2) / 5 + 1;
    unsigned const m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next civil year.
    return {std::int64_t(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}
// Julian day number of a civil date, the inverse of the above.
std::int64_t julian_day_of(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as months 10 and 11 of the year before.
    y -= m <= 2 ? 1 : 0;
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    auto const yoe = unsigned(y - era * 400);
    unsigned const doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 2440588 is the day number of 1970-01-01, which turns days since 1970 into the library's
    // numbering.
    return era * 146097 + std::int64_t(doe) - 719468 + 2440588;
}

// 2000-02-29 and 2000-03-01 are neighbours, as are 1900-02-28 and 1900-03-01, so both sides of the
// century rule are pinned. The two December rows lie 366 days apart because 10000 is a leap year.
TEST(Gregorian, FixedDatesHaveTheirDayNumbers) {
    struct {
        std::uint16_t y, m, d;
        std::uint32_t jdn;
    } const fixed[] = {
        {1970, 1, 1, 2440588},  {1400, 1, 1, 2232400},   {9999, 12, 31, 5373484}, {10000, 12, 31, 5373850},
        {2000, 2, 29, 2451604}, {2000, 3, 1, 2451605},   {1900, 2, 28, 2415079},  {1900, 3, 1, 2415080},
        {1600, 2, 29, 2305507}, {2026, 12, 22, 2461397},
    };
    for (auto const& f : fixed) {
        SCOPED_TRACE(testing::Message() << f.y << '-' << f.m << '-' << f.d);
        EXPECT_EQ(g::to_julian_day(f.y, f.m, f.d), f.jdn);
        EXPECT_EQ(g::julian_day(f.y, f.m, f.d).number(), f.jdn);
        EXPECT_EQ(g::from_julian_day(f.jdn), (g::calendar_fields{f.y, f.m, f.d}));
    }
}

// Fields outside the calendar: to_julian_day is unchecked, and callers may
// rely on the numbers its steps give (16-bit narrowing included) rather
// than on the civil arithmetic the checked paths use.
TEST(Gregorian, FieldsOutsideTheCalendarGiveTheFormulasNumbers) {
    // 65535-12-31 and day 0 of January in year 0 both give 1721059, the day before 0000-01-01, so
    // year 65535 acts as year -1.
    struct {
        std::uint16_t y, m, d;
        std::uint32_t jdn;
    } const outside[] = {
        {0, 0, 0, 1721028}, {65535, 12, 31, 1721059},       {2000, 255, 1, 2459277}, {2000, 0, 1, 2451514},
        {0, 1, 0, 1721059}, {65535, 65535, 65535, 3780879}, {1, 1, 1, 1721426},
    };
    for (auto const& f : outside) {
        SCOPED_TRACE(testing::Message() << f.y << '-' << f.m << '-' << f.d);
        EXPECT_EQ(g::to_julian_day(f.y, f.m, f.d), f.jdn);
    }
    // Fails the build rather than the run if the function stops being usable in constant
    // expressions.
    static_assert(g::to_julian_day(0, 0, 0) == 1721028);
}

TEST(Gregorian, LeapYearsAndMonthLengths) {
    struct {
        std::uint16_t year;
        bool leap;
    } const years[] = {{1900, false}, {2100, false}, {1700, false}, {2001, false},
                       {1600, true},  {2000, true},  {2004, true},  {10000, true}};
    for (auto const& y : years) {
        SCOPED_TRACE(y.year);
        EXPECT_EQ(g::leap_year(y.year), y.leap);
        EXPECT_EQ(g::month_length(y.year, 2), y.leap ? 29 : 28);
    }
    std::uint16_t const lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (std::uint16_t m = 1; m <= 12; ++m)
        EXPECT_EQ(g::month_length(2001, m), lengths[m - 1]) << m;
    // A month outside 1..12 gets 31 and raises nothing, so month_length does not serve as a check
    // of the month.
    EXPECT_EQ(g::month_length(2001, 0), 31);
    EXPECT_EQ(g::month_length(2001, 13), 31);
}

TEST(Gregorian, BoundedFieldsAcceptTheirRangeAndRaiseOutsideIt) {
    EXPECT_EQ(std::uint16_t(g::bounded_year(1400)), 1400);
    EXPECT_EQ(std::uint16_t(g::bounded_year(10000)), 10000);
    EXPECT_EQ(std::uint16_t(g::bounded_month(1)), 1);
    EXPECT_EQ(std::uint16_t(g::bounded_month(12)), 12);
    EXPECT_EQ(std::uint16_t(g::bounded_day(1)), 1);
    EXPECT_EQ(std::uint16_t(g::bounded_day(31)), 31);

    // Below and above the range raise alike; wide values are checked whole,
    // not narrowed into the range first (70000 would be 4464 in 16 bits).
    for (long long v : {1399LL, 10001LL, 0LL, -1LL, 70000LL, 65536LL + 2000}) {
        SCOPED_TRACE(v);
        expect_raises<g::bad_year>([v] { (void)g::bounded_year(v); }, year_text);
    }
    // 65537 would narrow to 1, a valid month, if the check ran after the conversion.
    for (long long v : {0LL, 13LL, -1LL, 65537LL}) {
        SCOPED_TRACE(v);
        expect_raises<g::bad_month>([v] { (void)g::bounded_month(v); }, month_text);
    }
    for (long long v : {0LL, 32LL, -1LL, 65537LL}) {
        SCOPED_TRACE(v);
        expect_raises<g::bad_day_of_month>([v] { (void)g::bounded_day(v); }, day_text);
    }
}

TEST(Gregorian, ErrorsAreOutOfRangeErrors) {
    try {
        (void)g::bounded_month(0);
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), month_text);
    }
    // A default-constructed error already carries its range message; a string passed in replaces
    // it.
    EXPECT_STREQ(g::bad_year().what(), year_text);
    EXPECT_STREQ(g::bad_day_of_month(std::string("custom")).what(), "custom");
}

TEST(Gregorian, ValidatingConstructionRejectsDaysBeyondTheMonth) {
    EXPECT_EQ(g::julian_day(2000, 2, 29).number(), 2451604u);
    EXPECT_EQ(g::julian_day(10000, 12, 31).number(), 5373850u);
    // Each day here lies within 1..31 and each year and month is valid, so only the check against
    // the month's length can reject the row.
    struct {
        int y, m, d;
    } const bad[] = {{2001, 2, 29}, {1900, 2, 29}, {2000, 2, 30}, {2000, 4, 31}, {2000, 11, 31}};
    for (auto const& b : bad) {
        SCOPED_TRACE(testing::Message() << b.y << '-' << b.m << '-' << b.d);
        expect_raises<g::bad_day_of_month>([&] { (void)g::julian_day(b.y, b.m, b.d); }, day_in_month_text);
    }
}

TEST(Gregorian, EveryDayOfTheCalendarRoundTripsAndMatchesAnIndependentAlgorithm) {
    unsigned mismatches = 0;
    // Stops after five mismatches, since one wrong step in the library could otherwise report
    // millions of days.
    for (std::uint32_t n = g::julian_day::first_number; n <= g::julian_day::last_number && mismatches < 5;
         ++n) {
        // Widened before the subtraction: n is unsigned, and a day before 1970 such as 2232400
        // must give -208188, not a huge positive number.
        civil const c = civil_from_days(std::int64_t(n) - 2440588);
        g::calendar_fields const f = g::from_julian_day(n);
        // The last comparison tests the reference pair against itself, because the wrapping test
        // below builds its day numbers with julian_day_of.
        if (f.year != c.year || f.month != c.month || f.day != c.day ||
            g::to_julian_day(f.year, f.month, f.day) != n || julian_day_of(c.year, c.month, c.day) != n) {
            ++mismatches;
            ADD_FAILURE() << "day " << n << ": library " << f.year << '-' << f.month << '-' << f.day
                          << ", expected " << c.year << '-' << c.month << '-' << c.day;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(Gregorian, FromJulianDayRaisesBadYearOutsideTheCalendar) {
    // 2232399 and 5373851 are the days just before and just after the calendar. 26168932 is
    // 66936-01-01, whose year is 1400 in 16 bits, and 26168931 is the day before it. 0, 0xFFFFFFFE
    // and 0xFFFFFFFF mark special days in julian_day, yet here they raise like the rest.
    std::uint32_t const outside[] = {0,        1,           2232399,     5373851,
                                     26168931, 26168932,    1u << 30,    (1u << 30) + 12345,
                                     1u << 31, 0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (std::uint32_t n : outside) {
        SCOPED_TRACE(n);
        expect_raises<g::bad_year>([n] { (void)g::from_julian_day(n); }, year_text);
    }
}

// Past 26168931 a year narrowed to 16 bits falls back into 1400..10000
// once every 65536 years: the first and last day of each such band must
// still raise, never give a date.
TEST(Gregorian, DayNumbersWhoseYearWrapsIntoTheCalendarRaiseBadYear) {
    unsigned bands = 0;
    for (std::int64_t k = 1;; ++k) {
        std::int64_t const first = julian_day_of(k * 65536 + 1400, 1, 1);
        std::int64_t const last = julian_day_of(k * 65536 + 10000, 12, 31);
        // The way out of the loop. first is 64 bits wide and grows by about 23.9 million per step,
        // so it passes the 32-bit limit instead of wrapping.
        if (first > 0xFFFFFFFFLL) break;
        ++bands;
        for (std::int64_t n : {first, first + 1, last - 1, last}) {
            if (n > 0xFFFFFFFFLL) continue;
            SCOPED_TRACE(n);
            EXPECT_THROW((void)g::from_julian_day(std::uint32_t(n)), g::bad_year);
        }
    }
    // Guards against a loop that ends at once and tests nothing. The limit is passed at k = 180,
    // so 179 bands are walked.
    EXPECT_GT(bands, 60u);
}

TEST(Gregorian, SpecialDays) {
    using tavrin::posix_time::special_kind;
    struct {
        special_kind kind;
        std::uint32_t number;
        // What special_of reports afterwards. earliest and latest come back as ordinary because
        // they are real dates; ordinary, which names no particular day, becomes not_a_time like an
        // unknown kind.
        special_kind back;
    } const rows[] = {
        {special_kind::not_a_time, 0xFFFFFFFEu, special_kind::not_a_time},
        {special_kind::minus_infinity, 0, special_kind::minus_infinity},
        {special_kind::plus_infinity, 0xFFFFFFFFu, special_kind::plus_infinity},
        {special_kind::earliest, 2232400, special_kind::ordinary},
        {special_kind::latest, 5373484, special_kind::ordinary},
        {special_kind::ordinary, 0xFFFFFFFEu, special_kind::not_a_time},
        {special_kind(9), 0xFFFFFFFEu, special_kind::not_a_time},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(unsigned(r.kind));
        g::julian_day const d = g::julian_day::make_special(r.kind);
        EXPECT_EQ(d.number(), r.number);
        EXPECT_EQ(d.special_of(), r.back);
        EXPECT_EQ(d.is_special(), r.back != special_kind::ordinary);
    }
    EXPECT_EQ(g::julian_day::make_special(special_kind::earliest), g::julian_day(1400, 1, 1));
    // latest is the end of year 9999, although the calendar itself accepts days up to 10000-12-31.
    EXPECT_EQ(g::julian_day::make_special(special_kind::latest), g::julian_day(9999, 12, 31));
    EXPECT_TRUE(g::julian_day().is_not_a_time());
}

}  // namespace
