// Joining, identity and remote interruption through thread objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/internal/testing.hpp"

namespace {

namespace platform = tavrin::platform;
namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::thread;
using tavrin::thread_interrupted;

constexpr int rounds = tavrin_test::scaled(20, 5);

// A manual-reset event owned by the test: a thread blocks on it until set.
struct gate {
    platform::handle h = platform::create_event(true, false);
    ~gate() { platform::close_handle(h); }
    void open() const { platform::set_event(h); }
    // Blocks the calling thread until open (not interruptible from outside
    // the library's wait: a plain kernel wait).
    void pass() const { platform::wait_one(h, platform::infinite); }
};

void wait_until(std::atomic<bool> const& flag) {
    while (!flag)
        this_thread::yield();
}

TEST(Join, EmptyObjectIsNoError) {
    thread t;
    EXPECT_NO_THROW(t.join());
    EXPECT_TRUE(t.timed_join(pt::utc_now() - pt::seconds(1)));
    EXPECT_TRUE(t.timed_join(pt::ptime(pt::plus_infinity)));
    EXPECT_NO_THROW(t.interrupt());
    EXPECT_FALSE(t.interruption_requested());
    EXPECT_EQ(t.get_id(), thread::id());
}

TEST(Join, EndedThreadIsJoinedAtOnceAndLetGo) {
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    {
        std::atomic<int> ran{0};
        thread t([&] { ++ran; });
        platform::wait_one(t.native_handle(), platform::infinite);
        t.join();
        EXPECT_EQ(ran, 1);
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(t.get_id(), thread::id());
        EXPECT_NO_THROW(t.join());
    }
#if defined(TAVRIN_TEST_SEAMS)
    leaks.expect_unchanged();  // record, events and thread handle all gone
#endif
}

TEST(Join, JoinReturnsAfterTheBodyHasFinished) {
    for (int i = 0; i < rounds; ++i) {
        int written = 0;  // plain: join orders the thread's writes before it returns
        thread t([&] {
            this_thread::sleep(pt::milliseconds(1));
            written = 42;
        });
        t.join();
        EXPECT_EQ(written, 42);
    }
}

TEST(TimedJoin, PassedDeadlineOnRunningThreadKeepsIt) {
    gate g;
    thread t([&] { g.pass(); });
    EXPECT_FALSE(t.timed_join(pt::utc_now() - pt::seconds(1)));
    EXPECT_FALSE(t.timed_join(pt::ptime(pt::minus_infinity)));
    EXPECT_FALSE(t.timed_join(pt::milliseconds(0)));
    EXPECT_TRUE(t.joinable());
    g.open();
    EXPECT_TRUE(t.timed_join(pt::seconds(600)));
    EXPECT_FALSE(t.joinable());
}

TEST(TimedJoin, ChronoDurationsAndTimePointsOfAnyClock) {
    gate g;
    thread t([&] { g.pass(); });
    EXPECT_FALSE(t.timed_join(std::chrono::milliseconds(0)));
    EXPECT_FALSE(t.timed_join(std::chrono::microseconds(1500)));
    EXPECT_FALSE(t.timed_join(std::chrono::system_clock::now() - std::chrono::seconds(1)));
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    EXPECT_FALSE(t.timed_join(until));
    EXPECT_GE(std::chrono::steady_clock::now(), until);
    EXPECT_TRUE(t.joinable());
    g.open();
    EXPECT_TRUE(t.timed_join(std::chrono::hours::max()));
    EXPECT_FALSE(t.joinable());
}

// A deadline that never passes, or one past what 32 bits of milliseconds
// hold, must not turn into a short wait: timed_join returns true once the
// thread has ended, never false before.
TEST(TimedJoin, FarOrEndlessDeadlineWaitsForTheEnd) {
    struct row {
        char const* name;
        pt::ptime deadline;
        bool endless;
    } const rows[] = {
        {"plus_infinity", pt::ptime(pt::plus_infinity), true},
        {"not_a_time", pt::ptime(pt::not_a_time), true},
        // 2^32 ms + 5 ms: kept to 32 bits this would be a 5 ms wait.
        {"2^32 ms + 5 ms ahead", pt::utc_now() + pt::milliseconds(4294967296 + 5), false},
        {"100 days ahead", pt::utc_now() + pt::hours(2400), false},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        thread t([] { this_thread::sleep(pt::milliseconds(50)); });
        EXPECT_TRUE(t.timed_join(r.deadline));
        EXPECT_FALSE(t.joinable());
#if defined(TAVRIN_TEST_SEAMS)
        tavrin::detail::testing::wait_trace const trace = tavrin::detail::testing::last_wait_trace();
        // On win32 a far UTC deadline waits on the thread's timer; posix
        // sleeps until it on the kernel's wall clock, with no timer.
#  if defined(_WIN32)
        EXPECT_EQ(trace.timer_in_array, !r.endless);
#  else
        EXPECT_FALSE(trace.timer_in_array);
#  endif
        if (r.endless) {
            EXPECT_EQ(trace.first_wait_ms, 0xFFFFFFFFu);  // one kernel wait without limit
        }
#endif
    }
}

// Joining one's own thread would wait for ever: it raises, and the object
// still holds the thread.
TEST(Join, JoiningOwnThreadRaisesAndKeepsIt) {
    std::atomic<thread*> self{nullptr};
    std::string join_result, timed_join_result;
    bool still_joinable = false;
    thread t([&] {
        while (!self.load())
            this_thread::yield();
        auto attempt = [](std::function<void()> f) -> std::string {
            try {
                f();
                return "returned";
            } catch (tavrin::thread_resource_error const& e) {
                return e.what();
            }
        };
        join_result = attempt([&] { self.load()->join(); });
        timed_join_result = attempt([&] { self.load()->timed_join(pt::milliseconds(10)); });
        still_joinable = self.load()->joinable();
    });
    self = &t;
    t.join();
    EXPECT_EQ(join_result, "tavrin::thread_resource_error");
    EXPECT_EQ(timed_join_result, "tavrin::thread_resource_error");
    EXPECT_TRUE(still_joinable);
}

// A join is an interruption point of the joiner; the joined thread stays
// with its object and can be joined later.
TEST(Join, InterruptedJoinRaisesAndThirdThreadStaysHeld) {
    for (int i = 0; i < rounds; ++i) {
        gate g;
        std::atomic<bool> joining{false};
        bool raised = false, third_held = false, joined_later = false;
        thread joiner([&] {
            thread third([&] { g.pass(); });
            joining = true;
            try {
                third.join();
            } catch (thread_interrupted const&) {
                raised = true;
            }
            third_held = third.joinable();
            g.open();
            third.join();
            joined_later = !third.joinable();
        });
        wait_until(joining);
        joiner.interrupt();
        joiner.join();
        EXPECT_TRUE(raised);
        EXPECT_TRUE(third_held);
        EXPECT_TRUE(joined_later);
    }
}

TEST(Join, TwoThreadsJoiningOneObjectBothReturn) {
    for (int i = 0; i < rounds; ++i) {
        gate g;
        std::atomic<int> ended{0};
        thread target([&] {
            g.pass();
            ++ended;
        });
        std::atomic<int> returned{0};
        tavrin_test::start_line started(2);
        auto join_it = [&] {
            started.arrive();
            target.join();
            if (ended == 1) ++returned;  // the body had ended before join returned
        };
        thread a(join_it), b(join_it);
        started.wait();
        g.open();
        a.join();
        b.join();
        EXPECT_EQ(returned, 2);
        EXPECT_FALSE(target.joinable());
    }
}

// Joiners of one thread that come and go at short limits while others
// wait without one: the thread's end wakes every joiner still waiting,
// each leaves exactly once with the body ended, and one that left at its
// limit is never woken later (a sanitizer build sees any wake of a joiner
// that has gone).
TEST(Join, JoinersLeavingAtTheirLimitsLeaveTheOthersToBeWoken) {
    for (int i = 0; i < rounds; ++i) {
        gate g;
        std::atomic<bool> ended{false};
        thread target([&] {
            g.pass();
            ended = true;
        });
        std::atomic<int> returned{0}, early{0}, timeouts{0};
        tavrin_test::start_line started(5);
        auto join_whole = [&] {
            started.arrive();
            target.join();
            (ended ? returned : early).fetch_add(1);
        };
        auto join_in_slices = [&] {
            started.arrive();
            while (!target.timed_join(std::chrono::milliseconds(1)))
                timeouts.fetch_add(1);
            (ended ? returned : early).fetch_add(1);
        };
        thread a(join_whole), b(join_whole), c(join_in_slices), d(join_in_slices), e(join_in_slices);
        started.wait();
        while (timeouts.load() < 6)
            this_thread::yield();
        g.open();
        for (thread* t : {&a, &b, &c, &d, &e})
            t->join();
        EXPECT_EQ(returned.load(), 5);
        EXPECT_EQ(early.load(), 0);
        EXPECT_FALSE(target.joinable());
    }
}

// A request stays visible on the object until the target consumes it.
TEST(Interrupt, RequestIsSeenOnTheObjectUntilConsumed) {
    std::atomic<bool> seen{false}, go{false}, consumed{false}, done{false};
    bool raised = false;
    thread t([&] {
        {
            this_thread::disable_interruption d;
            while (!this_thread::interruption_requested())
                this_thread::yield();
            seen = true;
            wait_until(go);
        }
        try {
            this_thread::interruption_point();
        } catch (thread_interrupted const&) {
            raised = true;
        }
        consumed = true;
        wait_until(done);
    });
    EXPECT_FALSE(t.interruption_requested());
    t.interrupt();
    wait_until(seen);
    EXPECT_TRUE(t.interruption_requested());
    go = true;
    wait_until(consumed);
    EXPECT_FALSE(t.interruption_requested());
    done = true;
    t.join();
    EXPECT_TRUE(raised);
}

TEST(ThreadId, IdsAgreeInsideAndOutsideAndDifferAcrossThreads) {
    gate g;
    thread::id inside_a, inside_b;
    tavrin_test::start_line ready(2);
    thread a([&] {
        inside_a = this_thread::get_id();
        ready.arrive();
        g.pass();
    });
    thread b([&] {
        inside_b = this_thread::get_id();
        ready.arrive();
        g.pass();
    });
    ready.wait();
    EXPECT_EQ(a.get_id(), inside_a);
    EXPECT_EQ(b.get_id(), inside_b);
    EXPECT_NE(inside_a, inside_b);
    EXPECT_NE(a.get_id(), thread::id());
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a != a);
    EXPECT_TRUE(a != b);
    EXPECT_EQ(std::hash<thread::id>{}(a.get_id()), std::hash<thread::id>{}(inside_a));
    std::unordered_set<thread::id> ids{inside_a, inside_b, a.get_id()};
    EXPECT_EQ(ids.size(), 2u);
    std::ostringstream a_text, b_text, empty_text;
    a_text << std::dec << a.get_id() << ' ' << 10;
    b_text << inside_b;
    empty_text << thread::id();
    EXPECT_NE(a_text.str(), b_text.str() + " 10");
    EXPECT_EQ(a_text.str().substr(a_text.str().size() - 3), " 10") << "the stream's flags are restored";
    EXPECT_EQ(empty_text.str(), "not-a-thread");
    g.open();
    a.join();
    b.join();
    EXPECT_TRUE(thread() == thread());
    EXPECT_FALSE(a != b) << "two empty objects differ";
}

