// tavrin::jthread: stopped and joined when its object ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::jthread;
using tavrin::thread_interrupted;

// Spins without a time limit, so a flag that is never set hangs the test instead of failing it. It
// uses the standard yield, which is no interruption point of the library.
void wait_until(std::atomic<bool> const& flag) {
    while (!flag)
        std::this_thread::yield();
}

// The object goes out of scope while its thread waits; the destructor
// returns only after the thread ended, and the thread saw why.
TEST(Jthread, DestructorStopsAndJoinsAWaitingThread) {
    enum class wait_kind { library_sleep, token_poll, std_condition_variable_any };
    // The braced values live as long as this named list, so the loop can read them.
    std::initializer_list<wait_kind> kinds = {
        wait_kind::library_sleep,
        wait_kind::token_poll,
#if !defined(_WIN32)
        // Native only: mingw's std::condition_variable_any
        // stop-token wait hangs under wine (winpthreads).
        wait_kind::std_condition_variable_any
#endif
    };
    for (wait_kind const kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        // Declared outside the inner block, as are the mutex and the condition variable, so they
        // outlive the thread that uses them by reference.
        std::atomic<bool> waiting{false}, ended_by_request{false}, ended{false};
        std::mutex m;
        std::condition_variable_any cv;
        {
            jthread t([&](std::stop_token st) {
                switch (kind) {
                    case wait_kind::library_sleep:
                        waiting = true;
                        try {
                            // No timeout can end this sleep, so leaving it takes an interruption.
                            this_thread::sleep(pt::time_span(pt::plus_infinity));
                        } catch (thread_interrupted const&) {
                            ended_by_request = true;
                        }
                        break;
                    case wait_kind::token_poll:
                        waiting = true;
                        while (!st.stop_requested())
                            std::this_thread::yield();
                        ended_by_request = true;
                        break;
                    case wait_kind::std_condition_variable_any: {
                        std::unique_lock<std::mutex> lock(m);
                        waiting = true;
                        // With a predicate that is always false, the wait returns only on a stop
                        // request and then yields false; the negation turns that into true.
                        ended_by_request = !cv.wait(lock, st, [] { return false; });
                        break;
                    }
                }
                // The body's last write. The test reads it right after the block without waiting,
                // so it holds only if the destructor joined.
                ended = true;
            });
            wait_until(waiting);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(ended_by_request);
    }
}

TEST(Jthread, MoveAssignmentStopsAndJoinsTheOldThread) {
    std::atomic<bool> first_started{false}, first_ended{false};
    jthread t([&] {
        first_started = true;
        try {
            this_thread::sleep(pt::time_span(pt::plus_infinity));
        } catch (thread_interrupted const&) {
            first_ended = true;
        }
    });
    wait_until(first_started);
    std::atomic<bool> second_ran{false};
    // The new thread starts before the assignment ends the old one. The flag it writes is
    // destroyed before t, so the join below must come first.
    t = jthread([&] { second_ran = true; });
    EXPECT_TRUE(first_ended);
    jthread& same = t;
    t = std::move(same);  // onto itself: keeps its thread
    // The second thread may already have finished; the object is still expected to be joinable
    // until join().
    EXPECT_TRUE(t.joinable());
    t.join();
    EXPECT_TRUE(second_ran);
}

TEST(Jthread, DetachedOrEmptyObjectEndsWithoutWaiting) {
    std::atomic<bool> release{false}, ended{false};
    {
        // If either destructor waited here, release would never be set and the test would hang.
        jthread t([&] {
            wait_until(release);
            ended = true;
        });
        t.detach();
        EXPECT_FALSE(t.joinable());
        jthread empty;
    }
    EXPECT_FALSE(ended);
    release = true;
    // Keeps both flags alive until the detached thread has made its last write.
    wait_until(ended);
}

// A thread that ends its own jthread cannot wait for itself: it is let go.
TEST(Jthread, EndedOnItsOwnThreadLetsItGo) {
    std::atomic<jthread*> self{nullptr};
    std::atomic<bool> deleted{false};
    auto* t = new jthread([&] {
        // The thread may run before new has returned, so it waits for the pointer to be published.
        while (!self.load())
            std::this_thread::yield();
        delete self.load();
        deleted = true;
    });
    // From this store on the thread may delete the object at any moment, so t must not be used
    // again.
    self = t;
    wait_until(deleted);
}

// The destructor's join is no interruption point: a request pending for
// the destroying thread stays pending for its next point.
TEST(Jthread, PendingRequestOfTheDestroyingThreadStaysPending) {
    std::atomic<bool> asked{false};
    std::atomic<bool> destroyed_quietly{false}, thrown_after{false};
    tavrin::thread outer([&] {
        wait_until(asked);
        {
            jthread inner([] { this_thread::sleep(pt::time_span(pt::plus_infinity)); });
        }
        // Reads the outer thread's own request without consuming it, since the point below must
        // still throw.
        destroyed_quietly = this_thread::interruption_requested();
        try {
            this_thread::interruption_point();
        } catch (thread_interrupted const&) {
            thrown_after = true;
        }
    });
    // Requested before asked is set, so the request is already pending when inner is destroyed.
    outer.interrupt();
    asked = true;
    outer.join();
    EXPECT_TRUE(destroyed_quietly);
    EXPECT_TRUE(thrown_after);
}

TEST(Jthread, IsAThreadAndTakesOneOver) {
    std::atomic<bool> stopped{false};
    tavrin::thread plain([&](std::stop_token st) {
        while (!st.stop_requested())
            std::this_thread::yield();
        stopped = true;
    });
    {
        jthread t(std::move(plain));
        EXPECT_FALSE(plain.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        // Compiles only if a jthread converts to a reference to the library's plain thread.
        tavrin::thread& as_thread = t;
        EXPECT_TRUE(as_thread.joinable());
    }
    // Nothing else requests a stop, so this shows that the destructor stopped and joined a thread
    // started by a plain object.
    EXPECT_TRUE(stopped);
}

}  // namespace
