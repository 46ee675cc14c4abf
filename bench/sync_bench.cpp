// The mutex, the condition variable and the event, each beside its
// counterparts in the same run. Natively the anchors are std::mutex,
// std::condition_variable and std::condition_variable_any (with
// request_stop for the interrupt); on win32 KERNEL32's own SRWLOCK and
// CONDITION_VARIABLE (mingw's condition_variable_any hangs under wine).
//   - mutex: uncontended lock+unlock; 4 threads contending (time per
//     lock+unlock of all threads together, so lower is more throughput);
//   - notify_one / notify_all with nobody waiting;
//   - notify-to-wake ping-pong: two threads take turns under one lock, each
//     waking the other (one iteration is two wakes);
//   - interrupt-to-wake: two threads blocked in a condition-variable wait
//     wake each other by interrupt() (one iteration is two wakes and two
//     throws), beside condition_variable_any woken by request_stop, and the
//     throw and catch of thread_interrupted on its own (in one frame, and as
//     the library delivers it: a request on the calling thread consumed by
//     interruption_point, unwinding out of the library);
//   - 512 waiters woken by one notify_all: the time until all have the
//     lock back and have counted themselves.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <version>
#if defined(__cpp_lib_jthread) && !defined(_WIN32)
#  include <stop_token>
#  define TAVRIN_BENCH_STD_STOP 1
#endif
#if defined(_WIN32)
#  include <windows.h>
#endif

#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;

template <class Loop>
void on_library_thread(Loop loop) {
    tavrin::thread t(loop);
    t.join();
}

void spin_until(std::atomic<bool> const& flag) {
    while (!flag.load(std::memory_order_acquire))
        tavrin::this_thread::yield();
}

#if defined(_WIN32)
// KERNEL32's slim lock as a Lockable, and its condition variable with the
// interface the benchmarks use.
struct srw_mutex {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
};
struct kernel_condition_variable {
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
    void notify_one() { WakeConditionVariable(&cv_); }
    void notify_all() { WakeAllConditionVariable(&cv_); }
    template <class Predicate>
    void wait(std::unique_lock<srw_mutex>& lk, Predicate pred) {
        while (!pred())
            SleepConditionVariableSRW(&cv_, &lk.mutex()->lock_, INFINITE, 0);
    }
};
#endif

// ---- Mutex --------------------------------------------------------------------

template <class M>
void mutex_uncontended(benchmark::State& state) {
    M m;
    for (auto _ : state) {
        m.lock();
        benchmark::ClobberMemory();
        m.unlock();
    }
}
void BM_mutex_uncontended_tavrin_mutex(benchmark::State& state) { mutex_uncontended<tavrin::mutex>(state); }
BENCHMARK(BM_mutex_uncontended_tavrin_mutex)->Unit(benchmark::kNanosecond);
void BM_mutex_uncontended_std_mutex(benchmark::State& state) { mutex_uncontended<std::mutex>(state); }
BENCHMARK(BM_mutex_uncontended_std_mutex)->Unit(benchmark::kNanosecond);
#if defined(_WIN32)
void BM_mutex_uncontended_srwlock(benchmark::State& state) { mutex_uncontended<srw_mutex>(state); }
BENCHMARK(BM_mutex_uncontended_srwlock)->Unit(benchmark::kNanosecond);
#endif

