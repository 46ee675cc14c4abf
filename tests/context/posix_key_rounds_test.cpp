// posix only: threads that use the library from a user's pthread key
// destructor, during glibc's rounds of key destructors at thread end. The
// rounds are bounded (PTHREAD_DESTRUCTOR_ITERATIONS): a record made in a
// round after which the library's own key destructor no longer runs could
// never be cleaned. Its own executable: it changes process-wide state (a
// pthread key, the thread-local-storage indexes).
#include <limits.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace tp = tavrin::platform;

// Ends the process if `body` has not returned within the limit: a thread
// end that loops through its rounds for ever shows as a hang.
template <class F>
void within_seconds(int seconds, F body) {
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < seconds * 100 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done.load()) {
            std::fprintf(stderr, "watchdog: no end after %d s\n", seconds);
            std::abort();
        }
    });
    body();
    done = true;
    watchdog.join();
}

pthread_key_t user_key;
int user_marker;
std::atomic<int> rounds{0};
std::atomic<int> adopted{0};
std::atomic<int> refused{0};
std::atomic<int> exit_functions_run{0};

// Re-arms itself, so glibc runs every round it allows, and uses the library
// in each: each adoption is served, and cleaned (its exit function runs) in
// the same round by the library's key, which comes after the program's.
[[maybe_unused]] void rearming_destructor(void*) {
    ++rounds;
    pthread_setspecific(user_key, &user_marker);
    try {
        (void)tavrin::this_thread::get_id();
        tavrin::this_thread::at_thread_exit([] { ++exit_functions_run; });
        ++adopted;
    } catch (tavrin::thread_resource_error const&) {
        ++refused;
    }
}

// Uses the library once, from an early round (a destructor that logs the
// thread's id, say): that is served, and cleaned in a later round.
[[maybe_unused]] pthread_key_t using_key;
std::atomic<int> served{0};
std::atomic<int> served_exit_functions_run{0};
[[maybe_unused]] void using_destructor(void*) {
    try {
        (void)tavrin::this_thread::get_id();
        tavrin::this_thread::at_thread_exit([] { ++served_exit_functions_run; });
        ++served;
    } catch (tavrin::thread_resource_error const&) {
    }
}

// Uses the library for the first time only in the last round glibc runs
// (re-arming itself until then): the library's key, armed by that use,
// still runs after it in that round and cleans the thread's record.
pthread_key_t last_round_key;
std::atomic<int> last_round_uses{0};
std::atomic<int> last_round_refused{0};
std::atomic<int> last_round_exit_functions_run{0};
[[maybe_unused]] void last_round_destructor(void* value) {
    auto const round = reinterpret_cast<std::uintptr_t>(value);
    if (round < PTHREAD_DESTRUCTOR_ITERATIONS) {
        pthread_setspecific(last_round_key, reinterpret_cast<void*>(round + 1));
        return;
    }
    ++last_round_uses;
    try {
        (void)tavrin::this_thread::get_id();
        tavrin::this_thread::at_thread_exit([] { ++last_round_exit_functions_run; });
    } catch (tavrin::thread_resource_error const&) {
        ++last_round_refused;
    }
}

// An index freed and handed out again reads null on a live thread that held
// a value under it, while threads that may reuse dead threads' memory come
// and go.
[[maybe_unused]] void expect_new_index_reads_null_everywhere() {
    std::uint32_t index = tp::tls_alloc();
    ASSERT_NE(index, tp::tls_out_of_indexes);
    std::atomic<int> step{0};
    void* seen_again = &user_marker;
    std::thread holder([&] {
        tp::tls_set(index, &user_marker);
        step = 1;
        while (step.load() != 2)
            std::this_thread::yield();
        seen_again = tp::tls_get(index);
    });
    while (step.load() != 1)
        std::this_thread::yield();
    for (int i = 0; i < 8; ++i)
        std::thread([] { (void)tavrin::this_thread::get_id(); }).join();
    tp::tls_free(index);
    std::uint32_t again = tp::tls_alloc();
    EXPECT_EQ(again, index) << "the lowest free index is handed out again";
    step = 2;
    holder.join();
    EXPECT_EQ(seen_again, nullptr) << "a handed-out index kept a live thread's old value";
    tp::tls_free(again);
}

