// The lock inside a thread object: mutual exclusion under contention, one
// wake event made for all waiters, and the holder's double-lock error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::detail::record_lock;
using tavrin::detail::record_lock_holder;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr int iterations = 2000;
#else
constexpr int iterations = 20000;
#endif

TEST(RecordLock, ContendedLockExcludesAndMakesOneWakeEvent) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    {
        record_lock lock;
        constexpr int threads = 6;
        long counter = 0;  // guarded by `lock` only: TSan and the count catch a gap
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::vector<std::thread> pool;
        // Held while the workers arrive, so that every one of them has to
        // register as a waiter and sleep at least once.
        lock.lock();
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                for (int n = 0; n < iterations; ++n) {
                    lock.lock();
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    ++counter;
                    if (n % 64 == 0) std::this_thread::yield();  // make waiters queue up
                    inside.fetch_sub(1);
                    lock.unlock();
                }
            });
        }
        using tavrin::detail::record_lock_bits::waiter_mask;
        while ((lock.state.load() & waiter_mask) != threads) std::this_thread::yield();
        lock.unlock();
        for (auto& t : pool) t.join();
        EXPECT_EQ(counter, long(threads) * iterations);
        EXPECT_EQ(overlaps.load(), 0);
        EXPECT_EQ(lock.state.load(), 0u) << "no waiter, no wake pending, unlocked";
        // Contention made the event once, however many waited.
        EXPECT_NE(lock.wake_event.load(), nullptr);
        EXPECT_EQ(leaks.handle_delta(), 1);
    }
    leaks.expect_unchanged();
#endif
}

TEST(RecordLock, UncontendedLockMakesNoEvent) {
    record_lock lock;
    for (int i = 0; i < 3; ++i) {
        lock.lock();
        EXPECT_EQ(lock.state.load(), tavrin::detail::record_lock_bits::locked_bit);
        lock.unlock();
    }
    EXPECT_EQ(lock.state.load(), 0u);
    EXPECT_EQ(lock.wake_event.load(), nullptr);
}

TEST(RecordLock, RefusedWakeEventRaisesToTheWaiterAndLeavesTheHolderOwning) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    {
        record_lock lock;
        lock.lock();
        tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event);
        std::thread waiter([&] { EXPECT_THROW(lock.lock(), tavrin::thread_resource_error); });
        waiter.join();
        // The failed waiter stays counted (its registration cannot be taken
        // back safely) and never got the lock.
        EXPECT_EQ(lock.state.load(), tavrin::detail::record_lock_bits::locked_bit | 1u);
        lock.unlock();
        lock.lock();  // still usable
        lock.unlock();
    }
    leaks.expect_unchanged();
#endif
}

TEST(RecordLockHolder, LockingTwiceRaisesLockError) {
    record_lock lock;
    {
        record_lock_holder holder(lock);
        holder.lock();
        EXPECT_TRUE(holder.owns);
        try {
            holder.lock();
            FAIL() << "no error raised";
        } catch (tavrin::lock_error const& e) {
            EXPECT_STREQ(e.what(), "tavrin::lock_error");
        }
        EXPECT_EQ(lock.state.load(), tavrin::detail::record_lock_bits::locked_bit);
    }
    EXPECT_EQ(lock.state.load(), 0u) << "the holder unlocks when it ends";
}

}  // namespace