// An id keeps its thread's record, so ids of threads that have ended stay
// distinct even when a later thread could reuse the memory.
TEST(ThreadId, IdsOfEndedThreadsNeverEqualLaterOnes) {
    thread::id kept[8];
    for (thread::id& k : kept) {
        thread t([] {});
        k = t.get_id();
        t.join();
    }
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j)
            EXPECT_NE(kept[i], kept[j]) << i << " and " << j;
}

TEST(ThreadId, ForeignThreadIsAdoptedByGetId) {
    bool record_before = true, record_after = false, equal = false, enabled = true, empty = true;
    std::thread foreign([&] {
#if defined(TAVRIN_TEST_SEAMS)
        record_before = tavrin::detail::testing::current_record() != nullptr;
#else
        record_before = false;
#endif
        thread::id first = this_thread::get_id();
        thread::id second = this_thread::get_id();
#if defined(TAVRIN_TEST_SEAMS)
        record_after = tavrin::detail::testing::current_record() != nullptr;
#else
        record_after = true;
#endif
        equal = first == second;
        empty = first == thread::id();
        enabled = this_thread::interruption_enabled();
    });
    foreign.join();
    EXPECT_FALSE(record_before);
    EXPECT_TRUE(record_after);
    EXPECT_TRUE(equal);
    EXPECT_FALSE(empty);
    EXPECT_FALSE(enabled) << "an adopted thread has interruption disabled";
}

}  // namespace
