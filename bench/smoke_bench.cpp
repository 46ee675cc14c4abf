// The cost of a plain atomic load, as the yardstick the other benchmarks
// are read against on every build.
#include <benchmark/benchmark.h>

#include <atomic>

static void BM_atomic_load_acquire(benchmark::State& state) {
    std::atomic<unsigned> word{0};
    for (auto _ : state) {
        unsigned v = word.load(std::memory_order_acquire);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_atomic_load_acquire);
