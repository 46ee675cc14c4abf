// The UTC clock: exact readings through the system-time seam, the order of
// the field checks, the platform's conversion, and agreement with the
// platform's own wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/time_io.hpp"

namespace {

namespace g = tavrin::gregorian;
namespace pt = tavrin::posix_time;

constexpr std::uint64_t epoch_1601_to_1970 = 116444736000000000ull;
constexpr std::int64_t epoch_count = 210866803200000000;

#if defined(TAVRIN_TEST_SEAMS)
// Pins the system time for one test and lets it go again.
class pinned_clock : public testing::Test {
protected:
    void TearDown() override { tavrin::platform::testing::unpin_system_time(); }
    static void pin(std::uint64_t system_time) { tavrin::platform::testing::pin_system_time(system_time); }
};
#else
class pinned_clock : public testing::Test {};
#endif

TEST_F(pinned_clock, EpochAndLeapDayReadExactly) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    pin(epoch_1601_to_1970);
    EXPECT_EQ(pt::utc_now().count(), epoch_count);

    // 2000-02-29 12:34:56.789012: the last 100-ns digit is dropped.
    for (std::uint64_t st = 125963012967890120ull; st <= 125963012967890129ull; ++st) {
        SCOPED_TRACE(st);
        pin(st);
        pt::ptime const now = pt::utc_now();
        EXPECT_EQ(now.count(), 211818630896789012);
        EXPECT_EQ(pt::to_string(now), "2000-02-29T12:34:56.789012Z");
    }
#endif
}

// For every time the conversion accepts, the count is the system time's
// microseconds since 1970 plus the epoch's count.
TEST_F(pinned_clock, CountFollowsTheSystemTimeAcrossTheConvertibleRange) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    std::uint64_t const samples[] = {
        epoch_1601_to_1970 + 1,
        epoch_1601_to_1970 + 86400ull * 10000000 - 1,              // 1970-01-01 23:59:59.9999999
        epoch_1601_to_1970 + 951782400ull * 10000000,              // 2000-02-29 00:00:00
        epoch_1601_to_1970 + 4102444800ull * 10000000 + 7,         // 2100-01-01
        epoch_1601_to_1970 + 32535215999ull * 10000000 + 9999999,  // 3000-12-31 23:59:59.9999999
    };
    for (std::uint64_t st : samples) {
        SCOPED_TRACE(st);
        pin(st);
        EXPECT_EQ(pt::utc_now().count(), std::int64_t((st - epoch_1601_to_1970) / 10) + epoch_count);
    }
#endif
}

TEST_F(pinned_clock, TimesThePlatformCannotConvertRaiseRuntimeError) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Before 1970 the subtraction wraps some 58000 years ahead. (Where the
    // platform's range ends after 3000 is the platform's own: wine's
    // run-time converts further than Windows does.)
    for (std::uint64_t st : {epoch_1601_to_1970 - 10, std::uint64_t{0}}) {
        SCOPED_TRACE(st);
        pin(st);
        try {
            (void)pt::utc_now();
            ADD_FAILURE() << "nothing raised";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "could not convert calendar time to UTC time");
        } catch (g::bad_year const&) {
            // A conversion that accepts such seconds gives a year past 10000.
        }
    }
#endif
}

#if defined(TAVRIN_TEST_SEAMS)
// The platform's conversion under another address: utc_now goes the whole
// way with it on every reading.
std::tm const* whole_way(std::int64_t const* seconds, std::tm* record) {
    return pt::utc_breakdown(seconds, record);
}

// The count, or the text of what was raised.
std::string outcome(pt::utc_conversion convert) {
    try {
        return std::to_string(pt::utc_now(convert).count());
    } catch (std::exception const& e) {
        return e.what();
    }
}
#endif

