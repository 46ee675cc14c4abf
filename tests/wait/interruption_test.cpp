// Interruption control of the calling thread: the enabled flag and its
// scopes, delivery of a pending request, and how thread_interrupted leaves
// handlers and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/testing/context_testing.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace this_thread = tavrin::this_thread;
using tavrin::thread_interrupted;

// Runs `body` on a thread started by the library that has a request pending
// before `body` starts, and returns once that thread has ended. `body` runs
// only after the request has arrived, so it sees it at its first look.
void run_interrupted(std::function<void()> body) {
    tavrin::thread t([&body] {
        tavrin::this_thread::disable_interruption hold_off;
        while (!this_thread::interruption_requested())
            this_thread::yield();
        tavrin::this_thread::restore_interruption resume(hold_off);
        body();
    });
    t.interrupt();
    t.join();
}

// Whether an interruption point here throws, and that it consumed the request.
struct point_result {
    bool threw = false;
    bool pending_after = false;
};
point_result try_point() {
    point_result r;
    try {
        this_thread::interruption_point();
    } catch (thread_interrupted const&) {
        r.threw = true;
    }
    r.pending_after = this_thread::interruption_requested();
    return r;
}

TEST(InterruptionControl, ThreadWithoutRecordIsNeverInterruptedAndGetsNoRecord) {
    std::vector<bool> seen;
    bool threw = false;
    bool had_record_after = true;
    std::thread foreign([&] {
        seen.push_back(this_thread::interruption_enabled());
        seen.push_back(this_thread::interruption_requested());
        try {
            this_thread::interruption_point();
            this_thread::disable_interruption d;
            seen.push_back(this_thread::interruption_enabled());
            {
                this_thread::restore_interruption r(d);
                seen.push_back(this_thread::interruption_enabled());
                this_thread::interruption_point();
            }
        } catch (...) {
            threw = true;
        }
        seen.push_back(this_thread::interruption_enabled());
#if defined(TAVRIN_TEST_SEAMS)
        had_record_after = tavrin::detail::testing::current_record() != nullptr;
#else
        had_record_after = false;
#endif
    });
    foreign.join();
    EXPECT_EQ(seen, std::vector<bool>(5, false));
    EXPECT_FALSE(threw);
    EXPECT_FALSE(had_record_after) << "an interruption operation gave the thread a record";
}

TEST(InterruptionControl, LibraryThreadStartsWithInterruptionEnabled) {
    bool enabled = false;
    tavrin::thread t([&] { enabled = this_thread::interruption_enabled(); });
    t.join();
    EXPECT_TRUE(enabled);
}

TEST(InterruptionControl, RequestMadeWhileDisabledIsDeliveredAtFirstPointAfterScope) {
    bool pending_inside = false;
    point_result inside, after;
    run_interrupted([&] {
        {
            this_thread::disable_interruption d;
            pending_inside = this_thread::interruption_requested();
            inside = try_point();
        }
        after = try_point();
    });
    EXPECT_TRUE(pending_inside);
    EXPECT_FALSE(inside.threw) << "delivered while disabled";
    EXPECT_TRUE(inside.pending_after) << "a disabled point consumed the request";
    EXPECT_TRUE(after.threw) << "not delivered once enabled again";
    EXPECT_FALSE(after.pending_after) << "delivered without being consumed";
}

TEST(InterruptionControl, RestoreInsideDisableDeliversThenDisablesAgain) {
    point_result restored;
    bool enabled_in_restore = false, enabled_after_restore = true, enabled_after_outer = false;
    run_interrupted([&] {
        {
            this_thread::disable_interruption d;
            {
                this_thread::restore_interruption r(d);
                enabled_in_restore = this_thread::interruption_enabled();
                restored = try_point();
            }
            enabled_after_restore = this_thread::interruption_enabled();
        }
        enabled_after_outer = this_thread::interruption_enabled();
    });
    EXPECT_TRUE(enabled_in_restore);
    EXPECT_TRUE(restored.threw);
    EXPECT_FALSE(restored.pending_after);
    EXPECT_FALSE(enabled_after_restore);
    EXPECT_TRUE(enabled_after_outer);
}

// The enabled flag at each step of nested scopes: no counter, only the
// outermost disable_interruption turns interruption back on, and a
// restore_interruption given a scope that found it off leaves it off.
TEST(InterruptionControl, NestedScopesRestoreOnlyAtOutermost) {
    std::vector<bool> steps;
    tavrin::thread t([&] {
        auto note = [&] { steps.push_back(this_thread::interruption_enabled()); };
        {
            this_thread::disable_interruption outer;
            note();  // false
            {
                this_thread::disable_interruption inner;  // saves false
                note();                                   // false
                {
                    this_thread::restore_interruption r(inner);
                    note();  // false: inner found it off
                }
                note();  // false
                {
                    this_thread::restore_interruption r(outer);
                    note();  // true
                }
                note();  // false
            }
            note();  // false: the inner scope wrote back false
        }
        note();  // true
    });
    t.join();
    EXPECT_EQ(steps, (std::vector<bool>{false, false, false, false, true, false, false, true}));
}

TEST(InterruptionControl, ThreadInterruptedPassesStdAndLibraryHandlers) {
    int caught_by = -1;
    run_interrupted([&] {
        try {
            try {
                this_thread::interruption_point();
                caught_by = 0;
            } catch (std::exception const&) {
                caught_by = 1;
            } catch (tavrin::exception const&) {
                caught_by = 2;
            }
        } catch (thread_interrupted const&) {
            caught_by = 3;
        }
    });
    EXPECT_EQ(caught_by, 3);
}

// A body left by thread_interrupted is a normal end: exit functions and
// storage cleanups still run, and the thread's handle is signalled.
TEST(InterruptionControl, BodyLeftByInterruptionEndsNormallyAfterCleanups) {
    static std::atomic<int> disposed{0};
    std::atomic<bool> exit_ran{false};
    std::atomic<bool> after_point{false};
    {
        static tavrin::thread_specific_ptr<int> value([](int* p) {
            delete p;
            ++disposed;
        });
        run_interrupted([&] {
            value.reset(new int(7));
            this_thread::at_thread_exit([&] { exit_ran = true; });
            this_thread::interruption_point();
            after_point = true;
        });
    }
    EXPECT_TRUE(exit_ran);
    EXPECT_EQ(disposed, 1);
    EXPECT_FALSE(after_point);
}

TEST(InterruptionControl, RequestsDoNotQueue) {
    point_result first, second;
    std::atomic<bool> both_made{false};
    tavrin::thread t([&] {
        while (!both_made)
            this_thread::yield();
        first = try_point();
        second = try_point();
    });
    t.interrupt();
    t.interrupt();
    both_made = true;
    t.join();
    EXPECT_TRUE(first.threw);
    EXPECT_FALSE(second.threw) << "two requests before delivery were delivered twice";
}

}  // namespace
