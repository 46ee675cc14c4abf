// Which clock each wait follows: every timed wait of the library, under a
// step of the wall clock (forward, back, small), lasts what its own clock
// says; and no short wait reports a timeout before its limit.
//
// The wall clock is stepped through the library's seam (step_system_time),
// never the machine's: the seam moves the library's UTC reading and re-arms
// the kernel's absolute timers with it, as a real step moves both. Lengths
// and time points of clocks other than the wall clock are measured on the
// monotonic clock, which no step touches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

#if !defined(_WIN32)
#  include <unistd.h>
#endif

namespace {

namespace platform = tavrin::platform;
namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A manual-reset event owned by the test.
struct event {
    platform::handle h = platform::create_event(true, false);
    event() = default;
    ~event() { platform::close_handle(h); }
    event(event const&) = delete;
    event& operator=(event const&) = delete;
};

#if defined(TAVRIN_TEST_SEAMS)

// A descriptor that never becomes ready: on win32 the event nobody sets,
// on posix the read end of a pipe nobody writes, kept open for the run.
#  if defined(_WIN32)
this_thread::descriptor never_ready(platform::handle never) { return never; }
#  else
this_thread::descriptor never_ready(platform::handle) {
    static int const reader = [] {
        int fds[2] = {-1, -1};
        EXPECT_EQ(pipe(fds), 0);
        return fds[0];
    }();
    return reader;
}
#  endif

double seconds_between(steady::time_point a, steady::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The library's wall clock as a system_clock time point.
std::chrono::system_clock::time_point library_system_now() { return pt::to_time_point(pt::utc_now()); }

// Gives the wall clock back on every way out of a test.
struct clock_restored {
    ~clock_restored() { platform::testing::unpin_system_time(); }
};

enum class follows { monotonic, wall };

// A timed mutex that `running` (below) holds until the test ends.
tavrin::timed_mutex& held_lock() {
    static tavrin::timed_mutex m;
    return m;
}

// One wait of length `length` from its start; true when it reported (or, for
// a sleep, reached) its limit. `never` is an event nobody sets; `running`
// a thread that runs, holding held_lock(), until the test ends.
struct wait_row {
    char const* name;
    follows clock;
    std::function<bool(pt::time_span length, platform::handle never, tavrin::thread& running)> run;
};

std::vector<wait_row> const& every_timed_wait() {
    using tavrin::detail::timeout;
    static std::vector<wait_row> const rows = {
        {"sleep_for(duration)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             this_thread::sleep_for(pt::to_duration(l));
             return true;
         }},
        {"sleep(time_span)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             this_thread::sleep(l);
             return true;
         }},
        {"thread::sleep(time_span)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             tavrin::thread::sleep(l);
             return true;
         }},
        {"sleep(ptime)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             this_thread::sleep(pt::utc_now() + l);
             return true;
         }},
        {"sleep_until(system_clock)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             this_thread::sleep_until(library_system_now() + pt::to_duration(l));
             return true;
         }},
        {"sleep_until(steady_clock)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             this_thread::sleep_until(steady::now() + pt::to_duration(l));
             return true;
         }},
        {"timed_join(time_span)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread& t) { return !t.timed_join(l); }},
        {"timed_join(ptime)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread& t) {
             return !t.timed_join(pt::utc_now() + l);
         }},
        {"timed_join(duration)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread& t) {
             return !t.timed_join(pt::to_duration(l));
         }},
        {"timed_join(system_clock)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread& t) {
             return !t.timed_join(library_system_now() + pt::to_duration(l));
         }},
        {"timed_join(steady_clock)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread& t) {
             return !t.timed_join(steady::now() + pt::to_duration(l));
         }},
        {"interruptible_wait(length)", follows::monotonic,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::interruptible_wait(never, l);
         }},
        {"interruptible_wait(ptime)", follows::wall,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::interruptible_wait(never, pt::utc_now() + l);
         }},
        {"interruptible_wait(timeout of ms)", follows::monotonic,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::interruptible_wait(never, timeout(std::uint64_t(l.count() / 1000)));
         }},
        {"interruptible_wait(timeout of ptime)", follows::wall,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::interruptible_wait(never, timeout(pt::utc_now() + l));
         }},
        {"wait_readable(time_span)", follows::monotonic,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::wait_readable(never_ready(never), l);
         }},
        {"wait_readable(ptime)", follows::wall,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::wait_readable(never_ready(never), pt::utc_now() + l);
         }},
        {"wait_ready(system_clock)", follows::wall,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             this_thread::ready_entry entry{never_ready(never), this_thread::readable, 0};
             return this_thread::wait_ready({&entry, 1}, library_system_now() + pt::to_duration(l)) == 0;
         }},
        {"wait_readable(steady_clock)", follows::monotonic,
         [](pt::time_span l, platform::handle never, tavrin::thread&) {
             return !this_thread::wait_readable(never_ready(never), steady::now() + pt::to_duration(l));
         }},
        {"timed_mutex::try_lock_for(duration)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             return !held_lock().try_lock_for(pt::to_duration(l));
         }},
        {"timed_mutex::try_lock_until(ptime)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             return !held_lock().try_lock_until(pt::utc_now() + l);
         }},
        {"timed_mutex::try_lock_until(system_clock)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             return !held_lock().try_lock_until(library_system_now() + pt::to_duration(l));
         }},
        {"timed_mutex::try_lock_until(steady_clock)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             return !held_lock().try_lock_until(steady::now() + pt::to_duration(l));
         }},
        {"condition_variable::wait_for(duration)", follows::monotonic,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             tavrin::mutex m;
             tavrin::condition_variable cv;
             std::unique_lock<tavrin::mutex> lock(m);
             return cv.wait_for(lock, pt::to_duration(l)) == std::cv_status::timeout;
         }},
        {"condition_variable::wait_until(ptime)", follows::wall,
         [](pt::time_span l, platform::handle, tavrin::thread&) {
             tavrin::mutex m;
             tavrin::condition_variable cv;
             std::unique_lock<tavrin::mutex> lock(m);
             return cv.wait_until(lock, pt::utc_now() + l) == std::cv_status::timeout;
         }},
    };
    return rows;
}

