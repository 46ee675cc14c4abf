// A program that defines functions of its own under the names of the
// library's loader notifications: the library's own thread-end handling
// must still reach its own code, so threads it did not start are cleaned.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

namespace {
std::atomic<int> own_calls{0};
}

// The program's own functions, unrelated to the library's.
extern "C" void on_thread_exit() { ++own_calls; }
extern "C" void on_process_exit() { ++own_calls; }

namespace {

// Runs in every build: the release build, where the library's symbols are
// most readily taken for the program's, matters most. The leak count needs
// the seams.
TEST(OwnNotificationNames, ThreadsTheLibraryDidNotStartAreStillCleaned) {
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    std::atomic<bool> exit_function_ran{false};
    std::thread t([&] {
        tavrin::this_thread::at_thread_exit([&] { exit_function_ran = true; });
        (void)tavrin::this_thread::get_id();
    });
    t.join();
    EXPECT_TRUE(exit_function_ran.load());
    EXPECT_EQ(own_calls.load(), 0) << "the library called the program's function";
#if defined(TAVRIN_TEST_SEAMS)
    leaks.expect_unchanged();
#endif
}

}  // namespace
