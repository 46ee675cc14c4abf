// Interruption and waiting, each beside its standard counterpart in the
// same run: the interruption poll with nothing pending.
#include <benchmark/benchmark.h>

#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "tavrin/thread/thread.hpp"

namespace {

// Runs the benchmark loop on a thread the library started, which has a
// record with interruption enabled: the poll then does all of its work.
template <class Loop>
void on_library_thread(Loop loop) {
    tavrin::thread t(loop);
    t.join();
}

void BM_interruption_point_nothing_pending(benchmark::State& state) {
    on_library_thread([&state] {
        for (auto _ : state) tavrin::this_thread::interruption_point();
    });
}
BENCHMARK(BM_interruption_point_nothing_pending)->UseRealTime()->Unit(benchmark::kNanosecond);

#if defined(__cpp_lib_jthread)
void BM_std_stop_token_stop_requested(benchmark::State& state) {
    on_library_thread([&state] {
        std::stop_source source;
        std::stop_token token = source.get_token();
        for (auto _ : state) {
            benchmark::DoNotOptimize(token);
            bool stop = token.stop_requested();
            benchmark::DoNotOptimize(stop);
        }
    });
}
BENCHMARK(BM_std_stop_token_stop_requested)->UseRealTime()->Unit(benchmark::kNanosecond);
#endif

}  // namespace