// Every wait of 2 s at once, each on its own thread; 200 ms in, the wall
// clock is stepped. Monotonic waits last their 2 s; wall-clock waits end
// when the stepped clock reaches their deadline: at once after +10 s, after
// about 1 s in all after +1 s, and after -10 s not before the clock is
// stepped forward again (tested 2.6 s in, so the test stays short).
TEST(ClockStep, EachWaitLastsWhatItsClockSays) {
    constexpr pt::time_span length = pt::seconds(2);
    constexpr std::int64_t second = 10000000;  // in the seam's 100-ns units
    struct step {
        char const* name;
        std::int64_t delta;
    } const steps[] = {{"-10 s", -10 * second}, {"+10 s", 10 * second}, {"+1 s", 1 * second}};
    std::vector<wait_row> const& rows = every_timed_wait();
    std::printf("wait path: %s\n", platform::testing::wait_path());

    for (step const& st : steps) {
        SCOPED_TRACE(st.name);
        clock_restored restore;
        tavrin_test::leak_check leaks;
        {
            event never, release, holding;
            tavrin::thread running([&] {
                std::lock_guard<tavrin::timed_mutex> hold(held_lock());
                platform::set_event(holding.h);
                platform::wait_one(release.h, platform::infinite);
            });
            platform::wait_one(holding.h, platform::infinite);
            struct result {
                steady::time_point start, end;
                bool timed_out = false;
                std::atomic<bool> done{false};
            };
            std::vector<std::unique_ptr<result>> results;
            std::vector<tavrin::thread> waiters;
            steady::time_point const t0 = steady::now();
            for (wait_row const& r : rows) {
                results.push_back(std::make_unique<result>());
                result* out = results.back().get();
                waiters.emplace_back([&r, out, &never, &running, length] {
                    out->start = steady::now();
                    out->timed_out = r.run(length, never.h, running);
                    out->end = steady::now();
                    out->done = true;
                });
            }
            std::this_thread::sleep_until(t0 + 200ms);
            // The earliest moment a wall-clock wait may end, read before the
            // step: a wait can end while the step is still being made, so a
            // time read after it could lie after the wait's end.
            steady::time_point released = steady::now();
            platform::testing::step_system_time(st.delta);
            if (st.delta < 0) {
                std::this_thread::sleep_until(t0 + 2600ms);
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (rows[i].clock == follows::wall) {
                        EXPECT_FALSE(results[i]->done) << rows[i].name << " ended before the stepped clock "
                                                       << "reached its deadline";
                    }
                }
                released = steady::now();
                platform::testing::step_system_time(-st.delta);
            }
            for (tavrin::thread& w : waiters)
                w.join();
            platform::set_event(release.h);
            running.join();

            for (std::size_t i = 0; i < rows.size(); ++i) {
                SCOPED_TRACE(rows[i].name);
                result const& r = *results[i];
                double const lasted = seconds_between(r.start, r.end);
                EXPECT_TRUE(r.timed_out);
                if (rows[i].clock == follows::monotonic) {
                    EXPECT_GE(lasted, 2.0);
                    EXPECT_LT(lasted, 3.5);
                } else if (st.delta == second) {
                    // The stepped clock reaches the deadline 1 s after the start.
                    EXPECT_GE(lasted, 0.99);
                    EXPECT_LT(lasted, 2.0);
                } else {
                    EXPECT_GE(seconds_between(released, r.end), 0.0);
                    EXPECT_LT(seconds_between(released, r.end), 1.0);
                }
            }
        }
        leaks.expect_unchanged();
    }
}

