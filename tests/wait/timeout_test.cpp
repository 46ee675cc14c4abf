// Time limits: the three forms of the exported record, and the one limit
// every form of every wait becomes, with the tick count and the system
// time pinned so that every value is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "support/leak_check.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/time/time_io.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace {

namespace g = tavrin::gregorian;
namespace pt = tavrin::posix_time;
using tavrin::detail::timeout;
using tavrin::detail::wait_limit;
using clock_kind = wait_limit::clock_kind;

constexpr std::uint64_t all_ones = 0xFFFFFFFFFFFFFFFFull;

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

// The microseconds since a relative limit was made: the fine reading's
// wraps (every 2^32 us, some 71 minutes) are counted from the tick count.
TEST(FineElapsed, CountsTheFineReadingsWrapsFromTheTicks) {
    constexpr std::uint64_t wrap = std::uint64_t(1) << 32;
    struct {
        char const* name;
        std::uint32_t start_tick, start_fine, now_tick, now_fine;
        std::uint64_t us;
    } const rows[] = {
        {"nothing passed", 100, 5000, 100, 5000, 0},
        {"fine moved, tick not", 100, 5000, 100, 25000, 20000},
        {"tick stepped a period, fine 1 us", 100, 5000, 116, 5001, 1},
        {"fine reading wrapped", 100, 0xFFFFFF00u, 101, 0x00000100u, 512},
        {"one whole wrap behind", 1000, 7, 1000 + std::uint32_t(wrap / 1000) + 3, 10, wrap + 3},
        {"two wraps, the tick count wrapped too", 0xFFFFFFF0u, 7,
         0xFFFFFFF0u + std::uint32_t(2 * wrap / 1000), 7, 2 * wrap},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        timeout t{pt::ptime(pt::plus_infinity)};
        t.is_relative = true;
        t.span_ms = 0;
        t.start_tick = r.start_tick;
        t.start_fine = r.start_fine;
        EXPECT_EQ(tavrin::detail::fine_elapsed_us(t, r.now_tick, r.now_fine), r.us);
    }
}

// Every form becomes one limit on one of two clocks: lengths a monotonic
// deadline, UTC deadlines the wall clock in nanoseconds since 1970.
TEST_F(pinned_time, EveryFormBecomesOneLimitOnItsClock) {
    REQUIRE_PINNED();
    // 2000-02-29 12:34:56.789012 UTC, in nanoseconds since 1970.
    std::int64_t const ns_now = 951827696789012000;
    struct {
        char const* name;
        wait_limit l;
        clock_kind clock;
        std::int64_t at;  // utc only
    } const rows[] = {
        {"no limit", wait_limit::none(), clock_kind::none, 0},
        {"time_span +inf", wait_limit::of(pt::time_span(pt::plus_infinity)), clock_kind::none, 0},
        {"time_span nat", wait_limit::of(pt::time_span(pt::not_a_time)), clock_kind::none, 0},
        {"time_span 5 ms", wait_limit::of(pt::milliseconds(5)), clock_kind::monotonic, 0},
        {"duration 5 ms", wait_limit::of(std::chrono::milliseconds(5)), clock_kind::monotonic, 0},
        {"count 5", wait_limit::after_ms(5), clock_kind::monotonic, 0},
        {"timeout of 5 ms", wait_limit::of(timeout(std::uint64_t(5))), clock_kind::monotonic, 0},
        {"timeout no limit", wait_limit::of(timeout()), clock_kind::none, 0},
        {"ptime now + 1.5 ms", wait_limit::of(now + pt::microseconds(1500)), clock_kind::utc,
         ns_now + 1500000},
        {"timeout of ptime", wait_limit::of(timeout(now + pt::seconds(1))), clock_kind::utc,
         ns_now + 1000000000},
        {"1970-01-01", wait_limit::of(pt::ptime::from_count(210866803200000000)), clock_kind::utc, 0},
        {"1700-01-01", wait_limit::of(pt::ptime(g::julian_day(1700, 1, 1), pt::time_span())), clock_kind::utc,
         -8520336000000000000},
        {"the last nanosecond count", wait_limit::of(pt::ptime(g::julian_day(2262, 4, 11), pt::hours(23))),
         clock_kind::utc, 9223369200000000000},
        {"after 2262-04-11: no limit", wait_limit::of(pt::ptime(g::julian_day(2262, 4, 12), pt::time_span())),
         clock_kind::none, 0},
        {"before 1677-09-21: passed", wait_limit::of(pt::ptime(g::julian_day(1500, 1, 1), pt::time_span())),
         clock_kind::utc, INT64_MIN},
        {"minus_infinity", wait_limit::of(pt::minus_infinity), clock_kind::utc, INT64_MIN},
        {"plus_infinity", wait_limit::of(pt::plus_infinity), clock_kind::none, 0},
        {"past the calendar", wait_limit::of(pt::ptime(g::julian_day(10000, 12, 31), pt::hours(24))),
         clock_kind::none, 0},
        {"system_clock epoch", wait_limit::of(std::chrono::system_clock::time_point()), clock_kind::utc, 0},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.l.kernel().clock, r.clock);
        if (r.clock == clock_kind::utc) {
            EXPECT_EQ(r.l.kernel().at, r.at);
        }
    }
}

