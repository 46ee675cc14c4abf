// The slot's whole life in one process: its creation refused at first use
// and retried, and its end at process detach. The tests run in this order
// and change process-wide state, so they have an executable of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
#include "tavrin/context/notifications.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

#if defined(TAVRIN_TEST_SEAMS)
namespace testing_hooks = tavrin::detail::testing;
#endif

TEST(SlotLifetime, ExhaustedIndexesRaiseToTheCreatorAndALaterStartRetries) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    ASSERT_EQ(testing_hooks::slot_index(), 0u) << "nothing made the slot before this test";
    tavrin_test::leak_check leaks;
    bool ran = false;
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::tls_alloc);
    EXPECT_THROW(tavrin::thread t([&] { ran = true; }), tavrin::thread_resource_error);
    EXPECT_FALSE(ran);
    EXPECT_EQ(testing_hooks::slot_index(), 0u);
    leaks.expect_unchanged();

    // Adoption meets the same refusal the same way.
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::tls_alloc);
    std::thread foreign(
        [] { EXPECT_THROW(testing_hooks::current_or_adopted(), tavrin::thread_resource_error); });
    foreign.join();
    leaks.expect_unchanged();

    {
        tavrin::thread t([&] { ran = true; });
        tavrin::platform::wait_one(t.native_handle(), tavrin::platform::infinite);
    }
    EXPECT_TRUE(ran);
    EXPECT_NE(testing_hooks::slot_index(), 0u);
    leaks.expect_unchanged();
#endif
}

TEST(SlotLifetime, ProcessDetachCleansTheCallingThreadThenFreesTheSlot) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    std::thread unloading([] {
        ASSERT_NE(testing_hooks::current_or_adopted(), nullptr);
        // The order the module entry uses for process detach.
        on_thread_exit();
        on_process_exit();
        EXPECT_EQ(testing_hooks::current_record(), nullptr);
    });
    unloading.join();
    leaks.expect_unchanged();
    EXPECT_EQ(testing_hooks::slot_index(), 0u);
    EXPECT_EQ(testing_hooks::current_record(), nullptr);
    std::thread other([] { EXPECT_EQ(testing_hooks::current_record(), nullptr); });
    other.join();
    // After the process detach no record can be kept: a clear error, and
    // nothing leaks.
    std::thread late(
        [] { EXPECT_THROW(testing_hooks::current_or_adopted(), tavrin::thread_resource_error); });
    late.join();
    leaks.expect_unchanged();
#endif
}

// A thread started after process detach could never reach its slot: the
// start is refused and nothing runs (posix delivers process detach inside
// exit() while other threads may still be starting threads).
TEST(SlotLifetime, StartingAThreadAfterProcessDetachIsRefusedWithNothingStarted) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    ASSERT_EQ(testing_hooks::slot_index(), 0u) << "runs after the process-detach test";
    tavrin_test::leak_check leaks;
    std::atomic<bool> ran{false};
    EXPECT_THROW(tavrin::thread t([&] { ran = true; }), tavrin::thread_resource_error);
    tavrin::platform::sleep_ms(20);
    EXPECT_FALSE(ran.load());
    leaks.expect_unchanged();
#endif
}

}  // namespace
