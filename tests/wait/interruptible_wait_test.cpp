// The interruptible wait and sleep: which handles and which timer a call
// waits on, what wins when several are signalled, failing kernel waits,
// limits that never pass, and that the call's timer never outlives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/context/detail/current_record.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/descriptor_wait.hpp"
#include "tavrin/wait/internal/testing.hpp"

namespace {

namespace platform = tavrin::platform;
namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::thread_interrupted;
using tavrin::detail::timeout;

constexpr std::uint32_t without_limit = 0xFFFFFFFFu;

// A manual-reset event owned by the test.
struct event {
    platform::handle h;
    explicit event(bool set = false) : h(platform::create_event(true, set)) {}
    ~event() { platform::close_handle(h); }
    event(event const&) = delete;
    event& operator=(event const&) = delete;
};

// Runs `body` on a library thread that has a request pending, interruption
// enabled, before `body` starts; returns once that thread has ended.
void run_interrupted(std::function<void()> body) {
    tavrin::thread t([&body] {
        {
            this_thread::disable_interruption hold_off;
            while (!this_thread::interruption_requested())
                this_thread::yield();
        }
        body();
    });
    t.interrupt();
    t.join();
}

// Runs `body` on a library thread with nothing pending.
void run_on_library_thread(std::function<void()> body) {
    tavrin::thread t(std::move(body));
    t.join();
}

#if defined(TAVRIN_TEST_SEAMS)
using tavrin::detail::testing::last_wait_trace;
using tavrin::detail::testing::wait_trace;

// 2000-02-29 12:34:56.789012 UTC as the system time, and as a ptime.
constexpr std::uint64_t pinned_system_time = 125963012967890120ull;
pt::ptime const pinned_now = pt::ptime::from_count(211818630896789012);

struct pinned_clocks {
    pinned_clocks() {
        platform::testing::pin_tick_count(5000);
        platform::testing::pin_system_time(pinned_system_time);
    }
    ~pinned_clocks() {
        platform::testing::unpin_tick_count();
        platform::testing::unpin_system_time();
    }
};
#endif

// What a call decides from its limit: a length is one kernel wait with
// its own timeout, never a timer; on win32 a UTC deadline more than 20 ms
// ahead waits on the thread's timer (posix sleeps until every UTC deadline
// on CLOCK_REALTIME itself, with no timer); a passed limit is one look
// with a zero wait; a limit that never passes has no timer either. Each
// row runs on a library thread of its own, whose timer is closed when it
// ends.
TEST(InterruptibleWait, KernelWaitFollowsTheLimitsClock) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    bool const posix = std::string(platform::testing::backend_name()) == "posix";
    struct row {
        char const* name;
        std::function<timeout()> limit;
        bool handle_set;
        bool result;
        bool timer;
        // The first kernel wait's limit. A length runs on the fine clock from
        // when the limit is made, which no pin holds: a slow machine (an
        // emulator, a loaded sanitizer build) may spend some of it before
        // the wait begins, so a length's lower bound leaves room for that.
        std::uint32_t first_ms_low, first_ms_high;
    } const rows[] = {
        {"relative 1 ms", [] { return timeout(std::uint64_t(1)); }, true, true, false, 0, 2},
        {"relative 21 ms", [] { return timeout(std::uint64_t(21)); }, false, false, false, 10, 22},
        {"relative 0 ms", [] { return timeout(std::uint64_t(0)); }, false, false, false, 0, 0},
        {"absolute 10 ms ahead", [] { return timeout(pinned_now + pt::milliseconds(10)); }, true, true, false,
         10, 10},
        {"absolute 1 us ahead", [] { return timeout(pinned_now + pt::microseconds(1)); }, true, true, false,
         1, 1},
        {"absolute 30 ms ahead", [] { return timeout(pinned_now + pt::milliseconds(30)); }, true, true,
         !posix, posix ? 30 : without_limit, posix ? 30 : without_limit},
        {"absolute now, handle set", [] { return timeout(pinned_now); }, true, true, false, 0, 0},
        {"absolute passed", [] { return timeout(pinned_now - pt::seconds(1)); }, false, false, false, 0, 0},
        {"minus_infinity", [] { return timeout(pt::ptime(pt::minus_infinity)); }, false, false, false, 0, 0},
        {"plus_infinity", [] { return timeout(pt::ptime(pt::plus_infinity)); }, true, true, false,
         without_limit, without_limit},
        {"not_a_time", [] { return timeout(pt::ptime(pt::not_a_time)); }, true, true, false, without_limit,
         without_limit},
        {"no limit", [] { return timeout(); }, true, true, false, without_limit, without_limit},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        tavrin_test::leak_check leaks;
        bool result = !r.result;
        wait_trace t{};
        {
            event e(r.handle_set);
            run_on_library_thread([&] {
                // The thread's timer first, as after any earlier UTC wait.
                this_thread::sleep(pt::utc_now() + pt::milliseconds(25));
                pinned_clocks pin;
                result = this_thread::interruptible_wait(e.h, r.limit());
                t = last_wait_trace();
            });
        }
        EXPECT_EQ(result, r.result);
        EXPECT_TRUE(t.waited_for_handle);
        EXPECT_EQ(t.timer_in_array, r.timer);
        EXPECT_GE(t.first_wait_ms, r.first_ms_low);
        EXPECT_LE(t.first_wait_ms, r.first_ms_high);
        EXPECT_GE(t.passes, 1u);
        leaks.expect_unchanged();  // the thread's timer is closed when it ends
    }
#endif
}

