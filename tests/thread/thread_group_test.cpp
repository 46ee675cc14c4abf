// tavrin::thread_group: threads stopped and joined together, from several
// threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "support/gate.hpp"
#include "support/kit.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::thread;
using tavrin::thread_group;
using tavrin::thread_interrupted;

// Spins until the count is at least the value, so overshooting also ends the wait. There is no
// time limit: a thread that never counts itself hangs the test here.
void wait_until(std::atomic<int> const& count, int value) {
    while (count.load() < value)
        std::this_thread::yield();
}

using tavrin_test::gate;

// Runs `call` on a helper thread and waits for it within a bound; a call
// that does not end by then is a deadlock, and ends the process, naming it.
template <class F>
void ends_by_itself(char const* what, F call) {
    std::atomic<bool> done{false};
    std::thread helper([&] {
        call();
        done = true;
    });
    if (!tavrin_test::eventually([&] { return done.load(); })) {
        std::fprintf(stderr, "%s still running after 20 s: deadlocked\n", what);
        std::fflush(stderr);
        std::abort();
    }
    helper.join();
}

// 64 threads, each in one kind of wait, all stopped by interrupt_all.
TEST(ThreadGroup, InterruptAllEndsEveryKindOfWait) {
    // The order matters: kind_count is used as a modulus, so every kind below it is run.
    // std_condition_variable_any must stay last before kinds, since the Windows branch uses its
    // value, 8, to drop just that one.
    enum wait_kind {
        sleep_forever,
        sleep_until_utc,
        condition_variable,
        condition_variable_for,
        join_blocked_thread,
        interruptible_wait_on_event,
        interruption_point_loop,
        stop_token_poll,
        std_condition_variable_any,  // native only (see below)
        kinds
    };
#if defined(_WIN32)
    // mingw's std::condition_variable_any stop-token wait hangs under wine.
    constexpr int kind_count = std_condition_variable_any;
#else
    constexpr int kind_count = kinds;
#endif
    // With 9 kinds, 64 threads give sleep_forever 8 threads and each other kind 7; with 8 kinds
    // each gets 8.
    constexpr int n = 64;
    gate blocker_gate;
    // Stands outside the group, so interrupt_all does not reach it and it stays blocked while
    // group threads try to join it.
    thread blocker([&] { blocker_gate.pass(); });
    tavrin::mutex m;
    tavrin::condition_variable cv;
    std::mutex std_m;
    std::condition_variable_any std_cv;
    tavrin::event never(tavrin::event::manual_reset);
    std::atomic<int> waiting{0}, interrupted{0}, stopped{0};
    // Declared after everything the threads refer to, so its destructor, which interrupts and
    // joins, runs before those objects go.
    thread_group group;
    for (int i = 0; i < n; ++i) {
        int const kind = i % kind_count;
        // kind is copied because it ends with each loop pass; the rest outlives the threads and is
        // shared by reference.
        group.create_thread([&, kind](std::stop_token st) {
            // Counted before the wait starts, so a full count does not mean that every thread is
            // blocked yet. An interrupt that comes earlier must still end the wait.
            ++waiting;
            try {
                switch (kind) {
                    case sleep_forever:
                        this_thread::sleep(pt::time_span(pt::plus_infinity));
                        break;
                    case sleep_until_utc:
                        this_thread::sleep(pt::utc_now() + pt::hours(24));
                        break;
                    case condition_variable: {
                        std::unique_lock<tavrin::mutex> lock(m);
                        // The predicate never holds, so only thread_interrupted leads out of this
                        // wait.
                        cv.wait(lock, [] { return false; });
                        break;
                    }
                    case condition_variable_for: {
                        std::unique_lock<tavrin::mutex> lock(m);
                        // The 24 hours lie far beyond the five minutes allowed for joining, so
                        // running out of time cannot pass for an interruption.
                        cv.wait_for(lock, std::chrono::hours(24), [] { return false; });
                        break;
                    }
                    case join_blocked_thread:
                        blocker.join();
                        break;
                    case interruptible_wait_on_event:
                        this_thread::interruptible_wait(never.native_handle(),
                                                        pt::time_span(pt::plus_infinity));
                        break;
                    case interruption_point_loop:
                        for (;;) {
                            this_thread::interruption_point();
                            std::this_thread::yield();
                        }
                    case stop_token_poll:
                        // This loop has no interruption point; it ends only if interrupt_all also
                        // requests a stop through the token.
                        while (!st.stop_requested())
                            std::this_thread::yield();
                        ++stopped;
                        break;
                    case std_condition_variable_any: {
                        std::unique_lock<std::mutex> lock(std_m);
                        // The wait returns the predicate's value, so false here means that the
                        // stop request ended it.
                        if (!std_cv.wait(lock, st, [] { return false; })) ++stopped;
                        break;
                    }
                }
            } catch (thread_interrupted const&) {
                ++interrupted;
            }
        });
    }
    EXPECT_EQ(group.size(), std::size_t(n));
    wait_until(waiting, n);
    EXPECT_FALSE(group.timed_join_all(pt::milliseconds(0)));
    group.interrupt_all();
    EXPECT_TRUE(group.timed_join_all(std::chrono::minutes(5)));
    EXPECT_EQ(group.size(), 0u);
    // Kinds that leave through the token count in stopped, the others in interrupted. With 9 kinds
    // that is 7 + 7 = 14 stopped and 50 interrupted; with 8 kinds, 8 and 56.
    int token_kinds = 0;
    for (int i = 0; i < n; ++i)
        token_kinds += (i % kind_count == stop_token_poll || i % kind_count == std_condition_variable_any);
    EXPECT_EQ(stopped.load(), token_kinds);
    EXPECT_EQ(interrupted.load(), n - token_kinds);
    // The interrupted joins must not have used up the blocker. Its gate opens only now, since an
    // earlier opening would let those joins return normally and go uncounted.
    EXPECT_TRUE(blocker.joinable());
    blocker_gate.open();
    blocker.join();
}

