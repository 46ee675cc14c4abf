// The seams' record of the calling thread's waiting calls, on both backends:
// where one wait's run of calls ends and the next begins, and what a
// refused timer and a sleep leave in it.
#include <gtest/gtest.h>

#include "platform/platform_helpers.hpp"
#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {
namespace {

#if defined(TAVRIN_TEST_SEAMS)
using tavrin::platform::testing::last_wait_calls;
using tavrin::platform::testing::wait_calls;
#endif

TEST(WaitRecord, ARunEndsWhenAWaitAnswersAndTheNextCallStartsAfresh) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    owned_handle set(tp::create_event(true, true)), unset(tp::create_event(true, false));
    owned_handle timer(tp::create_timer());
    ASSERT_TRUE(tp::set_timer(timer.get(), -1000000000));  // 100 s from now
    tp::handle both[2] = {set.get(), timer.get()};
    EXPECT_EQ(tp::wait_any(2, both, tp::infinite), 0u);
    wait_calls c = last_wait_calls();
    EXPECT_TRUE(c.timer_requested);
    EXPECT_EQ(c.timer, timer.get());
    EXPECT_TRUE(c.timer_waited);
    EXPECT_EQ(c.passes, 1u);
    EXPECT_EQ(c.first_ms, tp::infinite);
    ASSERT_EQ(c.first_count, 2u);
    EXPECT_EQ(c.first_handles[0], set.get());

    // Signalled, timed out with a short limit, failed: each ends its run, so
    // each later call is the first of a new one.
    struct row {
        char const* name;
        tp::handle h;
        std::uint32_t ms;
        std::uint32_t result;
    } const rows[] = {{"signalled", set.get(), 0, 0},
                      {"timed out", unset.get(), 1, tp::wait_timeout},
                      {"failed", nullptr, 5, tp::wait_failed}};
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tp::wait_any(1, &r.h, r.ms), r.result);
        c = last_wait_calls();
        EXPECT_FALSE(c.timer_requested);
        EXPECT_FALSE(c.timer_waited);
        EXPECT_EQ(c.passes, 1u);
        EXPECT_EQ(c.first_ms, r.ms);
        ASSERT_EQ(c.first_count, 1u);
        EXPECT_EQ(c.first_handles[0], r.h);
    }
#endif
}

TEST(WaitRecord, RefusedTimerAndSleepAreRecorded) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    tp::sleep_ms(0);  // ends whatever run came before
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_timer);
    EXPECT_EQ(tp::create_timer(), nullptr);
    tp::sleep_ms(1);
    wait_calls const c = last_wait_calls();
    EXPECT_TRUE(c.timer_requested);
    EXPECT_EQ(c.timer, nullptr);
    EXPECT_FALSE(c.timer_waited);
    EXPECT_EQ(c.passes, 1u);
    EXPECT_EQ(c.first_ms, 1u);
    EXPECT_EQ(c.first_count, 0u);  // a sleep, no handles
    leaks.expect_unchanged();
#endif
}

}  // namespace
}  // namespace tavrin_test