// On win32 a thread keeps one timer for all its UTC waits: made by the
// first, reused by the next. posix makes none: both waits sleep on the
// kernel's wall clock, and neither asks for a timer.
TEST(InterruptibleWait, AThreadMakesOneTimerForAllItsWaits) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    wait_trace first{}, second{};
    std::int64_t during = 0;
    run_on_library_thread([&] {
        event e;
        EXPECT_FALSE(this_thread::interruptible_wait(e.h, pt::utc_now() + pt::milliseconds(25)));
        first = last_wait_trace();
        std::int64_t const between = platform::testing::live_handles();
        EXPECT_FALSE(this_thread::interruptible_wait(e.h, pt::utc_now() + pt::milliseconds(25)));
        second = last_wait_trace();
        during = platform::testing::live_handles() - between;
    });
    bool const timers = std::string(platform::testing::backend_name()) != "posix";
    EXPECT_EQ(first.timer_made, timers);
    EXPECT_EQ(first.timer_in_array, timers);
    EXPECT_FALSE(second.timer_made);
    EXPECT_EQ(second.timer_in_array, timers);
    EXPECT_EQ(during, 0) << "the second wait made a kernel object";
    leaks.expect_unchanged();
#endif
}

TEST(InterruptibleWait, SignalledHandleWinsOverPendingRequest) {
    bool result = false, still_pending = false;
    run_interrupted([&] {
        event e(true);
        result = this_thread::interruptible_wait(e.h, timeout(std::uint64_t(1000)));
        still_pending = this_thread::interruption_requested();
    });
    EXPECT_TRUE(result);
    EXPECT_TRUE(still_pending) << "a request was consumed by a call that returned normally";
}

// The request ends the wait, is consumed before the throw, and the timer of
// the call is closed while the exception leaves it.
TEST(InterruptibleWait, PendingRequestRaisesConsumedAndClosesTimer) {
    struct row {
        char const* name;
        std::uint64_t ms;  // no_limit: the no-limit timeout
    } const rows[] = {{"with a timer", 1000}, {"in slices", 10}, {"no limit", tavrin::detail::no_limit}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        bool raised = false, pending_after = true;
        std::int64_t handle_delta = -1;
        run_interrupted([&] {
            event e;
#if defined(TAVRIN_TEST_SEAMS)
            std::int64_t before = platform::testing::live_handles();
#endif
            try {
                this_thread::interruptible_wait(e.h,
                                                r.ms == tavrin::detail::no_limit ? timeout() : timeout(r.ms));
            } catch (thread_interrupted const&) {
                raised = true;
            }
#if defined(TAVRIN_TEST_SEAMS)
            handle_delta = platform::testing::live_handles() - before;
#else
            handle_delta = 0;
#endif
            pending_after = this_thread::interruption_requested();
        });
        EXPECT_TRUE(raised);
        EXPECT_FALSE(pending_after);
        EXPECT_EQ(handle_delta, 0) << "the timer outlived the call";
    }
}

