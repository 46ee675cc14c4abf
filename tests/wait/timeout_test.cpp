// Time limits: the three forms, the next slice, the timer's due time and a
// deadline's millisecond count, with the tick count and the system time
// pinned so that every value is exact.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "support/leak_check.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/time/time_io.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/internal/timeout_slices.hpp"

namespace {

namespace g = tavrin::gregorian;
namespace pt = tavrin::posix_time;
using tavrin::detail::timeout;
using tavrin::detail::wait_slice;

constexpr std::uint64_t all_ones = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint32_t max_slice = 0xFFFFFFFEu;

// 2000-02-29 12:34:56.789012 UTC, as the system time and as a ptime count.
constexpr std::uint64_t now_system_time = 125963012967890120ull;
constexpr std::int64_t now_count = 211818630896789012;
pt::ptime const now = pt::ptime::from_count(now_count);

#if defined(TAVRIN_TEST_SEAMS)
// Pins the tick count and the clock; every test sets the tick it needs.
class pinned_time : public testing::Test {
protected:
    void SetUp() override {
        tavrin::platform::testing::pin_system_time(now_system_time);
        tick(1000);
    }
    void TearDown() override {
        tavrin::platform::testing::unpin_system_time();
        tavrin::platform::testing::unpin_tick_count();
    }
    static void tick(std::uint32_t value) { tavrin::platform::testing::pin_tick_count(value); }
    // A relative timeout of `span` ms made at tick `start`, asked at `at`.
    static timeout relative(std::uint32_t start, std::uint64_t span, std::uint32_t at) {
        tick(start);
        timeout t(span);
        tick(at);
        return t;
    }
};
#  define REQUIRE_PINNED() (void)0
#else
class pinned_time : public testing::Test {
protected:
    static void tick(std::uint32_t) {}
    static timeout relative(std::uint32_t, std::uint64_t span, std::uint32_t) { return timeout(span); }
};
#  define REQUIRE_PINNED() TAVRIN_REQUIRE_SEAMS()
#endif

void expect_slice(wait_slice s, bool has_more, std::uint32_t ms) {
    EXPECT_EQ(s.has_more, has_more);
    EXPECT_EQ(s.slice_ms, ms);
}

TEST(WaitSlice, SplitsCountsAboveTheLongestWait) {
    struct {
        std::uint64_t ms;
        bool has_more;
        std::uint32_t slice;
    } const rows[] = {{0, false, 0},
                      {1, false, 1},
                      {0xFFFFFFFEull, false, max_slice},
                      {0xFFFFFFFFull, true, max_slice},
                      {all_ones, true, max_slice}};
    for (auto const& r : rows) {
        SCOPED_TRACE(r.ms);
        expect_slice(wait_slice(r.ms), r.has_more, r.slice);
    }
}

TEST_F(pinned_time, TheThreeFormsHoldTheirFields) {
    REQUIRE_PINNED();
    timeout const none;
    EXPECT_EQ(none.start_tick, 0u);
    EXPECT_EQ(none.span_ms, all_ones);
    EXPECT_TRUE(none.is_relative);
    EXPECT_TRUE(none.deadline.is_not_a_time());

    tick(4242);
    timeout const rel(std::uint64_t{1500});
    EXPECT_EQ(rel.start_tick, 4242u);
    EXPECT_EQ(rel.span_ms, 1500u);
    EXPECT_TRUE(rel.is_relative);
    EXPECT_EQ(rel.deadline, now);

    pt::ptime const at = now + pt::seconds(3);
    timeout const abs(at);
    EXPECT_EQ(abs.start_tick, 4242u);
    EXPECT_EQ(abs.span_ms, 0u);
    EXPECT_FALSE(abs.is_relative);
    EXPECT_EQ(abs.deadline, at);
}

TEST_F(pinned_time, RelativeSlicesCountTicksAcrossTheWrap) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        std::uint32_t start;
        std::uint64_t span;
        std::uint32_t at;
        bool has_more;
        std::uint32_t slice;
    } const rows[] = {
        {"0 ms", 1000, 0, 1000, false, 0},
        {"n ms made just now", 1000, 1500, 1000, false, 1500},
        {"less what has passed", 1000, 100, 1030, false, 70},
        {"exactly passed", 1000, 100, 1100, false, 0},
        {"long passed", 1000, 100, 90000, false, 0},
        {"0xFFFFFFFF ms", 1000, 0xFFFFFFFFull, 1000, true, max_slice},
        {"0xFFFFFFFE ms", 1000, 0xFFFFFFFEull, 1000, false, max_slice},
        {"2^40 ms", 1000, 1ull << 40, 1005, true, max_slice},
        {"wrap: 512 ms elapsed of 1000", 0xFFFFFF00u, 1000, 0x00000100u, false, 488},
        {"wrap: 512 ms elapsed of 512", 0xFFFFFF00u, 512, 0x00000100u, false, 0},
        {"wrap: 512 ms elapsed of 513", 0xFFFFFF00u, 513, 0x00000100u, false, 1},
        {"no limit lowered once by a pass", 1000, all_ones - max_slice, 77, true, max_slice},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        expect_slice(remaining_slice(relative(r.start, r.span, r.at)), r.has_more, r.slice);
    }
}

