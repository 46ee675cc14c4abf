// tavrin::jthread: stopped and joined when its object ends.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/kit.hpp"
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

// A thread that ends its own jthread cannot wait for itself: it requests
// stop on itself, as on any other thread, and is let go.
TEST(Jthread, EndedOnItsOwnThreadRequestsStopAndLetsItGo) {
    std::atomic<jthread*> self{nullptr};
    std::atomic<bool> deleted{false}, stop_seen{false}, request_seen{false};
    auto* t = new jthread([&](std::stop_token st) {
        while (!self.load())
            std::this_thread::yield();
        delete self.load();
        stop_seen = st.stop_requested();
        request_seen = this_thread::interruption_requested();
        deleted = true;
    });
    self = t;
    wait_until(deleted);
    EXPECT_TRUE(stop_seen);
    EXPECT_TRUE(request_seen);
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

TEST(Jthread, TakesAThreadOver) {
    std::atomic<bool> stopped{false};
    tavrin::thread plain([&](std::stop_token st) {
        while (!st.stop_requested())
            std::this_thread::yield();
        stopped = true;
    });
    {
        jthread t(std::move(plain));
        EXPECT_FALSE(plain.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_TRUE(t.joinable());
    }
    EXPECT_TRUE(stopped);
}

template <class T>
concept names_its_native_handle_type = requires(T& t) {
    typename T::native_handle_type;
    requires std::is_same_v<typename T::native_handle_type, decltype(t.native_handle())>;
};

// A jthread holds a thread and is none: deleted through a thread*, or moved
// into a thread, it would be let go without its stop and join. Its members
// are std::jthread's, unable to fail where the standard's are noexcept.
TEST(Jthread, IsNoThreadAndItsMembersAreTheStandards) {
    EXPECT_FALSE((std::is_convertible_v<jthread*, tavrin::thread*>));
    EXPECT_FALSE((std::is_convertible_v<jthread&, tavrin::thread&>));
    EXPECT_FALSE((std::is_constructible_v<tavrin::thread, jthread&&>));
    EXPECT_FALSE((std::is_assignable_v<tavrin::thread&, jthread&&>));
    EXPECT_TRUE(names_its_native_handle_type<jthread>);
    jthread j;
    jthread const& c = j;
    EXPECT_TRUE(noexcept(c.get_id()));
    EXPECT_TRUE(noexcept(c.joinable()));
    EXPECT_TRUE(noexcept(j.get_stop_source()));
    EXPECT_TRUE(noexcept(c.get_stop_token()));
    EXPECT_TRUE(noexcept(j.request_stop()));
    EXPECT_TRUE(noexcept(j.swap(j)));
    EXPECT_TRUE(noexcept(swap(j, j)));
    EXPECT_TRUE(std::is_nothrow_move_constructible_v<jthread>);
    EXPECT_TRUE(std::is_nothrow_move_assignable_v<jthread>);
}

// As std::jthread's: the thread's own source from the start, whether the
// callable takes the token or not, and kept by the object after a join or
// a detach; it moves with the thread.
TEST(Jthread, StopSourceIsTheThreadsFromItsStartAndOutlivesTheJoin) {
    // Shared with the detached thread, which may outlive a failed test.
    struct seen_by_thread {
        std::atomic<bool> ready{false}, stopped{false};
        std::stop_token token;
    };
    auto const seen = std::make_shared<seen_by_thread>();
    jthread waits_on_token([seen] {
        seen->token = this_thread::get_stop_token();
        seen->ready = true;
        while (!seen->token.stop_requested())
            std::this_thread::yield();
        seen->stopped = true;
    });
    wait_until(seen->ready);
    EXPECT_TRUE(waits_on_token.get_stop_token() == seen->token);
    waits_on_token.detach();
    EXPECT_TRUE(waits_on_token.request_stop());  // reaches the detached thread
    EXPECT_FALSE(waits_on_token.request_stop());
    EXPECT_TRUE(tavrin_test::eventually([&] { return seen->stopped.load(); }));

    jthread ends([] {});
    std::stop_source const source = ends.get_stop_source();
    ends.join();
    EXPECT_TRUE(ends.get_stop_token() == source.get_token());
    jthread moved(std::move(ends));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is the point
    EXPECT_FALSE(ends.get_stop_source().stop_possible());
    EXPECT_TRUE(moved.request_stop());
    EXPECT_TRUE(source.stop_requested());
}

}  // namespace