// A request that races the caller's handle is either delivered by the wait
// or left pending for the next point: never lost, never delivered twice.
TEST(InterruptibleWait, RequestRacingTheHandleIsNeverLost) {
    constexpr int rounds = tavrin_test::scaled(300, 30);
    platform::handle const ready = platform::create_event(false, false);
    std::atomic<int> armed{-1}, signalled{-1}, finished{-1};
    int delivered_by_wait = 0, left_pending = 0, lost = 0, twice = 0;
    tavrin::thread waiter([&] {
        for (int round = 0; round < rounds; ++round) {
            while (armed != round)
                this_thread::yield();
            bool thrown = false;
            try {
                this_thread::interruptible_wait(ready, timeout());
            } catch (thread_interrupted const&) {
                thrown = true;
            }
            while (signalled != round)
                this_thread::yield();
            bool pending = this_thread::interruption_requested();
            if (thrown) {
                ++delivered_by_wait;
                if (pending) ++twice;
                // The handle was set too; take it so the next round starts clear.
                platform::wait_one(ready, platform::infinite);
            } else {
                bool delivered_at_point = false;
                try {
                    this_thread::interruption_point();
                } catch (thread_interrupted const&) {
                    delivered_at_point = true;
                }
                if (pending && delivered_at_point)
                    ++left_pending;
                else
                    ++lost;
            }
            finished = round;
        }
    });
    for (int round = 0; round < rounds; ++round) {
        armed = round;
        if (round % 2 == 0) {
            waiter.interrupt();
            platform::set_event(ready);
        } else {
            platform::set_event(ready);
            waiter.interrupt();
        }
        signalled = round;
        while (finished != round)
            this_thread::yield();
    }
    waiter.join();
    platform::close_handle(ready);
    EXPECT_EQ(delivered_by_wait + left_pending, rounds);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(twice, 0);
}

// The record's interruption event set with no request pending: a set by
// other means, or the set of a request that a poll delivered before any
// wait woke on it. No request: the own thread's poll does not see it, and
// a wait of any kind woken by it neither raises nor ends early, but waits
// on to its limit, taking the stale set with it.
TEST(InterruptibleWait, ASetOfTheEventWithNoRequestIsNone) {
    enum class made { set_directly, delivered_by_a_poll };
    enum class wait { on_a_handle, sleep, condition_variable, descriptors };
    for (made const how : {made::set_directly, made::delivered_by_a_poll}) {
        for (wait const kind :
             {wait::on_a_handle, wait::sleep, wait::condition_variable, wait::descriptors}) {
            SCOPED_TRACE(std::string(how == made::set_directly ? "set directly" : "delivered by a poll") +
                         ", " +
                         (kind == wait::on_a_handle          ? "handle"
                          : kind == wait::sleep              ? "sleep"
                          : kind == wait::condition_variable ? "cv"
                                                             : "descriptors"));
            bool requested = true, point_threw = false, wait_threw = false, result = true, set_after = true;
            std::chrono::steady_clock::duration waited{};
            auto const body = [&] {
                tavrin::detail::thread_data_base* const record = tavrin::detail::current_record_or_null();
                if (record == nullptr) return;  // a library thread has one: the expectations below fail
                if (how == made::set_directly) platform::set_event(record->interrupt_event);
                try {
                    this_thread::interruption_point();
                } catch (thread_interrupted const&) {
                    point_threw = true;
                }
                requested = this_thread::interruption_requested();
                auto const start = std::chrono::steady_clock::now();
                try {
                    if (kind == wait::on_a_handle) {
                        event e;
                        result = this_thread::interruptible_wait(e.h, timeout(std::uint64_t(20)));
                    } else if (kind == wait::sleep) {
                        this_thread::sleep_for(std::chrono::milliseconds(20));
                        result = false;
                    } else if (kind == wait::descriptors) {
                        result = this_thread::wait_ready({}, std::chrono::milliseconds(20)) != 0;
                    } else {
                        tavrin::mutex m;
                        tavrin::condition_variable cv;
                        std::unique_lock<tavrin::mutex> lock(m);
                        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(20))
                            (void)cv.wait_for(lock, std::chrono::milliseconds(20));
                        result = false;
                    }
                } catch (thread_interrupted const&) {
                    wait_threw = true;
                }
                waited = std::chrono::steady_clock::now() - start;
                set_after = platform::wait_one(record->interrupt_event, 0) == 0;
            };
            if (how == made::set_directly)
                run_on_library_thread(body);
            else
                run_interrupted(body);
            EXPECT_FALSE(requested);
            EXPECT_EQ(point_threw, how == made::delivered_by_a_poll);
            EXPECT_FALSE(wait_threw);
            EXPECT_FALSE(result);
            EXPECT_GE(waited, std::chrono::milliseconds(20));
            // A descriptor wait with a waker (posix) watches the waker, not
            // the event: the stale set stays for the thread's next wait.
            EXPECT_EQ(set_after, kind == wait::descriptors && platform::descriptor_waits_need_waker);
        }
    }
}

