// Stop tokens and interruption requests: a library thread speaks
// std::stop_token, and a std::stop_token reaches the library's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "support/gate.hpp"
#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::thread;
using tavrin::thread_interrupted;

using tavrin_test::gate;

void wait_until(std::atomic<bool> const& flag) {
    while (!flag)
        std::this_thread::yield();
}

// Written for std::jthread: knows nothing of the library.
void poll_until_stopped(std::stop_token st, std::atomic<bool>& started, std::atomic<bool>& saw_stop) {
    started = true;
    while (!st.stop_requested())
        std::this_thread::yield();
    saw_stop = true;
}

TEST(StopToken, FunctionWrittenForStdJthreadStopsOnInterrupt) {
    std::atomic<bool> started{false}, saw_stop{false};
    thread t(poll_until_stopped, std::ref(started), std::ref(saw_stop));
    wait_until(started);
    EXPECT_TRUE(t.get_stop_token().stop_possible());
    EXPECT_FALSE(t.get_stop_token().stop_requested());
    t.interrupt();
    t.join();
    EXPECT_TRUE(saw_stop);
}

// Each way of asking ends both a token poll and a library wait (the
// thread's sleep sees the interruption, its token the stop), whether the
// token is the callable's parameter or asked for by the thread later.
TEST(StopToken, EveryWayOfAskingStopsBothWorlds) {
    enum class way { interrupt, request_stop, source_copy };
    for (bool const lazy : {false, true}) {
        for (way const w : {way::interrupt, way::request_stop, way::source_copy}) {
            SCOPED_TRACE(testing::Message() << "lazy " << lazy << " way " << static_cast<int>(w));
            std::atomic<bool> sleeping{false}, interrupted{false}, stopped{false};
            auto const body = [&](auto token) {
                sleeping = true;
                try {
                    this_thread::sleep(pt::time_span(pt::plus_infinity));
                } catch (thread_interrupted const&) {
                    interrupted = true;
                }
                stopped = token().stop_requested();
            };
            thread t = lazy ? thread([&] { body([] { return this_thread::get_stop_token(); }); })
                            : thread([&](std::stop_token st) { body([st] { return st; }); });
            wait_until(sleeping);
            std::stop_source source = t.get_stop_source();
            switch (w) {
                case way::interrupt:
                    t.interrupt();
                    break;
                case way::request_stop:
                    EXPECT_TRUE(t.request_stop());
                    break;
                case way::source_copy:
                    EXPECT_TRUE(source.request_stop());
                    break;
            }
            EXPECT_TRUE(source.stop_requested());
            EXPECT_FALSE(t.request_stop());  // sticky: a later request does nothing
            t.join();
            EXPECT_TRUE(interrupted);
            EXPECT_TRUE(stopped);
        }
    }
}

// The stop stays; the interruption request is consumed where it is
// delivered, and the lazily made source posts no second one.
TEST(StopToken, StopIsStickyInterruptionIsConsumedOnce) {
    struct row {
        bool ask_token_before;  // the source exists before the interrupt
    };
    for (row const r : {row{true}, row{false}}) {
        SCOPED_TRACE(r.ask_token_before);
        gate interrupted_meanwhile;
        std::atomic<bool> ready{false};
        std::atomic<int> throws{0};
        std::atomic<bool> stop_seen{false}, later_wait_ended_normally{false};
        thread t([&] {
            if (r.ask_token_before) (void)this_thread::get_stop_token();
            ready = true;
            interrupted_meanwhile.pass();
            std::stop_token const st = this_thread::get_stop_token();
            stop_seen = st.stop_requested();
            for (int i = 0; i < 3; ++i) {
                try {
                    this_thread::interruption_point();
                } catch (thread_interrupted const&) {
                    ++throws;
                }
            }
            tavrin::event never(tavrin::event::manual_reset);
            later_wait_ended_normally =
                !this_thread::interruptible_wait(never.native_handle(), pt::milliseconds(1));
        });
        wait_until(ready);
        t.interrupt();
        EXPECT_TRUE(t.interruption_requested());
        interrupted_meanwhile.open();
        t.join();
        EXPECT_TRUE(stop_seen);
        EXPECT_EQ(throws, 1);
        EXPECT_TRUE(later_wait_ended_normally);
    }
}