// A stop callback on a group thread's token runs on the thread that calls
// interrupt_all, and may use the group: count it, or start a replacement.
TEST(ThreadGroup, StopCallbackThatUsesTheGroupRunsOutsideItsLock) {
    enum class use { size, create_thread };
    for (use const how : {use::size, use::create_thread}) {
        SCOPED_TRACE(static_cast<int>(how));
        thread_group group;
        std::atomic<int> registered{0}, replacements{0};
        std::atomic<std::size_t> counted{0};
        for (int i = 0; i < 2; ++i)
            group.create_thread([&](std::stop_token st) {
                std::stop_callback const on_stop(st, [&] {
                    if (how == use::size)
                        counted = group.size();
                    else
                        group.create_thread([&] { ++replacements; });
                });
                ++registered;
                try {
                    this_thread::sleep(pt::time_span(pt::plus_infinity));
                } catch (thread_interrupted const&) {
                }
            });
        wait_until(registered, 2);
        ends_by_itself("interrupt_all", [&] { group.interrupt_all(); });
        group.join_all();  // the replacements too: they were added before it began
        EXPECT_EQ(group.size(), 0u);
        if (how == use::size)
            EXPECT_GE(counted.load(), 2u);
        else
            EXPECT_EQ(replacements.load(), 2);
    }
}

// A thread's record, with its callable, may end on whichever thread drops
// its last reference; size() looking at a thread that a join lets go at that
// moment must not be that thread: it holds the group's lock, under which
// no code of the caller's runs. The callable's destructor says where it ran.
TEST(ThreadGroup, CallableNeverEndsInsideSize) {
    struct probe {
        std::atomic<std::thread::id>* where;
        explicit probe(std::atomic<std::thread::id>* w) : where(w) {}
        probe(probe&& o) noexcept : where(std::exchange(o.where, nullptr)) {}
        probe(probe const&) = delete;
        probe& operator=(probe const&) = delete;
        probe& operator=(probe&&) = delete;
        ~probe() {
            if (where) *where = std::this_thread::get_id();
        }
    };
    int const rounds = tavrin_test::scaled(400, 100);
    int inside_size = 0;
    for (int r = 0; r < rounds; ++r) {
        thread_group group;
        std::atomic<std::thread::id> ended_on{};
        group.create_thread([p = probe(&ended_on)] {});
        std::atomic<bool> joined{false};
        std::thread joiner([&] {
            group.join_all();
            joined = true;
        });
        while (!joined)
            (void)group.size();
        joiner.join();
        if (ended_on.load() == std::this_thread::get_id()) ++inside_size;
    }
    EXPECT_EQ(inside_size, 0) << "of " << rounds << " rounds";
}

