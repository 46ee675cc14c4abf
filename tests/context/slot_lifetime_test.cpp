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

// posix delivers process detach from exit() while other threads run on;
// win32 only once the others have ended (or must have).
TEST(SlotLifetime, ProcessDetachCleansTheCallingThreadAndLeavesRunningThreadsTheirStorage) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    static std::atomic<int> disposed{0};
    static tavrin::thread_specific_ptr<int> value([](int* p) {
        ++disposed;
        delete p;
    });
    std::atomic<int> step{0};
    std::thread survivor([&] {
        value.reset(new int(1));
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
#  if !defined(_WIN32)
        // After process detach: its own storage, as before.
        value.reset(new int(2));
        EXPECT_EQ(*value, 2);
        tavrin::this_thread::at_thread_exit([] { ++disposed; });
#  endif
    });
    while (step.load() != 1)
        std::this_thread::yield();
    std::thread unloading([] {
        ASSERT_NE(testing_hooks::current_or_adopted(), nullptr);
        // The order the module entry uses for process detach.
        on_thread_exit();
        on_process_exit();
        EXPECT_EQ(testing_hooks::current_record(), nullptr);
    });
    unloading.join();
#  if defined(_WIN32)
    // The slot is gone: no thread has a record any more.
    EXPECT_EQ(testing_hooks::slot_index(), 0u);
    EXPECT_EQ(testing_hooks::current_record(), nullptr);
    step = 2;
    survivor.join();
    EXPECT_EQ(disposed.load(), 0) << "a withdrawn record was cleaned";
    // After the process detach no record can be kept: a clear error.
    std::thread late(
        [] { EXPECT_THROW(testing_hooks::current_or_adopted(), tavrin::thread_resource_error); });
    late.join();
    // (A thread running at that point cannot exist on win32: the test's
    // survivor only shows that its withdrawn record is left alone.)
#  else
    // The slot stays: the survivor keeps its record and storage, and is
    // cleaned at its end (both values disposed of, its exit function run).
    EXPECT_NE(testing_hooks::slot_index(), 0u);
    step = 2;
    survivor.join();
    EXPECT_EQ(disposed.load(), 3);
    // A thread first seen now is served and cleaned too.
    std::thread late([] {
        value.reset(new int(3));
        EXPECT_EQ(*value, 3);
    });
    late.join();
    EXPECT_EQ(disposed.load(), 4);
    leaks.expect_unchanged();
#  endif
#endif
}

// No thread is started after process detach, the process is ending (on
// win32 the slot is gone too): the start is refused and nothing runs
// (posix delivers process detach inside exit() while other threads may
// still be starting threads).
TEST(SlotLifetime, StartingAThreadAfterProcessDetachIsRefusedWithNothingStarted) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Runs after the process-detach test.
    tavrin_test::leak_check leaks;
    std::atomic<bool> ran{false};
    EXPECT_THROW(tavrin::thread t([&] { ran = true; }), tavrin::thread_resource_error);
    tavrin::platform::sleep_ms(20);
    EXPECT_FALSE(ran.load());
    leaks.expect_unchanged();
#endif
}

}  // namespace
