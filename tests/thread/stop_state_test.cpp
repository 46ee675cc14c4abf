// The one stop state of a thread: every route to it (interrupt(), the
// thread object's request_stop(), a copy of its source, the token of an
// interrupt_on_stop scope) follows one rule, and what callers rely on holds
// against races of the routes with each other and with the thread's waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "support/gate.hpp"
#include "support/kit.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::thread;
using tavrin::thread_interrupted;
using tavrin_test::gate;
using tavrin_test::scaled;
using tavrin_test::start_line;

void wait_until(std::atomic<bool> const& flag) {
    while (!flag)
        std::this_thread::yield();
}

// Long enough that only an interruption ends it within a test's bounds,
// short enough that a wait left running fails the test rather than hangs.
pt::time_span const long_wait = pt::seconds(30);

// ---- request_stop over every route -------------------------------------------

enum class route { thread_object, source_copy, interrupt, token_asked };

// Two or three routes race for the stop of one thread, round after round:
// exactly one request_stop() says it made the stop (none when interrupt()
// made it), and one that says false finds the thread's token stopped at
// once. Without a source asked for before, the race includes the source
// being made (a token asked for while the stop comes).
TEST(StopState, RequestStopIsTrueOnceAndFalseOnlyWhenTheTokenSaysStopped) {
    struct row {
        char const* name;
        bool source_before;
        route racers[3];
        int count;
    } const rows[] = {
        {"object and copy", true, {route::thread_object, route::source_copy}, 2},
        {"two objects, no source yet", false, {route::thread_object, route::thread_object}, 2},
        {"object while the token is made", false, {route::thread_object, route::token_asked}, 2},
        {"object, copy and interrupt", true, {route::thread_object, route::source_copy, route::interrupt}, 3},
    };
    int const rounds = scaled(2000, 200);
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        int more_than_one_true = 0, none_true = 0, false_while_going_on = 0, posts_left = 0;
        for (int i = 0; i < rounds; ++i) {
            gate done;
            std::atomic<bool> pending_at_end{false};
            thread t([&] {
                done.pass();
                // Interruption disabled in the gate: what the stop posted
                // waits here, once.
                try {
                    this_thread::interruption_point();
                } catch (thread_interrupted const&) {
                }
                pending_at_end = this_thread::interruption_requested();
            });
            std::stop_source copy =
                r.source_before ? t.get_stop_source() : std::stop_source(std::nostopstate);
            start_line line(r.count);
            std::atomic<int> trues{0}, wrong_falses{0};
            auto const race = [&](route w) {
                line.arrive_and_wait();
                bool made = false;
                switch (w) {
                    case route::thread_object:
                        made = t.request_stop();
                        break;
                    case route::source_copy:
                        made = copy.request_stop();
                        break;
                    case route::interrupt:
                        t.interrupt();
                        return;
                    case route::token_asked:
                        (void)t.get_stop_token();
                        return;
                }
                if (made)
                    ++trues;
                else if (!t.get_stop_token().stop_requested())
                    ++wrong_falses;
            };
            std::thread second([&] { race(r.racers[1]); });
            std::optional<std::thread> third;
            if (r.count == 3) third.emplace([&] { race(r.racers[2]); });
            race(r.racers[0]);
            second.join();
            if (third) third->join();
            done.open();
            t.join();
            bool const interrupt_raced = r.count == 3;
            if (trues > 1) ++more_than_one_true;
            if (trues == 0 && !interrupt_raced) ++none_true;
            false_while_going_on += wrong_falses;
            if (pending_at_end) ++posts_left;
        }
        EXPECT_EQ(more_than_one_true, 0);
        EXPECT_EQ(none_true, 0);
        EXPECT_EQ(false_while_going_on, 0);
        EXPECT_EQ(posts_left, 0);  // one stop, one interruption request
    }
}

// ---- a scope whose token has stopped -----------------------------------------

enum class wait_kind { point, sleep, condition_variable, join };

