// tavrin::mutex and tavrin::timed_mutex: exclusion under contention with
// exact counts, the std lock wrappers, timed tries, and that taking a lock
// is no interruption point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "support/kit.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;

constexpr int increments = tavrin_test::scaled(200000, 20000);

void wait_for_flag(std::atomic<bool> const& flag) {
    while (!flag.load())
        this_thread::yield();
}

template <class M>
class MutexExclusion : public ::testing::Test {};
using mutex_types = ::testing::Types<tavrin::mutex, tavrin::timed_mutex>;
TYPED_TEST_SUITE(MutexExclusion, mutex_types);

// A plain (non-atomic) counter incremented under the lock by 4 threads
// released together: a lost update or an overlap shows as a wrong total
// (and as a race under TSan). The wrappers are mixed so that each of them
// is exercised as a standard Lockable.
TYPED_TEST(MutexExclusion, FourThreadsCountExactly) {
    TypeParam m;
    std::uint64_t counter = 0;
    bool inside = false;
    tavrin_test::start_line go(4);
    std::atomic<int> overlaps{0};
    auto body = [&](int which) {
        go.arrive_and_wait();
        for (int i = 0; i < increments; ++i) {
            auto step = [&] {
                if (inside) overlaps.fetch_add(1);
                inside = true;
                ++counter;
                inside = false;
            };
            switch ((i + which) % 4) {
                case 0: {
                    std::lock_guard<TypeParam> hold(m);
                    step();
                    break;
                }
                case 1: {
                    std::unique_lock<TypeParam> hold(m);
                    step();
                    break;
                }
                case 2: {
                    std::scoped_lock hold(m);
                    step();
                    break;
                }
                default:
                    while (!m.try_lock())
                        this_thread::yield();
                    step();
                    m.unlock();
            }
        }
    };
    tavrin::thread t[4] = {tavrin::thread(body, 0), tavrin::thread(body, 1), tavrin::thread(body, 2),
                           tavrin::thread(body, 3)};
    for (auto& x : t)
        x.join();
    EXPECT_EQ(counter, 4u * increments);
    EXPECT_EQ(overlaps.load(), 0);
}

// Threads that park on their sleepers, threads the library did not start
// (which sleep on the lock word) and timed tries that give up share one
// lock: each unlock that finds sleepers wakes one, whichever way it sleeps,
// so the count is exact and nobody is left asleep. The holders give the
// processor up now and then, so that the others sleep.
TEST(Mutex, SleepersOfEveryKindAndGivingUpTriesLoseNoWake) {
    tavrin::timed_mutex m;
    std::uint64_t counter = 0;
    constexpr int rounds = increments / 4;
    tavrin_test::start_line go(5);
    auto locker = [&] {
        go.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            std::lock_guard<tavrin::timed_mutex> hold(m);
            ++counter;
            if (i % 8 == 0) std::this_thread::yield();  // the others find it held and sleep
        }
    };
    int taken_by_tries = 0;
    auto trier = [&] {
        go.arrive_and_wait();
        for (int i = 0; i < rounds; ++i) {
            if (m.try_lock_for(std::chrono::microseconds(i % 50))) {
                ++counter;
                ++taken_by_tries;
                m.unlock();
            }
        }
    };
    tavrin::thread a(locker), b(locker), c(trier);
    std::thread d(locker), e(locker);
    a.join();
    b.join();
    c.join();
    d.join();
    e.join();
    EXPECT_EQ(counter, 4u * rounds + std::uint64_t(taken_by_tries));
}

// The thread let in by an unlock may destroy the mutex as soon as it has
// it: the unlocker touches nothing of the mutex after its exchange (a use
// after free shows under AddressSanitizer).
TEST(Mutex, TheThreadLetInMayDestroyTheMutexAtOnce) {
    for (int round = 0; round < tavrin_test::scaled(200, 50); ++round) {
        auto* const m = new tavrin::mutex;
        m->lock();
        std::atomic<bool> started{false};
        tavrin::thread t([&started, m] {
            started = true;
            m->lock();
            m->unlock();
            delete m;
        });
        wait_for_flag(started);
        if (round % 2 == 0) tavrin::thread::sleep(pt::microseconds(200));  // asleep, or about to be
        m->unlock();                                                       // the last touch of the mutex here
        t.join();
    }
}

TEST(Mutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    tavrin::mutex m;
    m.lock();
    bool got = true;
    tavrin::thread t([&] { got = m.try_lock(); });
    t.join();
    EXPECT_FALSE(got);
    m.unlock();
    tavrin::thread u([&] {
        got = m.try_lock();
        if (got) m.unlock();
    });
    u.join();
    EXPECT_TRUE(got);
}

// lock() sleeps through an interruption request: it takes the lock once it
// is free, and the request is still pending afterwards.
TEST(Mutex, LockIsNoInterruptionPoint) {
    tavrin::mutex m;
    m.lock();
    std::atomic<bool> started{false};
    bool took = false;
    bool still_requested = false;
    tavrin::thread t([&] {
        started = true;
        m.lock();
        took = true;
        still_requested = this_thread::interruption_requested();
        m.unlock();
    });
    wait_for_flag(started);
    t.interrupt();
    tavrin::thread::sleep(pt::milliseconds(20));
    m.unlock();
    t.join();
    EXPECT_TRUE(took);
    EXPECT_TRUE(still_requested);
}

// Each limit form, against a lock held by another thread throughout: false,
// and never before the limit. Lower bounds only, on the steady clock.
TEST(TimedMutex, TimedTriesGiveUpOnAHeldLock) {
    tavrin::timed_mutex m;
    std::atomic<bool> held{false}, release{false};
    tavrin::thread holder([&] {
        m.lock();
        held = true;
        wait_for_flag(release);
        m.unlock();
    });
    wait_for_flag(held);
    struct {
        char const* form;
        std::function<bool()> attempt;
    } const cases[] = {
        {"try_lock_for(chrono)", [&] { return m.try_lock_for(30ms); }},
        {"try_lock_for(time_span)", [&] { return m.try_lock_for(pt::milliseconds(30)); }},
        {"try_lock_until(steady)", [&] { return m.try_lock_until(std::chrono::steady_clock::now() + 30ms); }},
        {"try_lock_until(system)", [&] { return m.try_lock_until(std::chrono::system_clock::now() + 30ms); }},
        {"try_lock_until(ptime)", [&] { return m.try_lock_until(pt::utc_now() + pt::milliseconds(30)); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.form);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(c.attempt());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 29ms);
    }
    // Limits already passed are plain tries.
    EXPECT_FALSE(m.try_lock_for(-5ms));
    EXPECT_FALSE(m.try_lock_until(pt::ptime(pt::minus_infinity)));
    release = true;
    holder.join();
    EXPECT_TRUE(m.try_lock_for(0ms));
    m.unlock();
}

TEST(TimedMutex, TimedTryTakesALockReleasedDuringTheWait) {
    tavrin::timed_mutex m;
    m.lock();
    bool got = false;
    tavrin::thread t([&] {
        got = m.try_lock_for(pt::time_span(pt::plus_infinity));
        if (got) m.unlock();
    });
    tavrin::thread::sleep(pt::milliseconds(20));
    m.unlock();
    t.join();
    EXPECT_TRUE(got);
}

}  // namespace
