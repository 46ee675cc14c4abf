// Interruption control of the calling thread: the enabled flag and its
// scopes, delivery of a pending request, and how thread_interrupted leaves
// handlers and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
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
#endif
    });
    foreign.join();
    EXPECT_EQ(seen, std::vector<bool>(5, false));
    EXPECT_FALSE(threw);
#if defined(TAVRIN_TEST_SEAMS)
    EXPECT_FALSE(had_record_after) << "an interruption operation gave the thread a record";
#else
    (void)had_record_after;  // only the seams can tell
#endif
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
    disposed = 0;  // a repeated run counts afresh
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

// The owner answers "nothing pending" without the kernel once it has
// looked and found nothing; a request made after any kind of earlier look
// must still be seen, delivered once, and then be gone.
TEST(InterruptionControl, RequestAfterAnyEarlierLookIsDeliveredOnce) {
    struct look {
        char const* name;
        int earlier_requests;  // made before the look, which consumes them
        void (*run)();
    };
    static look const looks[] = {
        {"no look", 0, [] {}},
        {"a point that found nothing", 0, [] { this_thread::interruption_point(); }},
        {"interruption_requested that found nothing", 0, [] { (void)this_thread::interruption_requested(); }},
        {"a point that delivered an earlier request", 1,
         [] {
             {
                 this_thread::disable_interruption hold_off;
                 while (!this_thread::interruption_requested())
                     this_thread::yield();
             }
             try {
                 this_thread::interruption_point();
             } catch (thread_interrupted const&) {
             }
         }},
        {"a wait that delivered an earlier request", 1,
         [] {
             try {
                 tavrin::thread::sleep(tavrin::posix_time::ptime(tavrin::posix_time::plus_infinity));
             } catch (thread_interrupted const&) {
             }
         }},
        {"a disabled look that saw an earlier request, then its delivery", 1,
         [] {
             {
                 this_thread::disable_interruption hold_off;
                 while (!this_thread::interruption_requested())
                     this_thread::yield();
                 this_thread::interruption_point();
             }
             try {
                 this_thread::interruption_point();
             } catch (thread_interrupted const&) {
             }
         }},
    };
    for (look const& l : looks) {
        SCOPED_TRACE(l.name);
        std::atomic<bool> looked{false}, made{false};
        bool earlier_left_pending = true, seen = false;
        point_result first, second;
        tavrin::thread t([&] {
            l.run();
            earlier_left_pending = this_thread::interruption_requested();
            looked = true;
            while (!made)
                this_thread::yield();
            seen = this_thread::interruption_requested();
            first = try_point();
            second = try_point();
        });
        for (int i = 0; i < l.earlier_requests; ++i)
            t.interrupt();
        while (!looked)
            this_thread::yield();
        t.interrupt();
        made = true;
        t.join();
        EXPECT_FALSE(earlier_left_pending) << "the earlier look did not consume its request";
        EXPECT_TRUE(seen) << "the request was hidden from interruption_requested";
        EXPECT_TRUE(first.threw) << "the request was hidden from the point";
        EXPECT_FALSE(first.pending_after);
        EXPECT_FALSE(second.threw) << "one request delivered twice";
    }
}

constexpr int racing_rounds = tavrin_test::scaled(5000, 200);

// One request at a time, each made while the owner is busy polling (with
// points and with interruption_requested, in turn): every one is delivered,
// exactly once.
TEST(InterruptionControl, PointRacingInterruptDeliversEveryRequestExactlyOnce) {
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    int reported = 0;
    point_result after;
    tavrin::thread owner([&] {
        for (unsigned spin = 0; !stop; ++spin) {
            if (spin % 2 != 0 && this_thread::interruption_requested()) ++reported;
            try {
                this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                delivered.fetch_add(1);
            }
        }
        after = try_point();
    });
    int rounds_done = 0;
    for (int round = 1; round <= racing_rounds; ++round) {
        owner.interrupt();
        if (!tavrin_test::eventually([&] { return delivered.load() == round; })) break;
        rounds_done = round;
    }
    stop = true;
    owner.join();
    EXPECT_EQ(rounds_done, racing_rounds) << "a request was lost";
    EXPECT_EQ(delivered.load(), rounds_done);
    EXPECT_FALSE(after.threw) << "a request was delivered twice";
    EXPECT_FALSE(after.pending_after);
    EXPECT_LE(reported, rounds_done);
}

// Several interrupters at once against a polling owner: requests made
// before a delivery merge into it, but once every interrupter is done, one
// more point leaves nothing pending, as the object's own poll of the event
// confirms.
TEST(InterruptionControl, ConcurrentInterruptersLeaveNoRequestBehind) {
    constexpr int interrupters = 3;
    constexpr int per_interrupter = racing_rounds / 4;
    std::atomic<bool> all_made{false}, final_point_done{false}, checked{false};
    int delivered = 0;
    point_result final_point;
    tavrin::thread owner([&] {
        while (!all_made) {
            try {
                this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                ++delivered;
            }
        }
        final_point = try_point();
        if (final_point.threw) ++delivered;
        final_point_done = true;
        while (!checked)
            this_thread::yield();
    });
    std::vector<std::thread> others;
    for (int i = 0; i < interrupters; ++i)
        others.emplace_back([&] {
            for (int k = 0; k < per_interrupter; ++k)
                owner.interrupt();
        });
    for (std::thread& o : others)
        o.join();
    all_made = true;
    bool const finished = tavrin_test::eventually([&] { return final_point_done.load(); });
    bool const left = owner.interruption_requested();
    checked = true;
    owner.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(left) << "a request was left behind an up-to-date generation";
    EXPECT_FALSE(final_point.pending_after);
    EXPECT_GE(delivered, 1);
    EXPECT_LE(delivered, interrupters * per_interrupter);
}

}  // namespace