TEST_F(pinned_time, NoLimitYieldsTheLongestSliceAtEveryCall) {
    REQUIRE_PINNED();
    timeout const none;
    for (std::uint32_t at : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        tick(at);
        SCOPED_TRACE(at);
        expect_slice(remaining_slice(none), true, max_slice);
        // Whatever is_relative says.
        timeout odd = none;
        odd.is_relative = false;
        expect_slice(remaining_slice(odd), true, max_slice);
    }
}

TEST_F(pinned_time, AbsoluteSlicesRoundUpToTheNextMillisecond) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        pt::ptime deadline;
        bool has_more;
        std::uint32_t slice;
    } const rows[] = {
        {"now", now, false, 0},
        {"1 us ago", now - pt::microseconds(1), false, 0},
        {"an hour ago", now - pt::hours(1), false, 0},
        {"minus_infinity", pt::minus_infinity, false, 0},
        {"plus_infinity", pt::plus_infinity, true, max_slice},
        {"not_a_time", pt::not_a_time, true, max_slice},
        {"past the calendar", pt::latest, true, max_slice},
        {"1 us ahead", now + pt::microseconds(1), false, 1},
        {"999 us ahead", now + pt::microseconds(999), false, 1},
        {"1000 us ahead", now + pt::microseconds(1000), false, 2},
        {"1500 us ahead", now + pt::microseconds(1500), false, 2},
        {"0xFFFFFFFD ms ahead", now + pt::milliseconds(0xFFFFFFFDll), false, max_slice},
        {"0xFFFFFFFE ms ahead", now + pt::milliseconds(0xFFFFFFFEll), true, max_slice},
        {"9999-12-31", pt::ptime(g::julian_day(9999, 12, 31), pt::time_span()), true, max_slice},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        expect_slice(remaining_slice(timeout(r.deadline)), r.has_more, r.slice);
    }
}

TEST_F(pinned_time, NeverReachedMarksTheLimitsThatCannotPass) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        timeout t;
        bool never;
    } const rows[] = {
        {"no limit", timeout(), true},
        {"relative of all ones", timeout(all_ones), true},
        {"plus_infinity", timeout(pt::ptime(pt::plus_infinity)), true},
        {"plus_infinity by name is a deadline, not a count", timeout(pt::plus_infinity), true},
        {"not_a_time", timeout(pt::ptime(pt::not_a_time)), true},
        {"minus_infinity", timeout(pt::ptime(pt::minus_infinity)), false},
        {"relative 0", timeout(std::uint64_t{0}), false},
        {"relative 0xFFFFFFFF", timeout(std::uint64_t{0xFFFFFFFF}), false},
        {"now", timeout(now), false},
        {"9999-12-31", timeout(pt::ptime(g::julian_day(9999, 12, 31), pt::time_span())), false},
        {"last instant of the calendar",
         timeout(pt::ptime(g::julian_day(10000, 12, 31), pt::time_span(23, 59, 59, 999999))), false},
        {"past the calendar", timeout(pt::ptime(g::julian_day(10000, 12, 31), pt::hours(24))), true},
        {"latest", timeout(pt::ptime(pt::latest)), true},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(never_reached(r.t), r.never);
    }
}

TEST_F(pinned_time, TimerDueTimeOfRelativeLimits) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        std::uint32_t start;
        std::uint64_t span;
        std::uint32_t at;
        std::int64_t due;
    } const rows[] = {
        {"1500 ms left", 1000, 2000, 1500, -15000000},
        {"long passed", 1000, 2000, 5000, 0},
        {"exactly passed", 1000, 2000, 3000, 0},
        {"1 ms left across the wrap", 0xFFFFFF00u, 513, 0x00000100u, -10000},
        // Past 2^63 ms a signed reading of span_ms would be negative and
        // make the timer due at once; it is held at the longest due time.
        {"span past 2^63", 1000, 0x8000000000000000ull, 1000, -922337203685477ll * 10000},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(timer_due_time(relative(r.start, r.span, r.at)), r.due);
    }
}

