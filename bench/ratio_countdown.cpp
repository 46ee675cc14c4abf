// The rows of the ratio table for the semaphores, the latch and the
// barrier, beside the standard's types natively and KERNEL32's under wine
// (a semaphore object; a barrier of SRWLOCK and CONDITION_VARIABLE), since mingw's std
// waits are not reliable there.
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <span>
#include <vector>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/sync/barrier.hpp"
#include "tavrin/sync/latch.hpp"
#include "tavrin/sync/semaphore.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <barrier>
#  include <semaphore>
#endif

namespace {

namespace tb = tavrin_bench;
using tb::clock;
using tb::keep;
using tb::on_wine;
using tb::seconds_since;

#if defined(_WIN32)
// A KERNEL32 semaphore object with the standard's members.
struct anchor_semaphore {
    HANDLE h;
    explicit anchor_semaphore(long initial) : h(CreateSemaphoreW(nullptr, initial, 0x7FFFFFFF, nullptr)) {}
    ~anchor_semaphore() { CloseHandle(h); }
    void release(long n = 1) { ReleaseSemaphore(h, n, nullptr); }
    void acquire() { WaitForSingleObject(h, INFINITE); }
};
// A phase barrier of KERNEL32's own primitives (wine 8 has no
// SynchronizationBarrier): a generation under an SRWLOCK, its waiters on a
// CONDITION_VARIABLE that the phase's last arrival wakes all of.
struct anchor_barrier {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE phase_done = CONDITION_VARIABLE_INIT;
    long parties, left;
    unsigned long generation = 0;
    explicit anchor_barrier(long n) : parties(n), left(n) {}
    void arrive_and_wait() {
        AcquireSRWLockExclusive(&lock);
        unsigned long const mine = generation;
        if (--left == 0) {
            left = parties;
            ++generation;
            ReleaseSRWLockExclusive(&lock);
            WakeAllConditionVariable(&phase_done);
            return;
        }
        while (generation == mine)
            SleepConditionVariableSRW(&phase_done, &lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&lock);
    }
};
#else
using anchor_semaphore = std::counting_semaphore<>;
using anchor_barrier = std::barrier<>;
#endif

// ---- Uncontended ---------------------------------------------------------------

template <class S>
double release_acquire(std::int64_t n) {
    S s(0);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        s.release();
        s.acquire();
    }
    return seconds_since(start);
}

template <class L>
double latch_try_wait(std::int64_t n) {
    L l(0);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(l.try_wait());
    return seconds_since(start);
}

// ---- Release -> acquire between two threads --------------------------------------

// One operation is a round trip: two wakes, one each way.
template <class S>
double semaphore_ping_pong(std::int64_t n) {
    S to_other(0), to_self(0);
    tavrin::thread other([&] {
        for (std::int64_t i = 0; i < n; ++i) {
            to_other.acquire();
            to_self.release();
        }
    });
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        to_other.release();
        to_self.acquire();
    }
    double const s = seconds_since(start);
    other.join();
    return s;
}

// ---- One release of all to `Waiters` blocked acquirers ---------------------------------

// A round: release(Waiters) to waiters that all sleep in acquire, timed
// until every unit has been taken. Between rounds the waiters go back to
// sleep (untimed).
template <class S, int Waiters>
double release_all_to(std::int64_t n) {
    S s(0);
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::optional<tavrin::thread>> waiters(Waiters);
    tavrin::thread::attributes attrs;
    attrs.set_stack_size(64 * 1024);
    for (auto& w : waiters)
        w.emplace(attrs, [&] {
            for (;;) {
                s.acquire();
                if (stop.load(std::memory_order_relaxed)) return;
                taken.fetch_add(1, std::memory_order_release);
            }
        });
    double seconds = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // Let the waiters fall asleep again.
        for (int k = 0; k < 4; ++k)
            tavrin::this_thread::yield();
        taken.store(0, std::memory_order_relaxed);
        auto const start = clock::now();
        s.release(Waiters);
        while (taken.load(std::memory_order_acquire) != Waiters)
            tavrin::this_thread::yield();
        seconds += seconds_since(start);
    }
    stop = true;
    s.release(Waiters);
    for (auto& w : waiters)
        w->join();
    return seconds;
}

// ---- A barrier phase of `Threads` threads ------------------------------------------------

// One operation is one phase that every thread passes.
template <class B, int Threads>
double barrier_phases(std::int64_t n) {
    B b(Threads);
    std::vector<std::optional<tavrin::thread>> others(Threads - 1);
    tavrin::thread::attributes attrs;
    attrs.set_stack_size(64 * 1024);
    for (auto& t : others)
        t.emplace(attrs, [&b, n] {
            for (std::int64_t i = 0; i < n; ++i)
                b.arrive_and_wait();
        });
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        b.arrive_and_wait();
    double const s = seconds_since(start);
    for (auto& t : others)
        t->join();
    return s;
}

constexpr char const* semaphore_anchor = on_wine ? "semaphore object" : "std::counting_semaphore";
constexpr char const* barrier_anchor = on_wine ? "CONDITION_VARIABLE+SRWLOCK barrier" : "std::barrier";
constexpr std::int64_t fast_ops = on_wine ? 200 : 2000000;  // a kernel semaphore is a server call
constexpr std::int64_t wakes = on_wine ? 200 : 5000;
constexpr std::int64_t phases = on_wine ? 100 : 2000;

tavrin_bench::pair_row const rows[] = {
    {"semaphore release+acquire, uncontended", semaphore_anchor,
     &release_acquire<tavrin::counting_semaphore<>>, &release_acquire<anchor_semaphore>, fast_ops, 1.1},
    {"latch try_wait", "std::latch::try_wait", &latch_try_wait<tavrin::latch>, &latch_try_wait<std::latch>,
     on_wine ? 200000 : 2000000, 1.1},
    {"semaphore release->acquire ping-pong", semaphore_anchor,
     &semaphore_ping_pong<tavrin::counting_semaphore<>>, &semaphore_ping_pong<anchor_semaphore>, wakes, 1.1,
     true},
    {"semaphore release of all, 1 waiter", semaphore_anchor, &release_all_to<tavrin::counting_semaphore<>, 1>,
     &release_all_to<anchor_semaphore, 1>, on_wine ? 50 : 500},
    {"semaphore release of all, 16 waiters", semaphore_anchor,
     &release_all_to<tavrin::counting_semaphore<>, 16>, &release_all_to<anchor_semaphore, 16>,
     on_wine ? 20 : 200},
    {"semaphore release of all, 256 waiters", semaphore_anchor,
     &release_all_to<tavrin::counting_semaphore<>, 256>, &release_all_to<anchor_semaphore, 256>,
     on_wine ? 5 : 20},
    {"barrier phase, 2 threads", barrier_anchor, &barrier_phases<tavrin::barrier<>, 2>,
     &barrier_phases<anchor_barrier, 2>, phases},
    {"barrier phase, 16 threads", barrier_anchor, &barrier_phases<tavrin::barrier<>, 16>,
     &barrier_phases<anchor_barrier, 16>, phases / 4, 1.1},
    {"barrier phase, 64 threads", barrier_anchor, &barrier_phases<tavrin::barrier<>, 64>,
     &barrier_phases<anchor_barrier, 64>, phases / 16},
};

}  // namespace

namespace tavrin_bench {
std::span<pair_row const> countdown_rows() { return rows; }
}  // namespace tavrin_bench