// Four threads, each `per_thread` lock / increment / unlock; the state's
// iterations count rounds of the whole exercise.
template <class M>
void mutex_4_threads(benchmark::State& state) {
    constexpr int threads = 4;
    constexpr int per_thread = 20000;
    for (auto _ : state) {
        state.PauseTiming();
        M m;
        std::uint64_t counter = 0;
        std::atomic<bool> go{false};
        std::atomic<int> ready{0};
        std::optional<tavrin::thread> t[threads];
        for (auto& x : t) {
            x.emplace([&] {
                ready.fetch_add(1);
                spin_until(go);
                for (int i = 0; i < per_thread; ++i) {
                    m.lock();
                    ++counter;
                    m.unlock();
                }
            });
        }
        while (ready.load() != threads)
            tavrin::this_thread::yield();
        state.ResumeTiming();
        go.store(true, std::memory_order_release);
        for (auto& x : t)
            x->join();
        benchmark::DoNotOptimize(counter);
    }
}
void BM_mutex_4_threads_tavrin_mutex(benchmark::State& state) { mutex_4_threads<tavrin::mutex>(state); }
BENCHMARK(BM_mutex_4_threads_tavrin_mutex)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_mutex_4_threads_std_mutex(benchmark::State& state) { mutex_4_threads<std::mutex>(state); }
BENCHMARK(BM_mutex_4_threads_std_mutex)->UseRealTime()->Unit(benchmark::kMillisecond);
#if defined(_WIN32)
void BM_mutex_4_threads_srwlock(benchmark::State& state) { mutex_4_threads<srw_mutex>(state); }
BENCHMARK(BM_mutex_4_threads_srwlock)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

// ---- Notify with nobody waiting -------------------------------------------------

template <class CV, bool all>
void notify_no_waiter(benchmark::State& state) {
    CV cv;
    for (auto _ : state) {
        if constexpr (all)
            cv.notify_all();
        else
            cv.notify_one();
        benchmark::ClobberMemory();
    }
}
void BM_notify_no_waiter_tavrin_cv_one(benchmark::State& state) {
    notify_no_waiter<tavrin::condition_variable, false>(state);
}
BENCHMARK(BM_notify_no_waiter_tavrin_cv_one)->Unit(benchmark::kNanosecond);
void BM_notify_no_waiter_tavrin_cv_all(benchmark::State& state) {
    notify_no_waiter<tavrin::condition_variable, true>(state);
}
BENCHMARK(BM_notify_no_waiter_tavrin_cv_all)->Unit(benchmark::kNanosecond);
#if defined(_WIN32)
void BM_notify_no_waiter_kernel_cv_one(benchmark::State& state) {
    notify_no_waiter<kernel_condition_variable, false>(state);
}
BENCHMARK(BM_notify_no_waiter_kernel_cv_one)->Unit(benchmark::kNanosecond);
#else
void BM_notify_no_waiter_std_cv_one(benchmark::State& state) {
    notify_no_waiter<std::condition_variable, false>(state);
}
BENCHMARK(BM_notify_no_waiter_std_cv_one)->Unit(benchmark::kNanosecond);
void BM_notify_no_waiter_std_cv_any_one(benchmark::State& state) {
    notify_no_waiter<std::condition_variable_any, false>(state);
}
BENCHMARK(BM_notify_no_waiter_std_cv_any_one)->Unit(benchmark::kNanosecond);
void BM_notify_no_waiter_std_cv_any_all(benchmark::State& state) {
    notify_no_waiter<std::condition_variable_any, true>(state);
}
BENCHMARK(BM_notify_no_waiter_std_cv_any_all)->Unit(benchmark::kNanosecond);
#endif

// ---- Notify-to-wake ping-pong ---------------------------------------------------