// The stop state goes with its record, whoever made it and however the
// thread stopped; a scope's record on a foreign thread goes with the thread.
TEST(StopToken, StopStateIsFreedWithTheRecord) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    {
        thread a([](std::stop_token st) {
            while (!st.stop_requested())
                std::this_thread::yield();
        });
        thread b([] { (void)this_thread::get_stop_token(); });
        std::stop_source kept = a.get_stop_source();
        a.request_stop();
        a.join();
        b.join();
        std::thread([] {
            std::stop_source source;
            this_thread::interrupt_on_stop scope(source.get_token());
            source.request_stop();
        }).join();
    }
    leaks.expect_unchanged();
#endif
}

TEST(StopToken, EmptyObjectHasNoStopState) {
    thread t;
    EXPECT_FALSE(t.get_stop_source().stop_possible());
    EXPECT_FALSE(t.get_stop_token().stop_possible());
    EXPECT_FALSE(t.request_stop());
}

TEST(StopToken, ThreadTheLibraryDidNotStartHasANeverStoppingToken) {
    std::thread([] {
        EXPECT_FALSE(this_thread::get_stop_token().stop_possible());
        std::stop_source source;
        {
            this_thread::interrupt_on_stop scope(source.get_token());
            std::stop_token const st = this_thread::get_stop_token();
            EXPECT_TRUE(st.stop_possible());
            source.request_stop();
            EXPECT_TRUE(st.stop_requested());
            EXPECT_THROW(this_thread::interruption_point(), thread_interrupted);
        }
        EXPECT_FALSE(this_thread::get_stop_token().stop_possible());
        EXPECT_FALSE(this_thread::interruption_enabled());
    }).join();
}

// The three library waits inside a std::jthread: each is ended by
// request_stop() through interrupt_on_stop; after the scope the same kind
// of wait is not ended by that stop and ends normally.
TEST(InterruptOnStop, LibraryWaitsInsideStdJthreadEndOnRequestStop) {
    enum class wait_kind { sleep, condition_variable, join };
    for (wait_kind const kind : {wait_kind::sleep, wait_kind::condition_variable, wait_kind::join}) {
        SCOPED_TRACE(static_cast<int>(kind));
        gate blocker_gate;
        thread blocker([&] { blocker_gate.pass(); });
        tavrin::mutex m;
        tavrin::condition_variable cv;
        bool released = false;  // guarded by m
        std::atomic<bool> waiting{false}, stop_returned{false}, after_scope{false};
        std::atomic<bool> in_scope_interrupted{false}, after_scope_interrupted{false};
        // forever: a wait nothing but an interruption ends; else one that
        // ends by itself, or when the test releases it.
        auto const wait_in = [&](bool forever) {
            switch (kind) {
                case wait_kind::sleep:
                    this_thread::sleep(forever ? pt::time_span(pt::plus_infinity) : pt::milliseconds(1));
                    break;
                case wait_kind::condition_variable: {
                    std::unique_lock<tavrin::mutex> lock(m);
                    cv.wait(lock, [&] { return !forever && released; });
                    break;
                }
                case wait_kind::join:
                    blocker.join();
                    break;
            }
        };
        std::jthread worker([&](std::stop_token st) {
            {
                this_thread::interrupt_on_stop scope(st);
                EXPECT_TRUE(this_thread::interruption_enabled());
                waiting = true;
                try {
                    wait_in(true);
                } catch (thread_interrupted const&) {
                    in_scope_interrupted = true;
                }
                // The scope ends once request_stop() has returned: a
                // std::stop_callback removed while its callback runs on
                // another thread waits on a std::binary_semaphore, and
                // mingw's libstdc++ (no futex) can lose that wakeup.
                wait_until(stop_returned);
            }
            EXPECT_FALSE(this_thread::interruption_requested());
            after_scope = true;
            try {
                wait_in(false);
            } catch (thread_interrupted const&) {
                after_scope_interrupted = true;
            }
        });
        wait_until(waiting);
        EXPECT_TRUE(worker.request_stop());
        stop_returned = true;
        wait_until(after_scope);
        EXPECT_TRUE(in_scope_interrupted);
        {
            std::lock_guard<tavrin::mutex> hold(m);
            released = true;
        }
        cv.notify_all();
        blocker_gate.open();
        worker.join();
        EXPECT_FALSE(after_scope_interrupted);
        EXPECT_FALSE(blocker.joinable() && kind == wait_kind::join);
        if (blocker.joinable()) blocker.join();
    }
}