TEST_F(pinned_time, TimerDueTimeOfAbsoluteDeadlinesKeepsTheMicroseconds) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        pt::ptime deadline;
        std::int64_t due;
    } const rows[] = {
        {"1970-01-01 00:00:00.500000", pt::ptime(g::julian_day(1970, 1, 1), pt::time_span(0, 0, 0, 500000)),
         116444736005000000},
        {"2000-02-29 12:34:56.789012", now, 125963012967890120},
        {"1601-01-01 00:00:00.000001", pt::ptime(g::julian_day(1601, 1, 1), pt::microseconds(1)), 10},
        {"10000-12-31 23:59:59.999999",
         pt::ptime(g::julian_day(10000, 12, 31), pt::time_span(23, 59, 59, 999999)),
         // (10000-12-31 - 1601-01-01) days * 864000000000 + the time of day
         std::int64_t(5373850 - 2305814) * 864000000000 + 863999999990},
        // The kernel has no time before 1601: due at once.
        {"1500-06-01", pt::ptime(g::julian_day(1500, 6, 1), pt::time_span()), 0},
        {"minus_infinity", pt::minus_infinity, 0},
        {"before the calendar", pt::ptime::from_count(-1), 0},
        // Never-reached deadlines are not taken apart and never come due.
        {"plus_infinity", pt::plus_infinity, tavrin::detail::never_due},
        {"not_a_time", pt::not_a_time, tavrin::detail::never_due},
        {"past the calendar", pt::ptime(g::julian_day(10000, 12, 31), pt::hours(24)),
         tavrin::detail::never_due},
        {"latest", pt::latest, tavrin::detail::never_due},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(timer_due_time(timeout(r.deadline)), r.due);
    }
    EXPECT_EQ(timer_due_time(timeout()), tavrin::detail::never_due);
}

TEST_F(pinned_time, DeadlineToMillisecondsIsExactIn64Bits) {
    REQUIRE_PINNED();
    struct {
        char const* name;
        pt::ptime deadline;
        std::uint64_t ms;
    } const rows[] = {
        {"plus_infinity: no limit", pt::plus_infinity, all_ones},
        {"not_a_time: no limit", pt::not_a_time, all_ones},
        {"past the calendar: no limit", pt::ptime(g::julian_day(10000, 12, 31), pt::hours(24)), all_ones},
        {"minus_infinity", pt::minus_infinity, 0},
        {"passed", now - pt::seconds(1), 0},
        {"now", now, 0},
        {"1 us ahead", now + pt::microseconds(1), 1},
        {"1500 us ahead", now + pt::microseconds(1500), 2},
        {"50 days ahead", now + pt::hours(50 * 24), 4320000001},
        {"0xFFFFFFFF ms ahead", now + pt::milliseconds(0xFFFFFFFFll), 0x100000000ull},
        {"9999-12-31", pt::ptime(g::julian_day(9999, 12, 31), pt::time_span()),
         std::uint64_t((5373484 - 2451604) * 86400000000ll - (12 * 3600 + 34 * 60 + 56) * 1000000ll -
                       789012) /
                 1000 +
             1},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tavrin::detail::deadline_to_milliseconds(r.deadline), r.ms);
    }
    // The count for a never-passing deadline makes the no-limit timeout.
    timeout const forever(tavrin::detail::deadline_to_milliseconds(pt::plus_infinity));
    EXPECT_TRUE(never_reached(forever));
    expect_slice(remaining_slice(forever), true, max_slice);
}

TEST_F(pinned_time, ClockErrorsPassOutOfTheComputations) {
    REQUIRE_PINNED();
#if defined(TAVRIN_TEST_SEAMS)
    timeout const abs(now + pt::seconds(1));
    tavrin::platform::testing::pin_system_time(0);  // before 1970: outside the clock's range
    auto raises_clock_error = [](auto f) {
        try {
            f();
            return false;
        } catch (std::runtime_error const&) {
            return true;
        } catch (g::bad_year const&) {
            return true;
        }
    };
    EXPECT_TRUE(raises_clock_error([&] { (void)remaining_slice(abs); }));
    EXPECT_TRUE(raises_clock_error([] { (void)tavrin::detail::deadline_to_milliseconds(now); }));
    EXPECT_TRUE(raises_clock_error([] {
        timeout t(std::uint64_t{10});
        (void)t;
    }));
    // Never-reached limits need no clock.
    expect_slice(remaining_slice(timeout(pt::ptime(pt::plus_infinity))), true, max_slice);
    EXPECT_EQ(tavrin::detail::deadline_to_milliseconds(pt::plus_infinity), all_ones);
#endif
}

}  // namespace