template <class M, class CV>
void ping_pong(benchmark::State& state) {
    M m;
    CV cv;
    int turn = 0;  // 1: the other side's turn; 0: the benchmark's
    bool stop = false;
    tavrin::thread other([&] {
        std::unique_lock<M> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            cv.notify_one();
        }
    });
    on_library_thread([&] {
        for (auto _ : state) {
            std::unique_lock<M> lk(m);
            turn = 1;
            cv.notify_one();
            cv.wait(lk, [&] { return turn == 0; });
        }
        std::unique_lock<M> lk(m);
        stop = true;
        cv.notify_one();
    });
    other.join();
}
void BM_ping_pong_tavrin_mutex_tavrin_cv(benchmark::State& state) {
    ping_pong<tavrin::mutex, tavrin::condition_variable>(state);
}
BENCHMARK(BM_ping_pong_tavrin_mutex_tavrin_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#if defined(_WIN32)
void BM_ping_pong_srwlock_tavrin_cv(benchmark::State& state) {
    ping_pong<srw_mutex, tavrin::condition_variable>(state);
}
BENCHMARK(BM_ping_pong_srwlock_tavrin_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_ping_pong_srwlock_kernel_cv(benchmark::State& state) {
    ping_pong<srw_mutex, kernel_condition_variable>(state);
}
BENCHMARK(BM_ping_pong_srwlock_kernel_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#else
void BM_ping_pong_std_mutex_tavrin_cv(benchmark::State& state) {
    ping_pong<std::mutex, tavrin::condition_variable>(state);
}
BENCHMARK(BM_ping_pong_std_mutex_tavrin_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_ping_pong_std_mutex_std_cv_any(benchmark::State& state) {
    ping_pong<std::mutex, std::condition_variable_any>(state);
}
BENCHMARK(BM_ping_pong_std_mutex_std_cv_any)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_ping_pong_std_mutex_std_cv(benchmark::State& state) {
    ping_pong<std::mutex, std::condition_variable>(state);
}
BENCHMARK(BM_ping_pong_std_mutex_std_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

// ---- Interrupt-to-wake ----------------------------------------------------------

#if defined(_WIN32)
constexpr int interrupt_wakes = 300;  // wine answers each wait through its server
#else
constexpr int interrupt_wakes = 20000;
#endif

// Blocks in a condition-variable wait that nothing notifies, until
// interrupted.
void wait_in_condition_variable_until_interrupted(tavrin::mutex& m, tavrin::condition_variable& cv) {
    std::unique_lock<tavrin::mutex> lk(m);
    try {
        for (;;)
            cv.wait(lk);
    } catch (tavrin::thread_interrupted const&) {
    }
}

void BM_interrupt_to_wake_condition_variable(benchmark::State& state) {
    tavrin::mutex ma, mb;
    tavrin::condition_variable cva, cvb;
    std::atomic<tavrin::thread*> first{nullptr};
    std::atomic<bool> stop{false};
    tavrin::thread second([&] {
        while (!first.load())
            tavrin::this_thread::yield();
        for (;;) {
            wait_in_condition_variable_until_interrupted(mb, cvb);
            if (stop) return;
            first.load()->interrupt();
        }
    });
    tavrin::thread a([&] {
        for (auto _ : state) {
            second.interrupt();
            wait_in_condition_variable_until_interrupted(ma, cva);
        }
        stop = true;
        second.interrupt();
    });
    first = &a;
    a.join();
    second.join();
}
BENCHMARK(BM_interrupt_to_wake_condition_variable)
    ->UseRealTime()
    ->Iterations(interrupt_wakes)
    ->Unit(benchmark::kMicrosecond);

void BM_throw_catch_thread_interrupted(benchmark::State& state) {
    for (auto _ : state) {
        try {
            throw tavrin::thread_interrupted();
        } catch (tavrin::thread_interrupted const&) {
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_throw_catch_thread_interrupted)->Unit(benchmark::kNanosecond);

// The same exception as the library delivers it: a request on the calling
// thread, consumed by interruption_point inside the library, caught out
// here (the unwinding crosses from the library into the program). No
// thread sleeps or wakes.
void BM_delivered_thread_interrupted(benchmark::State& state) {
    std::atomic<tavrin::thread*> self{nullptr};
    tavrin::thread t([&] {
        while (!self.load())
            tavrin::this_thread::yield();
        for (auto _ : state) {
            self.load()->interrupt();
            try {
                tavrin::this_thread::interruption_point();
            } catch (tavrin::thread_interrupted const&) {
                benchmark::ClobberMemory();
            }
        }
    });
    self = &t;
    t.join();
}
BENCHMARK(BM_delivered_thread_interrupted)->UseRealTime()->Unit(benchmark::kNanosecond);

#if defined(TAVRIN_BENCH_STD_STOP)
// One side of the std ping-pong: a fresh stop source for every wake, made
// before the run (a stop source can be stopped only once).
struct std_side {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_ptr<std::stop_source[]> sources{new std::stop_source[interrupt_wakes + 1]};

    void wait_for(int round) {
        std::unique_lock<std::mutex> hold(lock);
        woken.wait(hold, sources[round].get_token(), [] { return false; });
    }
    void wake(int round) { sources[round].request_stop(); }
};

void BM_interrupt_to_wake_std_condition_variable_any(benchmark::State& state) {
    auto a = std::make_unique<std_side>();
    auto b = std::make_unique<std_side>();
    tavrin::thread second([&] {
        for (int round = 0; round <= interrupt_wakes; ++round) {
            b->wait_for(round);
            if (round == interrupt_wakes) return;
            a->wake(round);
        }
    });
    int round = 0;
    for (auto _ : state) {
        b->wake(round);
        a->wait_for(round);
        ++round;
    }
    b->wake(interrupt_wakes);
    second.join();
}
BENCHMARK(BM_interrupt_to_wake_std_condition_variable_any)
    ->UseRealTime()
    ->Iterations(interrupt_wakes)
    ->Unit(benchmark::kMicrosecond);
#endif

// ---- 512 waiters, one notify_all --------------------------------------------------

template <class M, class CV>
void notify_all_512(benchmark::State& state) {
    constexpr int n = 512;
    M m;
    CV cv;
    int generation = 0;
    int waiting = 0;
    bool stop = false;
    std::atomic<int> woken{0};
    std::vector<std::optional<tavrin::thread>> t(n);
    tavrin::thread::attributes attrs;
    attrs.set_stack_size(64 * 1024);  // 512 threads fit a 32-bit process
    for (auto& x : t) {
        x.emplace(attrs, [&] {
            std::unique_lock<M> lk(m);
            for (;;) {
                int const seen = generation;
                ++waiting;
                cv.wait(lk, [&] { return generation != seen || stop; });
                if (stop) return;
                woken.fetch_add(1, std::memory_order_release);
            }
        });
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (;;) {
            std::unique_lock<M> lk(m);
            if (waiting == n) {
                waiting = 0;
                woken.store(0);
                ++generation;
                break;
            }
            lk.unlock();
            tavrin::this_thread::yield();
        }
        state.ResumeTiming();
        cv.notify_all();
        while (woken.load(std::memory_order_acquire) != n)
            tavrin::this_thread::yield();
    }
    {
        std::unique_lock<M> lk(m);
        stop = true;
    }
    cv.notify_all();
    for (auto& x : t)
        x->join();
}
void BM_notify_all_512_tavrin_mutex_tavrin_cv(benchmark::State& state) {
    notify_all_512<tavrin::mutex, tavrin::condition_variable>(state);
}
BENCHMARK(BM_notify_all_512_tavrin_mutex_tavrin_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#if defined(_WIN32)
void BM_notify_all_512_srwlock_kernel_cv(benchmark::State& state) {
    notify_all_512<srw_mutex, kernel_condition_variable>(state);
}
BENCHMARK(BM_notify_all_512_srwlock_kernel_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#else
void BM_notify_all_512_std_mutex_std_cv_any(benchmark::State& state) {
    notify_all_512<std::mutex, std::condition_variable_any>(state);
}
BENCHMARK(BM_notify_all_512_std_mutex_std_cv_any)->UseRealTime()->Unit(benchmark::kMicrosecond);
void BM_notify_all_512_std_mutex_std_cv(benchmark::State& state) {
    notify_all_512<std::mutex, std::condition_variable>(state);
}
BENCHMARK(BM_notify_all_512_std_mutex_std_cv)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