TEST(InterruptibleWait, PendingRequestIsIgnoredWhileDisabled) {
    bool result = true, waited_for_interruption = true, still_pending = false;
    run_interrupted([&] {
        this_thread::disable_interruption d;
        event e;
        result = this_thread::interruptible_wait(e.h, timeout(std::uint64_t(5)));
#if defined(TAVRIN_TEST_SEAMS)
        waited_for_interruption = tavrin::detail::testing::last_wait_trace().waited_for_interruption;
#else
        waited_for_interruption = false;
#endif
        still_pending = this_thread::interruption_requested();
    });
    EXPECT_FALSE(result);
    EXPECT_FALSE(waited_for_interruption);
    EXPECT_TRUE(still_pending);
}

TEST(InterruptibleWait, ThreadWithoutRecordSleepsItsSliceAndReturnsFalse) {
    bool result = true;
#if defined(TAVRIN_TEST_SEAMS)
    tavrin::detail::testing::wait_trace trace{};
#endif
    std::thread foreign([&] {
        result = this_thread::interruptible_wait(platform::invalid_handle(), timeout(std::uint64_t(0)));
#if defined(TAVRIN_TEST_SEAMS)
        trace = tavrin::detail::testing::last_wait_trace();
#endif
    });
    foreign.join();
    EXPECT_FALSE(result);
#if defined(TAVRIN_TEST_SEAMS)
    EXPECT_FALSE(trace.waited_for_handle);
    EXPECT_FALSE(trace.waited_for_interruption);
    EXPECT_EQ(trace.passes, 1u);
    EXPECT_EQ(trace.first_wait_ms, 0u);
#endif
}

// A kernel wait that fails at once is an error, not "nothing signalled":
// with no limit the call would spin for ever, with a limit it would report
// a timeout that did not happen.
TEST(InterruptibleWait, FailingKernelWaitRaisesResourceErrorAndClosesTimer) {
    platform::handle closed = platform::create_event(true, false);
    platform::close_handle(closed);
    platform::handle const bogus = reinterpret_cast<platform::handle>(std::uintptr_t{0x00ABCDE4});
    struct row {
        char const* name;
        platform::handle h;
        std::uint64_t ms;
    } const rows[] = {
        {"null, no limit", nullptr, tavrin::detail::no_limit},
        {"null, timer", nullptr, 1000},
        {"null, slices", nullptr, 5},
        {"bogus, no limit", bogus, tavrin::detail::no_limit},
        {"bogus, timer", bogus, 1000},
        {"closed, no limit", closed, tavrin::detail::no_limit},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
#if defined(TAVRIN_TEST_SEAMS)
        tavrin_test::leak_check leaks;
#endif
        timeout const limit = r.ms == tavrin::detail::no_limit ? timeout() : timeout(r.ms);
        EXPECT_THROW(this_thread::interruptible_wait(r.h, limit), tavrin::thread_resource_error);
#if defined(TAVRIN_TEST_SEAMS)
        leaks.expect_unchanged();
#endif
    }
}