// A stop that arrived inside the scope and was not delivered is withdrawn
// when the scope ends; an interrupt() made before or after it is real and
// stays pending.
TEST(InterruptOnStop, UndeliveredStopIsWithdrawnAnOtherRequestIsNot) {
    enum class order { stop_only, interrupt_then_stop, stop_then_interrupt, interrupt_only };
    for (order const o :
         {order::stop_only, order::interrupt_then_stop, order::stop_then_interrupt, order::interrupt_only}) {
        SCOPED_TRACE(static_cast<int>(o));
        std::stop_source source;
        std::atomic<bool> in_scope{false};
        gate requests_made;
        std::atomic<bool> pending_after{false}, thrown_after{false};
        thread t([&] {
            {
                this_thread::disable_interruption hold_requests;
                this_thread::interrupt_on_stop scope(source.get_token());
                in_scope = true;
                requests_made.pass();
            }
            pending_after = this_thread::interruption_requested();
            try {
                this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                thrown_after = true;
            }
        });
        wait_until(in_scope);
        if (o == order::interrupt_then_stop || o == order::interrupt_only) t.interrupt();
        if (o != order::interrupt_only) source.request_stop();
        if (o == order::stop_then_interrupt) t.interrupt();
        requests_made.open();
        t.join();
        bool const kept = o != order::stop_only;
        EXPECT_EQ(pending_after, kept);
        EXPECT_EQ(thrown_after, kept);
    }
}

TEST(InterruptOnStop, AlreadyStoppedTokenInterruptsAtTheFirstPoint) {
    std::stop_source source;
    source.request_stop();
    std::atomic<bool> thrown{false};
    thread t([&] {
        this_thread::interrupt_on_stop scope(source.get_token());
        try {
            this_thread::interruption_point();
        } catch (thread_interrupted const&) {
            thrown = true;
        }
    });
    t.join();
    EXPECT_TRUE(thrown);
}

// Scopes nest: the inner one's token is the thread's while it lives, the
// enabled state of a thread the library did not start comes back after each.
TEST(InterruptOnStop, NestedScopesOnAThreadTheLibraryDidNotStart) {
    std::thread([] {
        std::stop_source outer_source, inner_source;
        this_thread::interrupt_on_stop outer(outer_source.get_token());
        {
            this_thread::disable_interruption off;
            EXPECT_FALSE(this_thread::interruption_enabled());
            this_thread::interrupt_on_stop inner(inner_source.get_token());
            EXPECT_TRUE(this_thread::interruption_enabled());
            inner_source.request_stop();
            EXPECT_TRUE(this_thread::get_stop_token().stop_requested());
            EXPECT_THROW(this_thread::interruption_point(), thread_interrupted);
        }
        EXPECT_TRUE(this_thread::interruption_enabled());
        EXPECT_FALSE(this_thread::get_stop_token().stop_requested());
        EXPECT_NO_THROW(this_thread::interruption_point());
        outer_source.request_stop();
        EXPECT_THROW(this_thread::interruption_point(), thread_interrupted);
    }).join();
}

// Stops racing scopes that come and go: every interrupt() is delivered
// (none is wiped by a withdrawal), and no stop outlives its scope.
TEST(InterruptOnStop, WithdrawingNeverLosesAConcurrentInterrupt) {
    constexpr int rounds = tavrin_test::scaled(500, 50);
    for (int i = 0; i < rounds; ++i) {
        std::stop_source source;
        std::atomic<bool> in_scope{false};
        std::atomic<bool> delivered{false};
        thread t([&] {
            {
                this_thread::disable_interruption hold_requests;
                this_thread::interrupt_on_stop scope(source.get_token());
                in_scope = true;
            }
            try {
                this_thread::sleep(pt::seconds(30));  // bounded: a lost request fails, not hangs
            } catch (thread_interrupted const&) {
                delivered = true;
            }
        });
        wait_until(in_scope);
        std::thread stopper([&] { source.request_stop(); });
        t.interrupt();
        stopper.join();
        t.join();
        EXPECT_TRUE(delivered);
    }
}

#if !defined(_WIN32)
// Native only: mingw's std::condition_variable_any stop-token wait hangs
// under wine (winpthreads), with or without the library.
TEST(StopToken, StdConditionVariableAnyStopTokenWaitEndsOnInterrupt) {
    std::mutex m;
    std::condition_variable_any cv;
    std::atomic<bool> waiting{false};
    bool ended_by_stop = false;
    thread t([&](std::stop_token st) {
        std::unique_lock<std::mutex> lock(m);
        waiting = true;
        ended_by_stop = !cv.wait(lock, st, [] { return false; });
    });
    wait_until(waiting);
    t.interrupt();
    t.join();
    EXPECT_TRUE(ended_by_stop);
}
#endif

}  // namespace
