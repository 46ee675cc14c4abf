// tavrin::event: the two reset modes as the interruptible wait sees them,
// ownership of the handle across moves, and a refused event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace this_thread = tavrin::this_thread;
using tavrin::event;
using namespace std::chrono_literals;

bool poll(event const& ev) {
    return this_thread::interruptible_wait(ev.native_handle(), std::chrono::milliseconds(0));
}

TEST(Event, ResetModesAsTheWaitSeesThem) {
    struct {
        event::reset_mode mode;
        bool second_poll_after_set;  // does the set survive the first wait?
    } const cases[] = {{event::manual_reset, true}, {event::auto_reset, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.mode == event::manual_reset ? "manual_reset" : "auto_reset");
        event ev(c.mode);
        EXPECT_FALSE(poll(ev)) << "a new event is not set";
        ev.set();
        EXPECT_TRUE(poll(ev));
        EXPECT_EQ(poll(ev), c.second_poll_after_set);
        ev.set();
        ev.reset();
        EXPECT_FALSE(poll(ev));
    }
}

// The documented use: another thread's set ends an interruptible wait with
// a limit, which otherwise ends by the limit.
TEST(Event, SetFromAnotherThreadEndsAnInterruptibleWait) {
    event ev(event::auto_reset);
    bool woke = false;
    std::atomic<bool> waiting{false};
    tavrin::thread waiter([&] {
        waiting = true;
        woke = this_thread::interruptible_wait(ev.native_handle(), std::chrono::seconds(60));
    });
    while (!waiting)
        this_thread::yield();
    ev.set();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(this_thread::interruptible_wait(ev.native_handle(), 50ms)) << "the one set was consumed";
}

TEST(Event, MovesHandTheHandleOnAndCloseItOnce) {
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    {
        event a(event::manual_reset);
        void* const h = a.native_handle();
        ASSERT_NE(h, nullptr);
        event b(std::move(a));
        EXPECT_EQ(a.native_handle(), nullptr);  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(b.native_handle(), h);
        a.set();  // nothing to set: no effect, no crash
        a.reset();
        event c(event::auto_reset);
        c = std::move(b);  // c's own event is closed here
        EXPECT_EQ(c.native_handle(), h);
        event& same = c;
        c = std::move(same);  // onto itself
        EXPECT_EQ(c.native_handle(), h);
        c.set();
        EXPECT_TRUE(poll(c));
    }
#if defined(TAVRIN_TEST_SEAMS)
    leaks.expect_unchanged();
#endif
}

TEST(Event, RefusedByTheKernelRaisesThreadResourceError) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event);
    EXPECT_THROW(event ev(event::manual_reset), tavrin::thread_resource_error);
    leaks.expect_unchanged();
#endif
}

}  // namespace