// A timer that cannot be made or set is no error: the call waits its UTC
// deadline as a length, looked at again on the UTC clock, and the thread
// leaves nothing behind. posix never asks for one: the refusal is not met.
TEST(InterruptibleWait, RefusedTimerFallsBackOnALength) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    struct row {
        char const* name;
        platform::testing::service refused;
        bool made;
    } const rows[] = {{"not made", platform::testing::service::create_timer, false},
                      {"not set", platform::testing::service::set_timer, true}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        tavrin_test::leak_check leaks;
        bool result = true, early = true;
        wait_trace t{};
        run_on_library_thread([&] {
            event e;
            pt::ptime const deadline = pt::utc_now() + pt::milliseconds(30);
            platform::testing::fail_next(r.refused);
            result = this_thread::interruptible_wait(e.h, deadline);
            early = pt::utc_now() < deadline;
            t = last_wait_trace();
        });
        bool const timers = std::string(platform::testing::backend_name()) != "posix";
        EXPECT_FALSE(result);
        EXPECT_FALSE(early);
        EXPECT_EQ(t.timer_made, timers && r.made);
        EXPECT_FALSE(t.timer_in_array);
        EXPECT_EQ(platform::testing::refusals_delivered(r.refused), timers ? 1u : 0u);
        platform::testing::clear_failures();
        leaks.expect_unchanged();
    }
#endif
}

TEST(Sleep, PassedDeadlineReturnsUnlessEnabledRequestPending) {
    bool quiet_returned = false, raised = false, disabled_returned = false;
    run_on_library_thread([&] {
        tavrin::thread::sleep(pt::utc_now() - pt::seconds(1));
        quiet_returned = true;
    });
    run_interrupted([&] {
        {
            this_thread::disable_interruption d;
            this_thread::sleep(pt::ptime(pt::minus_infinity));
            disabled_returned = true;
        }
        try {
            this_thread::sleep(pt::utc_now() - pt::seconds(1));
        } catch (thread_interrupted const&) {
            raised = true;
        }
    });
    EXPECT_TRUE(quiet_returned);
    EXPECT_TRUE(disabled_returned);
    EXPECT_TRUE(raised);
}

// A deadline that never passes has no calendar date: the sleep must wait
// without a timer until an interruption ends it, not fail on the date.
TEST(Sleep, DeadlineThatNeverPassesSleepsUntilInterrupted) {
    struct row {
        char const* name;
        pt::ptime deadline;
    } const rows[] = {{"plus_infinity", pt::ptime(pt::plus_infinity)},
                      {"not_a_time", pt::ptime(pt::not_a_time)}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        std::string outcome = "returned";
        std::atomic<bool> started{false};
        tavrin::thread t([&] {
            started = true;
            try {
                tavrin::thread::sleep(r.deadline);
            } catch (thread_interrupted const&) {
                outcome = "interrupted";
            } catch (std::exception const& e) {
                outcome = e.what();
            }
        });
        while (!started)
            this_thread::yield();
        t.interrupt();
        t.join();
        EXPECT_EQ(outcome, "interrupted");
    }
}

// The sleep never ends before its deadline, on the timer path and on the
// slice path; the relative forms count from the call.
TEST(Sleep, NeverEndsBeforeItsDeadline) {
    for (int ms : {3, 30}) {
        SCOPED_TRACE(ms);
        pt::ptime const deadline = pt::utc_now() + pt::milliseconds(ms);
        tavrin::thread::sleep(deadline);
        EXPECT_GE(pt::utc_now(), deadline);
        pt::ptime const earliest = pt::utc_now() + pt::milliseconds(ms);
        this_thread::sleep(pt::milliseconds(ms));
        EXPECT_GE(pt::utc_now(), earliest);
    }
}

