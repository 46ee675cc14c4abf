// Conversions to and from std::chrono: the epoch offset, rounding that never
// shortens a timeout, saturation at the ends, and not_a_time refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"

namespace {

namespace pt = tavrin::posix_time;
using namespace std::chrono_literals;
using sys = std::chrono::system_clock;

// Julian day 2440588, which is 1970-01-01, times 86400000000 microseconds a day: the distance
// between ptime's zero and system_clock's.
constexpr std::int64_t epoch_count = 210866803200000000;

TEST(ChronoTimePoint, EpochAndMicrosecondsMapBothWays) {
    EXPECT_EQ(pt::to_time_point(pt::ptime::from_count(epoch_count)), sys::time_point{});
    EXPECT_EQ(pt::from_time_point(sys::time_point{}).count(), epoch_count);
    // 2000-02-29 12:34:56.789012 UTC
    pt::ptime const leap_day = pt::ptime::from_count(211818630896789012);
    // The expected value is the count less the epoch's: 211818630896789012 - 210866803200000000 =
    // 951827696789012.
    auto const tp = pt::to_time_point(leap_day);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count(),
              951827696789012);
    EXPECT_EQ(pt::from_time_point(tp), leap_day);
}

// Time points round toward the past on both sides of the epoch: 1999 ns gives 1 us, and -1 ns
// gives -1 us, where plain integer division would give 0.
TEST(ChronoTimePoint, SubMicrosecondTimePointsRoundDown) {
    auto const tp =
        sys::time_point{} + std::chrono::duration_cast<sys::duration>(std::chrono::nanoseconds(1999));
    EXPECT_EQ(pt::from_time_point(tp).count(), epoch_count + 1);
    // duration_cast truncates toward zero, so with a tick coarser than 1 ns, such as 100 ns, this
    // is the epoch itself and the check below is skipped.
    auto const before =
        sys::time_point{} - std::chrono::duration_cast<sys::duration>(std::chrono::nanoseconds(1));
    if (before != sys::time_point{}) {  // system_clock finer than a microsecond
        EXPECT_EQ(pt::from_time_point(before).count(), epoch_count - 1);
    }
}

TEST(ChronoTimePoint, InfinitiesSaturateAndNotATimeIsRefused) {
    EXPECT_EQ(pt::to_time_point(pt::ptime(pt::special_kind::plus_infinity)), sys::time_point::max());
    EXPECT_EQ(pt::to_time_point(pt::ptime(pt::special_kind::minus_infinity)), sys::time_point::min());
    // With a nanosecond system_clock, max() lies only some 292 years after 1970, well inside
    // ptime's range. It becomes infinity because it is the end value, not because its count
    // overflows.
    EXPECT_TRUE(pt::from_time_point(sys::time_point::max()).is_plus_infinity());
    EXPECT_TRUE(pt::from_time_point(sys::time_point::min()).is_minus_infinity());
    EXPECT_THROW(pt::to_time_point(pt::ptime(pt::special_kind::not_a_time)), pt::bad_time_conversion);
    // The same call again: the exception must also be catchable as std::out_of_range, for callers
    // that know only the standard type.
    EXPECT_THROW(pt::to_time_point(pt::ptime(pt::special_kind::not_a_time)), std::out_of_range);
}

TEST(ChronoTimePoint, NowAgreesWithSystemClock) {
    auto const a = sys::now();
    pt::ptime const mid = pt::utc_now();
    auto const b = sys::now();
    // The reading is bracketed by two of system_clock, with a second's slack on each side for a
    // difference between the two sources.
    EXPECT_LE(pt::from_time_point(a) - pt::microseconds(1000000), mid);
    EXPECT_LE(mid, pt::from_time_point(b) + pt::microseconds(1000000));
}