// Inside a scope whose token has stopped, every library wait ends with
// thread_interrupted, the third as the first, whether the stop came before
// the scope or during its first wait, on a thread the library started or
// not; after the scope a wait of the same kind ends normally.
TEST(StopState, EveryWaitInsideAStoppedScopeEndsAtOnce) {
    for (bool const library_thread : {true, false}) {
        for (bool const stop_before : {true, false}) {
            for (wait_kind const kind :
                 {wait_kind::point, wait_kind::sleep, wait_kind::condition_variable, wait_kind::join}) {
                if (kind == wait_kind::point && !stop_before) continue;  // a point does not wait for the stop
                SCOPED_TRACE(testing::Message() << "library thread " << library_thread << " stop before "
                                                << stop_before << " wait " << static_cast<int>(kind));
                gate blocker_gate;
                thread blocker([&] { blocker_gate.pass(); });
                tavrin::mutex m;
                tavrin::condition_variable cv;
                std::stop_source source;
                if (stop_before) source.request_stop();
                std::atomic<bool> waiting{false}, stop_returned{stop_before};
                std::atomic<int> ended{0};
                std::atomic<bool> interrupted_after{false}, pending_after{true};
                auto const wait_once = [&](bool in_scope) {
                    pt::time_span const length = in_scope ? long_wait : pt::milliseconds(1);
                    switch (kind) {
                        case wait_kind::point:
                            this_thread::interruption_point();
                            break;
                        case wait_kind::sleep:
                            this_thread::sleep(length);
                            break;
                        case wait_kind::condition_variable: {
                            std::unique_lock<tavrin::mutex> lock(m);
                            (void)cv.wait_for(
                                lock,
                                in_scope ? std::chrono::milliseconds(30000) : std::chrono::milliseconds(1),
                                [] { return false; });
                            break;
                        }
                        case wait_kind::join:
                            if (in_scope)
                                blocker.join();
                            else
                                (void)blocker.timed_join(length);
                            break;
                    }
                };
                auto const body = [&] {
                    {
                        this_thread::interrupt_on_stop scope(source.get_token());
                        for (int i = 0; i < 3; ++i) {
                            if (i == 0) waiting = true;
                            try {
                                wait_once(true);
                            } catch (thread_interrupted const&) {
                                ++ended;
                            }
                        }
                        // The scope ends once request_stop() has returned
                        // (see docs/api.md on mingw's std::stop_callback).
                        wait_until(stop_returned);
                    }
                    pending_after = this_thread::interruption_requested();
                    try {
                        wait_once(false);
                    } catch (thread_interrupted const&) {
                        interrupted_after = true;
                    }
                };
                std::optional<thread> library;
                std::optional<std::thread> foreign;
                if (library_thread)
                    library.emplace(body);
                else
                    foreign.emplace(body);
                wait_until(waiting);
                if (!stop_before) {
                    source.request_stop();
                    stop_returned = true;
                }
                if (library) library->join();
                if (foreign) foreign->join();
                blocker_gate.open();
                if (blocker.joinable()) blocker.join();
                EXPECT_EQ(ended, 3);
                EXPECT_FALSE(pending_after);
                EXPECT_FALSE(interrupted_after);
            }
        }
    }
}

// ---- nothing of a scope's stop outlives it -----------------------------------

// Nested scopes whose tokens both stop, in either order, with or without a
// delivery inside: after both nothing is pending and no wait is ended. An
// interrupt() made while they lived is real and stays when nothing inside
// consumed it.
TEST(StopState, NestedScopesLeaveNothingOfTheirStops) {
    enum class first { outer, inner };
    for (bool const library_thread : {true, false}) {
        for (first const f : {first::outer, first::inner}) {
            for (bool const deliver_inside : {false, true}) {
                for (bool const interrupted : {false, true}) {
                    if (interrupted && !library_thread) continue;  // only a thread object interrupts
                    SCOPED_TRACE(testing::Message()
                                 << "library thread " << library_thread << " first " << static_cast<int>(f)
                                 << " deliver " << deliver_inside << " interrupt " << interrupted);
                    std::stop_source outer_source, inner_source;
                    std::atomic<bool> pending_after{false}, thrown_after{false};
                    std::atomic<bool> in_scopes{false}, stopped{false};
                    std::atomic<int> thrown_inside{0};
                    auto const body = [&] {
                        {
                            this_thread::interrupt_on_stop outer(outer_source.get_token());
                            this_thread::interrupt_on_stop inner(inner_source.get_token());
                            {
                                this_thread::disable_interruption hold;
                                in_scopes = true;
                                wait_until(stopped);
                            }
                            if (deliver_inside) {
                                try {
                                    this_thread::interruption_point();
                                } catch (thread_interrupted const&) {
                                    ++thrown_inside;
                                }
                            }
                        }
                        pending_after = this_thread::interruption_requested();
                        try {
                            this_thread::sleep(pt::milliseconds(1));
                        } catch (thread_interrupted const&) {
                            thrown_after = true;
                        }
                    };
                    std::optional<thread> library;
                    std::optional<std::thread> foreign;
                    if (library_thread)
                        library.emplace(body);
                    else
                        foreign.emplace(body);
                    wait_until(in_scopes);
                    if (interrupted) library->interrupt();
                    (f == first::outer ? outer_source : inner_source).request_stop();
                    (f == first::outer ? inner_source : outer_source).request_stop();
                    stopped = true;
                    if (library) library->join();
                    if (foreign) foreign->join();
                    EXPECT_EQ(thrown_inside, deliver_inside ? 1 : 0);
                    bool const kept = interrupted && !deliver_inside;
                    EXPECT_EQ(pending_after, kept);
                    EXPECT_EQ(thrown_after, kept);
                }
            }
        }
    }
}

