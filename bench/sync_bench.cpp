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
#include <mutex>
#include <optional>
#include <vector>

#include "support/scaffolds.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin_bench::each_iteration;
using tavrin_bench::on_library_thread;
#if defined(_WIN32)
using tavrin_bench::kernel_condition_variable;
using tavrin_bench::srw_mutex;
#endif

// ---- Mutex --------------------------------------------------------------------

template <class M>
void mutex_uncontended(benchmark::State& state) {
    tavrin_bench::lock_unlock<M>(each_iteration(state));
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
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<tavrin_bench::contention<M>> c;
        c.emplace(20000);
        state.ResumeTiming();
        c->run();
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
    tavrin_bench::notify_no_waiter<CV, all>(each_iteration(state));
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
    tavrin_bench::notify_ping_pong<M, CV>(each_iteration(state));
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

// Under wine every wait is answered through its server: fewer there.
constexpr int interrupt_wakes = tavrin_bench::on_wine ? 300 : 20000;

void BM_interrupt_to_wake_condition_variable(benchmark::State& state) {
    tavrin::mutex m[2];
    tavrin::condition_variable cv[2];
    tavrin_bench::interrupt_ping_pong(
        [&](int side) { tavrin_bench::wait_in_condition_variable_until_interrupted(m[side], cv[side]); },
        each_iteration(state));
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

#if !defined(_WIN32)
void BM_interrupt_to_wake_std_condition_variable_any(benchmark::State& state) {
    tavrin_bench::std_stop_ping_pong<tavrin::thread>(
        interrupt_wakes, [] {}, each_iteration(state));
}
BENCHMARK(BM_interrupt_to_wake_std_condition_variable_any)
    ->UseRealTime()
    ->Iterations(interrupt_wakes)
    ->Unit(benchmark::kMicrosecond);
#endif

// ---- 512 waiters, one notify_all --------------------------------------------------

template <class M, class CV>
void notify_all_512(benchmark::State& state) {
    tavrin_bench::notify_all_crowd<M, CV> crowd;
    for (auto _ : state) {
        state.PauseTiming();
        crowd.gather();
        state.ResumeTiming();
        crowd.wake_all();
    }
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
