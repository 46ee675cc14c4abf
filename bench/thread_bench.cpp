// Starting and ending threads, and the done path of one-time
// initialisation, each beside its anchor in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;

// Start an empty thread and wait for it to end.
void BM_tavrin_thread_start_end(benchmark::State& state) {
    for (auto _ : state) {
        tavrin::thread t([] {});
        platform::wait_one(t.native_handle(), platform::infinite);
    }
}
BENCHMARK(BM_tavrin_thread_start_end)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_std_thread_start_join(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_std_thread_start_join)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The kernel's own suspended start, resume, wait and close, without a record.
unsigned TAVRIN_THREAD_CALL empty_routine(void*) { return 0; }

void BM_platform_thread_start_end(benchmark::State& state) {
    for (auto _ : state) {
        std::uint32_t id = 0;
        platform::handle h = platform::create_suspended_thread(&empty_routine, nullptr, &id);
        platform::resume_thread(h);
        platform::wait_one(h, platform::infinite);
        platform::close_handle(h);
    }
}
BENCHMARK(BM_platform_thread_start_end)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 10,000 threads started and ended one after another (one round under
// wine, where a thread costs about a millisecond and a half).
#if defined(_WIN32)
constexpr int rounds_of_10000 = 1;
#else
constexpr int rounds_of_10000 = 3;
#endif

void BM_tavrin_thread_10000_in_turn(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            tavrin::thread t([] {});
            platform::wait_one(t.native_handle(), platform::infinite);
        }
    }
}
BENCHMARK(BM_tavrin_thread_10000_in_turn)
    ->UseRealTime()
    ->Iterations(rounds_of_10000)
    ->Unit(benchmark::kMillisecond);

void BM_std_thread_10000_in_turn(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            std::thread t([] {});
            t.join();
        }
    }
}
BENCHMARK(BM_std_thread_10000_in_turn)
    ->UseRealTime()
    ->Iterations(rounds_of_10000)
    ->Unit(benchmark::kMillisecond);

// The done path of one-time initialisation.
tavrin::detail::once_state done_state;
int once_runs = 0;

void BM_run_once_done(benchmark::State& state) {
    tavrin::detail::run_once(done_state, [] { ++once_runs; });
    for (auto _ : state) {
        tavrin::detail::run_once(done_state, [] { ++once_runs; });
        benchmark::DoNotOptimize(once_runs);
    }
}
BENCHMARK(BM_run_once_done)->Unit(benchmark::kNanosecond);

std::once_flag done_flag;

void BM_std_call_once_done(benchmark::State& state) {
    std::call_once(done_flag, [] { ++once_runs; });
    for (auto _ : state) {
        std::call_once(done_flag, [] { ++once_runs; });
        benchmark::DoNotOptimize(once_runs);
    }
}
BENCHMARK(BM_std_call_once_done)->Unit(benchmark::kNanosecond);

}  // namespace