// One time vocabulary: every wait takes a length or a deadline in each of
// the four forms. A bare integer reaches interruptible_wait only as a
// count of milliseconds (a negative one raises, see below); a
// floating-point number has no unit (2.5 of what?) and takes no form.
template <class L>
concept waits_with = requires(void* h, L l, tavrin::thread& t) {
    this_thread::interruptible_wait(h, l);
    this_thread::sleep(l);
    this_thread::sleep_for(l);
    this_thread::sleep_until(l);
    tavrin::thread::sleep(l);
    t.timed_join(l);
};
template <class L>
concept waits_on_handle_with = requires(void* h, L l) {
    this_thread::interruptible_wait(h, l);
};
static_assert(waits_with<pt::time_span> && waits_with<pt::ptime> && waits_with<std::chrono::milliseconds> &&
              waits_with<std::chrono::duration<double>> &&
              waits_with<std::chrono::system_clock::time_point> &&
              waits_with<std::chrono::steady_clock::time_point>);
static_assert(waits_on_handle_with<timeout> && waits_on_handle_with<pt::special_kind>);
static_assert(waits_on_handle_with<int> && waits_on_handle_with<unsigned long long>);
static_assert(!waits_on_handle_with<double> && !waits_on_handle_with<float> && !waits_on_handle_with<bool>);
static_assert(!waits_with<int> && !waits_with<double>);

TEST(InterruptibleWait, ANegativeCountOfMillisecondsRaisesAndWaitsNot) {
    for (long long const ms : {-1LL, -1000LL, std::numeric_limits<long long>::min()}) {
        SCOPED_TRACE(ms);
        try {
            (void)this_thread::interruptible_wait(platform::invalid_handle(), ms);
            ADD_FAILURE() << "no error";
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "a negative count of milliseconds is no time limit");
        }
    }
    // A count of zero is one look, as detail::timeout(0) is.
    EXPECT_FALSE(this_thread::interruptible_wait(platform::invalid_handle(), 0));
}

// Every form with a limit already passed is one look: a signalled handle
// still wins, otherwise the limit has passed.
TEST(InterruptibleWait, EveryLimitFormThatHasPassedIsOneLook) {
    auto const past_sys = std::chrono::system_clock::now() - std::chrono::seconds(1);
    auto const past_steady = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    struct row {
        char const* name;
        std::function<bool(platform::handle)> wait;
    } const rows[] = {
        {"time_span 0",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::time_span()); }},
        {"negative time_span",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::seconds(-5)); }},
        {"minus_infinity",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::minus_infinity); }},
        {"passed ptime",
         [](platform::handle h) {
             return this_thread::interruptible_wait(h, pt::utc_now() - pt::seconds(1));
         }},
        {"0 ms",
         [](platform::handle h) { return this_thread::interruptible_wait(h, std::chrono::milliseconds(0)); }},
        {"-1.5 s as double",
         [](platform::handle h) {
             return this_thread::interruptible_wait(h, std::chrono::duration<double>(-1.5));
         }},
        {"passed system_clock",
         [&](platform::handle h) { return this_thread::interruptible_wait(h, past_sys); }},
        {"passed steady_clock",
         [&](platform::handle h) { return this_thread::interruptible_wait(h, past_steady); }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        event set(true), unset;
        auto const begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(r.wait(set.h));
        EXPECT_FALSE(r.wait(unset.h));
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    }
}

TEST(Sleep, ChronoFormsNeverEndBeforeTheirDeadline) {
    auto const steady_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    this_thread::sleep_until(steady_deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), steady_deadline);
    auto const system_deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(5);
    this_thread::sleep_until(system_deadline);
    EXPECT_GE(std::chrono::system_clock::now(), system_deadline);
    auto const earliest = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
    this_thread::sleep_for(std::chrono::milliseconds(3));
    EXPECT_GE(std::chrono::steady_clock::now(), earliest);
    EXPECT_NO_THROW(this_thread::sleep_until(std::chrono::system_clock::now() - std::chrono::hours(1)));
    EXPECT_NO_THROW(this_thread::sleep_for(std::chrono::seconds(-1)));
}

}  // namespace