// Once a reading of a day went the whole way, later readings of that day
// are made by arithmetic: each must come out as the whole way gives it, on
// that day, at its edges and next to it, and readings outside the calendar
// must still raise.
TEST_F(pinned_clock, ReadingsAfterACheckedDayMatchTheWholeWay) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr std::uint64_t ticks_per_second = 10000000;
    constexpr std::uint64_t ticks_per_day = 86400 * ticks_per_second;
    struct {
        char const* name;
        std::uint64_t start;
    } const days[] = {
        {"1970-01-01", epoch_1601_to_1970},
        {"2000-02-29", epoch_1601_to_1970 + 951782400ull * ticks_per_second},
        {"3000-12-31", epoch_1601_to_1970 + 32535129600ull * ticks_per_second},
    };
    std::int64_t const offsets[] = {
        -1, 0, 1, 9, 10, 43200 * ticks_per_second + 5, ticks_per_day - 1, ticks_per_day, ticks_per_day + 1};
    for (auto const& day : days) {
        SCOPED_TRACE(day.name);
        pin(day.start + 12345);
        ASSERT_EQ(outcome(&pt::utc_breakdown), outcome(&whole_way));
        for (std::int64_t offset : offsets) {
            SCOPED_TRACE(offset);
            pin(day.start + std::uint64_t(offset));
            EXPECT_EQ(outcome(&pt::utc_breakdown), outcome(&whole_way));
        }
    }
    pin(days[1].start);
    (void)pt::utc_now();
    for (std::uint64_t st : {epoch_1601_to_1970 - 10, std::uint64_t{0},
                             std::uint64_t{epoch_1601_to_1970 + 32535216000ull * ticks_per_second}}) {
        SCOPED_TRACE(st);
        pin(st);
        EXPECT_EQ(outcome(&pt::utc_breakdown), outcome(&whole_way));
    }
#endif
}

// The platform's conversion may accept only part of a day (wine's ends at
// 3001-01-01 07:59:59): a reading it accepted early that day says nothing
// of the day's later seconds, each of which must come out, or raise, as
// the whole way does.
TEST_F(pinned_clock, ReadingsOfADayThePlatformConvertsInPartMatchTheWholeWay) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr std::uint64_t ticks_per_second = 10000000;
    constexpr std::uint64_t day_3001 = epoch_1601_to_1970 + 32535216000ull * ticks_per_second;
    std::uint64_t const seconds[] = {0, 1, 3600, 7 * 3600 + 59 * 60 + 59, 8 * 3600, 8 * 3600 + 1, 86399};
    for (std::uint64_t first : seconds) {
        SCOPED_TRACE(first);
        pin(day_3001 + first * ticks_per_second + 12345);
        ASSERT_EQ(outcome(&pt::utc_breakdown), outcome(&whole_way));
        for (std::uint64_t later : seconds) {
            SCOPED_TRACE(later);
            for (std::uint64_t within : {std::uint64_t{0}, ticks_per_second - 1}) {
                pin(day_3001 + later * ticks_per_second + within);
                EXPECT_EQ(outcome(&pt::utc_breakdown), outcome(&whole_way));
            }
        }
    }
#endif
}

// A conversion that reports fixed fields, whatever the seconds.
std::tm reported{};
std::tm const* report_fields(std::int64_t const*, std::tm* record) {
    *record = reported;
    return record;
}
std::tm const* report_null(std::int64_t const*, std::tm*) { return nullptr; }
std::tm const* raise_own_error(std::int64_t const*, std::tm*) { throw std::logic_error("conversion's own"); }

std::tm fields(int year_since_1900, int month0, int mday, int hour = 0, int min = 0, int sec = 0) {
    std::tm t{};
    t.tm_year = year_since_1900;
    t.tm_mon = month0;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

TEST(UtcNow, FieldsAreCheckedDayThenMonthThenYear) {
    enum class expect { day, month, year, day_in_month };
    struct {
        char const* name;
        std::tm fields;
        expect error;
    } const rows[] = {
        {"day 0", fields(100, 0, 0), expect::day},
        {"day 32", fields(100, 0, 32), expect::day},
        {"day, month and year all bad: the day's error", fields(-501, 12, 0), expect::day},
        {"month and year bad: the month's error", fields(-501, 12, 1), expect::month},
        {"month -1", fields(100, -1, 1), expect::month},
        {"year 1399", fields(-501, 0, 1), expect::year},
        {"year 10001", fields(8101, 0, 1), expect::year},
        {"year whose low 16 bits are 2000", fields(65536 + 100, 0, 1), expect::year},
        {"2000-02-30", fields(100, 1, 30), expect::day_in_month},
        {"2001-02-29", fields(101, 1, 29), expect::day_in_month},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        reported = r.fields;
        try {
            (void)pt::utc_now(report_fields);
            ADD_FAILURE() << "nothing raised";
        } catch (g::bad_day_of_month const& e) {
            EXPECT_TRUE(r.error == expect::day || r.error == expect::day_in_month) << e.what();
            EXPECT_STREQ(e.what(), r.error == expect::day ? "Day of month value is out of range 1..31"
                                                          : "Day of month is not valid for year");
        } catch (g::bad_month const& e) {
            EXPECT_EQ(r.error, expect::month) << e.what();
        } catch (g::bad_year const& e) {
            EXPECT_EQ(r.error, expect::year) << e.what();
        }
    }
}

TEST(UtcNow, UsesTheConversionsFieldsAndKeepsTheMicroseconds) {
    reported = fields(100, 1, 29, 12, 34, 56);
    pt::ptime const t = pt::utc_now(report_fields);
    EXPECT_EQ(t.day_part(), g::julian_day(2000, 2, 29));
    EXPECT_EQ(t.midnight_offset().hours_part(), 12);
    EXPECT_EQ(t.midnight_offset().minutes_part(), 34);
    EXPECT_EQ(t.midnight_offset().seconds_part(), 56);
    EXPECT_GE(t.midnight_offset().micros_part(), 0);
    EXPECT_LT(t.midnight_offset().micros_part(), 1000000);
}

TEST(UtcNow, ErrorsOfTheConversionPassThroughAndNullIsAnError) {
    EXPECT_THROW((void)pt::utc_now(raise_own_error), std::logic_error);
    try {
        (void)pt::utc_now(report_null);
        ADD_FAILURE() << "nothing raised";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "could not convert calendar time to UTC time");
    }
}

