// The lock inside a thread object: mutual exclusion under contention, one
// wake event made for all waiters, and the holder's double-lock error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::detail::record_lock;
using tavrin::detail::record_lock_holder;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32) || \
    defined(TAVRIN_TEST_EMULATED)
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
        pool.reserve(static_cast<std::size_t>(threads));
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
        while ((lock.state.load() & waiter_mask) != threads)
            std::this_thread::yield();
        lock.unlock();
        for (auto& t : pool)
            t.join();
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

#if defined(TAVRIN_TEST_SEAMS)
// Waits (bounded) until `lock` counts `waiters` waiting threads.
bool wait_for_waiters(record_lock const& lock, std::uint32_t waiters) {
    using tavrin::detail::record_lock_bits::waiter_mask;
    for (int i = 0; i < 10000; ++i) {
        if ((lock.state.load() & waiter_mask) == waiters) return true;
        tavrin::platform::sleep_ms(1);
    }
    return false;
}
#endif

// A waiter whose wake event is refused raises and leaves no trace, so once
// events can be had again the lock behaves as a new one: the next waiter
// that has to sleep is woken by the next unlock.
TEST(RecordLock, RefusedWakeEventLeavesNoTraceAndTheNextWaiterIsWoken) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    using tavrin::detail::record_lock_bits::locked_bit;
    using tavrin::platform::testing::service;
    tavrin_test::leak_check leaks;
    {
        record_lock lock;
        lock.lock();
        tavrin::platform::testing::fail_next(service::create_event, 2);
        std::thread refused([&] { EXPECT_THROW(lock.lock(), tavrin::thread_resource_error); });
        refused.join();
        EXPECT_EQ(lock.state.load(), locked_bit) << "the refused waiter is not counted";
        EXPECT_NO_THROW(lock.unlock());
        tavrin::platform::testing::clear_failures();
        EXPECT_EQ(lock.state.load(), 0u);

        lock.lock();
        using tavrin::detail::record_lock_bits::waiter_mask;
        std::uint32_t const counted = lock.state.load() & waiter_mask;
        std::atomic<bool> got{false};
        std::thread sleeper([&] {
            lock.lock();
            got = true;
            lock.unlock();
        });
        EXPECT_TRUE(wait_for_waiters(lock, counted + 1));
        lock.unlock();
        bool woken = false;
        for (int i = 0; i < 10000 && !(woken = got.load()); ++i)
            tavrin::platform::sleep_ms(1);
        EXPECT_TRUE(woken) << "the unlock did not wake the waiter";
        while (!got.load()) {  // set it free by hand so the test ends
            tavrin::platform::set_event(lock.wake_event.load());
            tavrin::platform::sleep_ms(1);
        }
        sleeper.join();
        EXPECT_EQ(lock.state.load(), 0u);
    }
    leaks.expect_unchanged();
#endif
}

// With every event refused, a caller that must not fail waits by other
// means until the lock is free, and nothing is made or counted meanwhile.
TEST(RecordLock, LockWithoutFailingWaitsOutRefusedEvents) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    using tavrin::platform::testing::service;
    tavrin_test::leak_check leaks;
    {
        record_lock lock;
        lock.lock();
        tavrin::platform::testing::fail_next(service::create_event, 1000000);
        std::atomic<bool> got{false};
        std::thread waiter([&] {
            lock.lock_without_failing();
            got = true;
            lock.unlock();
        });
        tavrin::platform::sleep_ms(20);
        EXPECT_FALSE(got.load()) << "took a held lock";
        lock.unlock();
        waiter.join();
        EXPECT_TRUE(got.load());
        EXPECT_EQ(lock.state.load(), 0u);
        EXPECT_EQ(lock.wake_event.load(), nullptr);
    }
    leaks.expect_unchanged();
#endif
}

// A holder manages the lock of a thread object; the object's queries take
// that lock, so one that returns shows the lock free again.
TEST(RecordLockHolder, LockingTwiceRaisesLockErrorAndEndingUnlocks) {
    tavrin::thread t;
    {
        record_lock_holder holder(t);
        EXPECT_EQ(holder.target, &t);
        EXPECT_FALSE(holder.owns);
        holder.lock();
        EXPECT_TRUE(holder.owns);
        try {
            holder.lock();
            FAIL() << "no error raised";
        } catch (tavrin::lock_error const& e) {
            EXPECT_STREQ(e.what(), "tavrin::lock_error");
        }
        EXPECT_TRUE(holder.owns);
    }
    EXPECT_FALSE(t.joinable()) << "the holder unlocks when it ends";
}

}  // namespace