TEST(PosixKeyRounds, ADestructorUsingTheLibraryOnceIsServedAndCleaned) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    ASSERT_EQ(pthread_key_create(&using_key, using_destructor), 0);
    std::thread([] { (void)tavrin::this_thread::get_id(); }).join();
    tavrin_test::leak_check leaks;
    constexpr int threads = 4;
    for (int i = 0; i < threads; ++i) {
        bool adopt_early = i % 2 == 0;
        std::thread([adopt_early] {
            pthread_setspecific(using_key, &user_marker);
            if (adopt_early) (void)tavrin::this_thread::get_id();
        }).join();
    }
    EXPECT_EQ(served.load(), threads) << "an early round refused the library";
    EXPECT_EQ(served_exit_functions_run.load(), threads);
    leaks.expect_unchanged();
    pthread_key_delete(using_key);
#endif
}

TEST(PosixKeyRounds, AdoptionInEveryKeyDestructorRoundIsCleanedOrRefused) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer ends a thread's own state from a key destructor of its
    // own in the last round; anything the thread runs after that in the
    // round (this test's destructor allocates) crashes inside the sanitizer.
    GTEST_SKIP() << "ThreadSanitizer cannot run code in the last round of key destructors";
#endif
#if defined(TAVRIN_TEST_SEAMS)
    ASSERT_EQ(pthread_key_create(&user_key, rearming_destructor), 0);
    // Warm up the slot and the stack cache before the baseline.
    std::thread([] { (void)tavrin::this_thread::get_id(); }).join();
    tavrin_test::leak_check leaks;
    constexpr int threads = 8;
    within_seconds(20, [&] {
        for (int i = 0; i < threads; ++i) {
            // Half were adopted in their lives, half first in a destructor.
            bool adopt_early = i % 2 == 0;
            std::thread([adopt_early] {
                pthread_setspecific(user_key, &user_marker);
                if (adopt_early) (void)tavrin::this_thread::get_id();
            }).join();
        }
    });
    EXPECT_EQ(rounds.load(), threads * PTHREAD_DESTRUCTOR_ITERATIONS);
    EXPECT_EQ(adopted.load(), rounds.load()) << "a round refused the library";
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(exit_functions_run.load(), rounds.load())
        << "a record made in a destructor round was never cleaned";
    leaks.expect_unchanged();
    pthread_setspecific(user_key, nullptr);
    pthread_key_delete(user_key);

    // Threads that reuse the dead threads' memory come and go, and the
    // per-thread values stay each thread's own.
    within_seconds(20, [&] { expect_new_index_reads_null_everywhere(); });
    leaks.expect_unchanged();
#endif
}

TEST(PosixKeyRounds, AThreadFirstSeenInTheLastRoundIsCleanedAndLeavesOtherThreadsAlone) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot run code in the last round of key destructors";
#endif
#if defined(TAVRIN_TEST_SEAMS)
    ASSERT_EQ(pthread_key_create(&last_round_key, last_round_destructor), 0);
    std::thread([] { (void)tavrin::this_thread::get_id(); }).join();
    tavrin_test::leak_check leaks;
    constexpr int threads = 4;
    within_seconds(20, [&] {
        for (int i = 0; i < threads; ++i)
            std::thread([] { pthread_setspecific(last_round_key, reinterpret_cast<void*>(1)); }).join();
        EXPECT_EQ(last_round_uses.load(), threads);
        EXPECT_EQ(last_round_refused.load(), 0);
        EXPECT_EQ(last_round_exit_functions_run.load(), threads)
            << "a record made in the last round was never cleaned";
        leaks.expect_unchanged();
        expect_new_index_reads_null_everywhere();
    });
    leaks.expect_unchanged();
    pthread_key_delete(last_round_key);
#endif
}

}  // namespace