// A length's deadline lies its length after the reading made at the edge
// (a relative timeout: after it was made), never before.
TEST(WaitLimit, LengthsEndTheirLengthAfterTheyWereMade) {
    std::int64_t const before = tavrin::platform::monotonic_ns();
    timeout const t(std::uint64_t(40));
    wait_limit const from_span = wait_limit::of(pt::milliseconds(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    wait_limit const from_timeout = wait_limit::of(t);
    EXPECT_GE(from_span.kernel().at, before + 40000000);
    EXPECT_GE(from_timeout.kernel().at, before + 40000000);
    // Made before the sleep: its deadline is not pushed out by the sleep.
    EXPECT_LT(from_timeout.kernel().at, tavrin::platform::monotonic_ns() + 40000000);
    // A length of zero or less has passed when made.
    std::int64_t const passed_at = wait_limit::of(pt::seconds(-1)).kernel().at;
    EXPECT_LE(passed_at, tavrin::platform::monotonic_ns());
}

// A relative timeout converted at once: the made moment lies between the
// two readings around its making, so its deadline lies between them plus
// its length. Whole-microsecond readings must not push it past the later
// one: a zero length would then lie in the future and sleep in the kernel
// instead of looking once.
TEST(WaitLimit, RelativeTimeoutEndsBetweenTheReadingsAroundItsMaking) {
    int const rounds = 2000;
    for (std::uint64_t const span_ms : {std::uint64_t(0), std::uint64_t(5)}) {
        SCOPED_TRACE(span_ms);
        int early = 0, late = 0;
        for (int i = 0; i < rounds; ++i) {
            std::int64_t const before = tavrin::platform::monotonic_ns();
            timeout const t(span_ms);
            std::int64_t const at = wait_limit::of(t).kernel().at;
            std::int64_t const after = tavrin::platform::monotonic_ns();
            std::int64_t const span_ns = std::int64_t(span_ms) * 1000000;
            early += at < before + span_ns;
            late += at > after + span_ns;
        }
        EXPECT_EQ(early, 0);
        EXPECT_EQ(late, 0);
    }
}

// A count of milliseconds is a limit up to 2^43 - 1 (some 278 years, still
// a monotonic deadline in nanoseconds) and no limit from 2^43 on, as a bare
// count and as a relative timeout alike.
TEST(WaitLimit, CountsFrom2To43MillisecondsOnAreNoLimit) {
    constexpr std::uint64_t last_limit = (std::uint64_t(1) << 43) - 1;
    std::int64_t const before = tavrin::platform::monotonic_ns();
    for (wait_limit const l : {wait_limit::after_ms(last_limit), wait_limit::of(timeout(last_limit))}) {
        EXPECT_EQ(l.kernel().clock, clock_kind::monotonic);
        EXPECT_GT(l.kernel().at, before + std::int64_t(last_limit - 1) * 1000000) << "wrapped or cut short";
    }
    EXPECT_TRUE(wait_limit::after_ms(last_limit + 1).is_none());
    EXPECT_TRUE(wait_limit::of(timeout(last_limit + 1)).is_none());
}

}  // namespace