// One limit for the whole call, in every form the timed joins take; the
// threads that ended are let go, the others kept.
TEST(ThreadGroup, TimedJoinAllTakesEveryLimitForm) {
    thread_group group;
    gate g;
    // Held at the gate, this thread makes each timed join below return false, whether the limit is
    // a duration, a past time or a near one.
    group.create_thread([&] { g.pass(); });
    group.create_thread([] {});
    EXPECT_FALSE(group.timed_join_all(std::chrono::milliseconds(2)));
    EXPECT_FALSE(group.timed_join_all(pt::milliseconds(1)));
    EXPECT_FALSE(group.timed_join_all(pt::utc_now() - pt::seconds(1)));
    EXPECT_FALSE(group.timed_join_all(std::chrono::system_clock::now()));
    EXPECT_FALSE(group.timed_join_all(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
    // A call that returns false still lets go of the threads that ended.
    for (int i = 0; i < 10000 && group.size() != 1; ++i)
        EXPECT_FALSE(group.timed_join_all(pt::milliseconds(1)));
    // The retries above give the empty-bodied thread time to end; the one left is held at the
    // gate.
    EXPECT_EQ(group.size(), 1u);
    g.open();
    // An infinite time point sets no limit, so the gate has to be open before this call.
    EXPECT_TRUE(group.timed_join_all(pt::ptime(pt::plus_infinity)));
    EXPECT_EQ(group.size(), 0u);
    EXPECT_TRUE(group.timed_join_all(pt::milliseconds(0)));  // empty: all ended
}

TEST(ThreadGroup, AddThreadTakesItOverAndAnEmptyOneAddsNothing) {
    std::atomic<int> ran{0};
    thread_group group;
    thread t([&] { ++ran; });
    // Read before the move, because afterwards t no longer stands for the thread.
    thread::id const id = t.get_id();
    group.add_thread(std::move(t));
    EXPECT_FALSE(t.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    group.add_thread(thread());
    EXPECT_EQ(group.size(), 1u);
    EXPECT_NE(id, thread::id());
    group.join_all();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(ran, 1);
}

// An interrupted join_all keeps the threads it has not joined.
TEST(ThreadGroup, InterruptedJoinAllKeepsTheRest) {
    gate g;
    thread_group group;
    group.create_thread([&] { g.pass(); });
    std::atomic<bool> joining{false}, interrupted{false};
    thread joiner([&] {
        // Set before join_all is entered, so the interrupt may arrive first and must then still
        // end the join.
        joining = true;
        try {
            group.join_all();
        } catch (thread_interrupted const&) {
            interrupted = true;
        }
    });
    while (!joining)
        std::this_thread::yield();
    joiner.interrupt();
    joiner.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(group.size(), 1u);
    g.open();
    group.join_all();
    EXPECT_EQ(group.size(), 0u);
}

// The destructor interrupts and joins, also threads the group's threads
// add while it runs, and a thread that ends the group is let go.
TEST(ThreadGroup, DestructorStopsAndJoinsEverything) {
    std::atomic<int> ended{0};
    {
        thread_group group;
        for (int i = 0; i < 4; ++i)
            group.create_thread([&] {
                try {
                    this_thread::sleep(pt::time_span(pt::plus_infinity));
                } catch (thread_interrupted const&) {
                    // Adds one more while the destructor runs.
                    group.create_thread([&] {
                        try {
                            this_thread::sleep(pt::time_span(pt::plus_infinity));
                        } catch (thread_interrupted const&) {
                            ++ended;
                        }
                    });
                    // Counted after the nested create_thread, so 4 first threads and the 4 they
                    // add make 8. A destructor that missed the late ones would leave them asleep
                    // or the count short.
                    ++ended;
                }
            });
    }
    EXPECT_EQ(ended, 8);

    std::atomic<thread_group*> owned{nullptr};
    std::atomic<bool> deleted{false};
    auto* group = new thread_group;
    group->create_thread([&] {
        while (!owned.load())
            std::this_thread::yield();
        delete owned.load();
        deleted = true;
    });
    // Published only after create_thread has returned, so the thread cannot delete the group while
    // that call is still using it.
    owned = group;
    while (!deleted)
        std::this_thread::yield();
}

// Several threads create, count, interrupt and join in one group at once.
TEST(ThreadGroup, UsedFromSeveralThreadsAtOnce) {
    constexpr int per_creator = tavrin_test::scaled(40, 10);
    constexpr int creators = 4;
    thread_group group;
    std::atomic<int> bodies{0}, interrupted{0};
    std::atomic<int> creators_done{0};
    std::atomic<bool> stop_churn{false};
    std::vector<std::thread> users;
    for (int c = 0; c < creators; ++c)
        users.emplace_back([&] {
            for (int i = 0; i < per_creator; ++i)
                group.create_thread([&] {
                    ++bodies;
                    try {
                        this_thread::sleep(pt::time_span(pt::plus_infinity));
                    } catch (thread_interrupted const&) {
                        ++interrupted;
                    }
                });
            ++creators_done;
        });
    // Churn while they create: sizes, interrupts and short joins.
    users.emplace_back([&] {
        while (!stop_churn) {
            // Only an upper bound can be checked, as the joins in this loop keep removing ended
            // threads.
            EXPECT_LE(group.size(), std::size_t(creators * per_creator));
            group.interrupt_all();
            (void)group.timed_join_all(pt::milliseconds(1));
        }
    });
    wait_until(creators_done, creators);
    stop_churn = true;
    for (std::thread& u : users)
        u.join();
    // Needed after the churn has stopped: a thread created since its last interrupt_all would
    // sleep forever and block both join_all calls.
    group.interrupt_all();
    std::thread other_joiner([&] { group.join_all(); });
    group.join_all();
    other_joiner.join();
    EXPECT_EQ(group.size(), 0u);
    EXPECT_EQ(bodies, creators * per_creator);
    // Equal to bodies only if no interrupt was lost, including those sent before a thread reached
    // its sleep.
    EXPECT_EQ(interrupted, creators * per_creator);
}

}  // namespace