// Durations round toward plus infinity, unlike time points, so a wait is never cut short: 1.5 us
// becomes 2, and -1500 ns becomes -1 rather than -2.
TEST(ChronoDuration, ConvertsRoundingUpAndSaturating) {
    struct row {
        char const* name;
        pt::time_span got;
        std::int64_t want;
    } const rows[] = {
        {"50 ms", pt::from_duration(50ms), 50000},
        {"-3 s", pt::from_duration(-3s), -3000000},
        {"1 ns rounds up to 1 us", pt::from_duration(1ns), 1},
        {"-1500 ns rounds up to -1 us", pt::from_duration(-1500ns), -1},
        {"1.5 us as double", pt::from_duration(std::chrono::duration<double, std::micro>(1.5)), 2},
        {"hours::max saturates", pt::from_duration(std::chrono::hours::max()),
         pt::time_span::make_special(pt::special_kind::plus_infinity).count()},
        {"hours::min saturates", pt::from_duration(std::chrono::hours::min()),
         pt::time_span::make_special(pt::special_kind::minus_infinity).count()},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.got.count(), r.want);
    }
    EXPECT_EQ(pt::to_duration(pt::milliseconds(50)), 50ms);
    EXPECT_EQ(pt::to_duration(pt::time_span::make_special(pt::special_kind::plus_infinity)),
              std::chrono::microseconds::max());
    // std::chrono::microseconds has no value to stand for not_a_time, so the conversion raises,
    // while the infinity above has max() to go to.
    EXPECT_THROW(pt::to_duration(pt::time_span::make_special(pt::special_kind::not_a_time)),
                 pt::bad_time_conversion);
}

// The whole ordinary range converts exactly; only what lies outside it
// saturates, and a NaN is not_a_time, for durations and time points alike.
TEST(ChronoConversions, SaturateOnlyOutsideTheOrdinaryRange) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    using fsec = std::chrono::duration<double>;
    // Ordinary counts run from the minimum plus 1 to the maximum less 2; the three values left
    // over are the special ones below.
    constexpr std::int64_t latest = 0x7FFFFFFFFFFFFFFD,
                           earliest = std::numeric_limits<std::int64_t>::min() + 1;
    constexpr std::int64_t pinf = 0x7FFFFFFFFFFFFFFF, minf = std::numeric_limits<std::int64_t>::min();
    // This is latest + 1, so a duration one past the range must be turned into plus infinity
    // explicitly; passed through unchanged, it would read as not_a_time.
    constexpr std::int64_t nat = 0x7FFFFFFFFFFFFFFE;
    double const nan = std::numeric_limits<double>::quiet_NaN();
    using micro_point = std::chrono::time_point<sys, microseconds>;
    using second_point = std::chrono::time_point<sys, seconds>;
    // The earliest whole second of the calendar's count range, after the epoch.
    constexpr std::int64_t lowest_seconds = earliest / 1000000 - epoch_count / 1000000;
    // Several rows would overflow in a careless conversion. lowest_seconds is -9434238840054,
    // whose microseconds since 1970 don't fit 64 bits, though adding the epoch brings the count
    // back to -9223372036854000000, which does. Adding 999 before dividing would overflow for the
    // nanoseconds near the top; 805 ns remain there, hence the + 1. The double seconds of 1e14
    // make 1e20 us, past what an int64 can hold, so they must be tested before any cast to an
    // integer.
    struct row {
        char const* name;
        std::int64_t got;
        std::int64_t want;
    } const rows[] = {
        {"latest duration", pt::from_duration(microseconds(latest)).count(), latest},
        {"one past latest", pt::from_duration(microseconds(latest + 1)).count(), pinf},
        {"earliest duration", pt::from_duration(microseconds(earliest)).count(), earliest},
        {"microseconds::min", pt::from_duration(microseconds::min()).count(), minf},
        {"nanoseconds near the top", pt::from_duration(std::chrono::nanoseconds(latest)).count(),
         latest / 1000 + 1},
        {"NaN duration", pt::from_duration(fsec(nan)).count(), nat},
        {"latest time point", pt::from_time_point(micro_point(microseconds(latest - epoch_count))).count(),
         latest},
        {"one past the latest time point",
         pt::from_time_point(micro_point(microseconds(latest - epoch_count + 1))).count(), pinf},
        {"lowest ordinary second", pt::from_time_point(second_point(seconds(lowest_seconds))).count(),
         earliest / 1000000 * 1000000},
        {"a second below it", pt::from_time_point(second_point(seconds(lowest_seconds - 1))).count(), minf},
        {"a microsecond above microseconds::min",
         pt::from_time_point(micro_point(microseconds::min() + microseconds(1))).count(),
         epoch_count + minf + 1},
        {"NaN time point", pt::from_time_point(std::chrono::time_point<sys, fsec>(fsec(nan))).count(), nat},
        {"double seconds below the range",
         pt::from_time_point(std::chrono::time_point<sys, fsec>(fsec(-1e14))).count(), minf},
        {"double seconds above the range",
         pt::from_time_point(std::chrono::time_point<sys, fsec>(fsec(1e14))).count(), pinf},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        // Both sides are raw counts, so infinities and not_a_time are compared as plain integers,
        // free of any special rules of ptime or time_span.
        EXPECT_EQ(r.got, r.want);
    }
}

}  // namespace