TEST(UtcNow, AgreesWithThePlatformWallClock) {
    using namespace std::chrono;
    auto const before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t const ours = pt::utc_now().count() - epoch_count;
    auto const after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GT(ours, before - 1000000);
    EXPECT_LT(ours, after + 1000000);
}

// The conversion runs on many threads at once; each must read its own
// fields, never another thread's.
TEST(UtcBreakdown, ConcurrentConversionsEachGetTheirOwnFields) {
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(TAVRIN_TEST_EMULATED)
    constexpr int rounds = 300;
#else
    constexpr int rounds = 5000;
#endif
    constexpr int threads = 4;
    std::atomic<int> wrong{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([i, &wrong, &ready] {
            // Thread i converts noon of day 1000 * (i + 1) after 1970.
            std::int64_t const seconds = std::int64_t(1000) * (i + 1) * 86400 + 43200;
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            for (int r = 0; r < rounds; ++r) {
                std::tm record{};
                std::tm const* f = pt::utc_breakdown(&seconds, &record);
                std::int64_t const jdn =
                    g::to_julian_day(std::uint16_t(f->tm_year + 1900), std::uint16_t(f->tm_mon + 1),
                                     std::uint16_t(f->tm_mday));
                if (jdn != 2440588 + 1000 * (i + 1) || f->tm_hour != 12) ++wrong;
            }
        });
    }
    for (auto& t : pool)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Every day of the convertible range breaks down to the date, weekday and
// day of the year that the standard civil calendar gives, and the seconds
// of the day to their hour, minute and second.
TEST(UtcBreakdown, EveryDayOfTheRangeMatchesTheCivilCalendar) {
    using namespace std::chrono;
    constexpr std::int64_t last_day = 32535215999 / 86400;  // 3000-12-31
    // A different second of the day on each day, so that all 86400 occur.
    constexpr std::int64_t step = 86400 / 7 * 3 + 1;
    std::int64_t of_day = 0;
    int wrong = 0;
    for (std::int64_t d = 0; d <= last_day; ++d, of_day = (of_day + step) % 86400) {
        std::int64_t const seconds = d * 86400 + of_day;
        std::tm record{};
        std::tm const* f = pt::utc_breakdown(&seconds, &record);
        sys_days const day{days{d}};
        year_month_day const ymd{day};
        int const yday = int((day - sys_days{ymd.year() / January / 1}).count());
        bool const right =
            f->tm_year + 1900 == int(ymd.year()) && f->tm_mon + 1 == int(unsigned(ymd.month())) &&
            f->tm_mday == int(unsigned(ymd.day())) && f->tm_wday == int(weekday{day}.c_encoding()) &&
            f->tm_yday == yday && f->tm_hour == of_day / 3600 && f->tm_min == of_day / 60 % 60 &&
            f->tm_sec == of_day % 60 && f->tm_isdst == 0;
        if (!right && ++wrong <= 5) {
            ADD_FAILURE() << "day " << d << " second " << of_day << ": " << f->tm_year + 1900 << "-"
                          << f->tm_mon + 1 << "-" << f->tm_mday << " wday " << f->tm_wday << " yday "
                          << f->tm_yday << " " << f->tm_hour << ":" << f->tm_min << ":" << f->tm_sec;
        }
    }
    EXPECT_EQ(wrong, 0);
}

}  // namespace