// The usual shutdown (the flag under the lock, request_stop(), notify_all())
// meets a condition-variable wait inside the scope: whether the notify or
// the stop ends the wait, the clean-up after the scope is not interrupted
// and finds nothing pending, round after round.
TEST(StopState, ShutdownMeetingAConditionWaitInTheScopeLeavesNothingBehind) {
    int const rounds = scaled(400, 200);
    int left_pending = 0, cleanup_interrupted = 0, not_ended = 0;
    for (int i = 0; i < rounds; ++i) {
        tavrin::mutex m;
        tavrin::condition_variable cv;
        bool done = false;     // guarded by m
        bool waiting = false;  // guarded by m
        std::stop_source source;
        std::atomic<bool> stop_returned{false}, pending_after{false}, interrupted_after{false};
        std::atomic<bool> ended{false};
        thread worker([&] {
            {
                this_thread::interrupt_on_stop scope(source.get_token());
                try {
                    std::unique_lock<tavrin::mutex> lock(m);
                    waiting = true;
                    cv.wait(lock, [&] { return done; });
                    ended = true;
                } catch (thread_interrupted const&) {
                    ended = true;
                }
                // The scope ends once request_stop() has returned (see
                // docs/api.md on mingw's std::stop_callback).
                wait_until(stop_returned);
            }
            pending_after = this_thread::interruption_requested();
            try {
                this_thread::sleep(pt::milliseconds(1));
            } catch (thread_interrupted const&) {
                interrupted_after = true;
            }
        });
        for (;;) {
            std::lock_guard<tavrin::mutex> hold(m);
            if (waiting) break;
        }
        {
            std::lock_guard<tavrin::mutex> hold(m);
            done = true;
        }
        source.request_stop();
        stop_returned = true;
        cv.notify_all();
        worker.join();
        if (!ended) ++not_ended;
        if (pending_after) ++left_pending;
        if (interrupted_after) ++cleanup_interrupted;
    }
    EXPECT_EQ(not_ended, 0);
    EXPECT_EQ(left_pending, 0);
    EXPECT_EQ(cleanup_interrupted, 0);
}

// ---- the request a stop posts, after a stop-aware standard wait ---------------

// A library thread ends a standard wait on its token by the thread's stop.
// The interruption request that stop posted is one request like any other:
// pending until the thread's first interruption point with interruption
// enabled, which consumes it and raises; the clean-up's next wait waits,
// and a clean-up under disable_interruption is not interrupted at all.
TEST(StopState, TheStopsRequestAfterAStopAwareStandardWaitIsDeliveredOnce) {
    enum class std_wait { token_poll, condition_variable_any };
    for (std_wait const w : {std_wait::token_poll, std_wait::condition_variable_any}) {
#if defined(_WIN32)
        // mingw's std::condition_variable_any stop-token wait hangs under
        // wine (winpthreads), with or without the library.
        if (w == std_wait::condition_variable_any) continue;
#endif
        for (bool const cleanup_disabled : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "wait " << static_cast<int>(w) << " disabled " << cleanup_disabled);
            std::mutex m;
            std::condition_variable_any cv;
            std::atomic<bool> waiting{false}, ended_by_stop{false}, pending{false}, stop_returned{false};
            std::atomic<int> cleanup_throws{0}, cleanup_waits{0};
            thread t([&](std::stop_token st) {
                if (w == std_wait::condition_variable_any) {
                    std::unique_lock<std::mutex> lock(m);
                    waiting = true;
                    ended_by_stop = !cv.wait(lock, st, [] { return false; });
                } else {
                    waiting = true;
                    while (!st.stop_requested())
                        std::this_thread::yield();
                    ended_by_stop = true;
                }
                // The token says stop before the request is posted: look
                // once request_stop() has returned.
                wait_until(stop_returned);
                pending = this_thread::interruption_requested();
                std::optional<this_thread::disable_interruption> off;
                if (cleanup_disabled) off.emplace();
                for (int i = 0; i < 2; ++i) {
                    try {
                        this_thread::sleep(pt::milliseconds(1));
                        ++cleanup_waits;
                    } catch (thread_interrupted const&) {
                        ++cleanup_throws;
                    }
                }
            });
            wait_until(waiting);
            EXPECT_TRUE(t.request_stop());
            stop_returned = true;
            t.join();
            EXPECT_TRUE(ended_by_stop);
            EXPECT_TRUE(pending);
            EXPECT_EQ(cleanup_throws, cleanup_disabled ? 0 : 1);
            EXPECT_EQ(cleanup_waits, cleanup_disabled ? 2 : 1);
        }
    }
}

}  // namespace