// A pinned clock is a clock that stands still: a wait until a deadline
// after it does not time out (nor spin) while it stays pinned, and ends
// when the clock is pinned at the deadline.
TEST(ClockStep, PinnedClockAndWaitsAgree) {
    clock_restored restore;
    constexpr std::uint64_t pinned = 125963012967890120ull;  // 2000-02-29 12:34:56.789012
    platform::testing::pin_system_time(pinned);
    pt::ptime const deadline = pt::utc_now() + pt::milliseconds(50);
    std::atomic<bool> done{false};
    pt::ptime seen_at_end;
    tavrin::thread sleeper([&] {
        this_thread::sleep(deadline);
        seen_at_end = pt::utc_now();
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "the sleep ended while the clock stood before its deadline";
    platform::testing::pin_system_time(pinned + 50 * 10000);
    steady::time_point const moved = steady::now();
    sleeper.join();
    EXPECT_LT(seconds_between(moved, steady::now()), 1.0);
    EXPECT_GE(seen_at_end, deadline);
}

// While the wall clock stands outside what utc_now converts (before 1970,
// after 3000-12-31), every wait with a UTC deadline that can pass raises
// utc_now's error instead of comparing nanoseconds no calendar gives (each
// deadline below lies before the pinned clock: a wait that did not raise
// would report a timeout at once). A length does not read that clock.
TEST(ClockOutOfRange, EveryUtcDeadlineRaisesTheClocksError) {
    constexpr std::uint64_t second = 10000000;                         // in the seam's 100-ns units
    constexpr std::uint64_t unix_epoch = 116444736000000000ull;        // 1970-01-01, since 1601
    constexpr std::uint64_t year = 31556952 * second;                  // a mean Gregorian year
    constexpr std::int64_t count_1970 = 210866803200000000;            // ptime count of 1970-01-01
    constexpr std::int64_t count_2000 = count_1970 + 946684800000000;  // of 2000-01-01
    struct clock_at {
        char const* name;
        std::uint64_t system_time;
        std::int64_t deadline;  // a ptime count before it (one after 2262 would be no limit)
    } const clocks[] = {
        {"1969", unix_epoch - year / 2, count_1970 - std::int64_t(year / 10)},
        {"3100", unix_epoch + 1130 * year, count_2000},
    };

    event never, release, holding;
    tavrin::thread running([&] {
        std::lock_guard<tavrin::timed_mutex> hold(held_lock());
        platform::set_event(holding.h);
        platform::wait_one(release.h, platform::infinite);
    });
    platform::wait_one(holding.h, platform::infinite);
    tavrin::mutex m;
    tavrin::condition_variable cv;

    using system_point = std::chrono::system_clock::time_point;
    struct row {
        char const* name;
        std::function<void(pt::ptime deadline)> wait;
    } const rows[] = {
        {"sleep(ptime)", [](pt::ptime d) { this_thread::sleep(d); }},
        {"sleep_until(system_clock)", [](pt::ptime d) { this_thread::sleep_until(pt::to_time_point(d)); }},
        {"interruptible_wait(ptime)",
         [&](pt::ptime d) { (void)this_thread::interruptible_wait(never.h, d); }},
        {"interruptible_wait(timeout of ptime)",
         [&](pt::ptime d) { (void)this_thread::interruptible_wait(never.h, tavrin::detail::timeout(d)); }},
        {"timed_join(ptime)", [&](pt::ptime d) { (void)running.timed_join(d); }},
        {"timed_join(system_clock)", [&](pt::ptime d) { (void)running.timed_join(pt::to_time_point(d)); }},
        {"condition_variable::wait_until(ptime)",
         [&](pt::ptime d) {
             std::unique_lock<tavrin::mutex> lock(m);
             (void)cv.wait_until(lock, d);
             EXPECT_TRUE(lock.owns_lock());
         }},
        {"condition_variable::wait_until(system_clock, predicate)",
         [&](pt::ptime d) {
             std::unique_lock<tavrin::mutex> lock(m);
             system_point const until = pt::to_time_point(d);
             (void)cv.wait_until(lock, until, [] { return false; });
         }},
        {"timed_mutex::try_lock_until(ptime)", [](pt::ptime d) { (void)held_lock().try_lock_until(d); }},
        {"timed_mutex::try_lock_until(system_clock)",
         [](pt::ptime d) { (void)held_lock().try_lock_until(pt::to_time_point(d)); }},
    };
    for (clock_at const& c : clocks) {
        SCOPED_TRACE(c.name);
        clock_restored restore;
        platform::testing::pin_system_time(c.system_time);
        pt::ptime const deadline = pt::ptime::from_count(c.deadline);
        for (row const& r : rows) {
            SCOPED_TRACE(r.name);
            std::string outcome = "returned";
            try {
                r.wait(deadline);
            } catch (std::runtime_error const& e) {
                outcome = e.what();
            }
            EXPECT_EQ(outcome, "could not convert calendar time to UTC time");
        }
        EXPECT_FALSE(this_thread::interruptible_wait(never.h, 1ms));
        EXPECT_FALSE(held_lock().try_lock_for(1ms));
    }
    platform::set_event(release.h);
    running.join();
}

#endif  // TAVRIN_TEST_SEAMS

// Many short waits, each checked against its own clock read at the end: a
// length against the monotonic clock (steady_clock here), a UTC deadline
// against the library's UTC clock. None may report a timeout early.
TEST(NeverEarly, ShortWaitsNeverEndBeforeTheirLimit) {
    constexpr int rounds = tavrin_test::scaled(100, 25);
    using tavrin::detail::timeout;
    event never;
    event release;
    tavrin::thread running([&] { platform::wait_one(release.h, platform::infinite); });
    std::int64_t const micros[] = {50, 300, 1000, 2500};
    struct kind {
        char const* name;
        std::function<bool(pt::time_span)> early;  // waits, then: did it end early?
    } const kinds[] = {
        {"sleep_for",
         [](pt::time_span l) {
             auto const begin = steady::now();
             this_thread::sleep_for(pt::to_duration(l));
             return steady::now() - begin < pt::to_duration(l);
         }},
        {"interruptible_wait(length)",
         [&](pt::time_span l) {
             auto const begin = steady::now();
             bool const got = this_thread::interruptible_wait(never.h, l);
             return got || steady::now() - begin < pt::to_duration(l);
         }},
        {"interruptible_wait(timeout of ms)",
         [&](pt::time_span l) {
             std::uint64_t const ms = std::uint64_t(l.count() + 999) / 1000;
             auto const begin = steady::now();
             bool const got = this_thread::interruptible_wait(never.h, timeout(ms));
             return got || steady::now() - begin < std::chrono::milliseconds(ms);
         }},
        {"timed_join(duration)",
         [&](pt::time_span l) {
             auto const begin = steady::now();
             bool const got = running.timed_join(pt::to_duration(l));
             return got || steady::now() - begin < pt::to_duration(l);
         }},
        {"sleep(ptime)",
         [](pt::time_span l) {
             pt::ptime const deadline = pt::utc_now() + l;
             this_thread::sleep(deadline);
             return pt::utc_now() < deadline;
         }},
        {"timed_join(ptime)",
         [&](pt::time_span l) {
             pt::ptime const deadline = pt::utc_now() + l;
             bool const got = running.timed_join(deadline);
             return got || pt::utc_now() < deadline;
         }},
        {"interruptible_wait(ptime)",
         [&](pt::time_span l) {
             pt::ptime const deadline = pt::utc_now() + l;
             bool const got = this_thread::interruptible_wait(never.h, deadline);
             return got || pt::utc_now() < deadline;
         }},
    };
    for (kind const& k : kinds) {
        SCOPED_TRACE(k.name);
        int early = 0;
        for (int round = 0; round < rounds; ++round)
            for (std::int64_t us : micros)
                early += k.early(pt::microseconds(us)) ? 1 : 0;
        EXPECT_EQ(early, 0) << "of " << rounds * 4;
    }
    platform::set_event(release.h);
    running.join();
}

}  // namespace
