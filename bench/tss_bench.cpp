// Reading the calling thread's value: get_tss_data for the newest key,
// and for the oldest and the newest of 1, 16 and 256 live keys, beside the
// platform's own thread-local reads, in the same run.
#include <benchmark/benchmark.h>

#if !defined(_WIN32)
#  include <pthread.h>
#endif

#include "tavrin/platform/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;

int key, value;

void BM_get_tss_data_newest_key(benchmark::State& state) {
    tavrin::detail::set_tss_data(&key, {}, &value, false);
    for (auto _ : state) {
        void* p = tavrin::detail::get_tss_data(&key);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_get_tss_data_newest_key)->Unit(benchmark::kNanosecond);

void BM_thread_specific_ptr_get(benchmark::State& state) {
    static tavrin::thread_specific_ptr<int> ptr(nullptr);
    ptr.reset(&value);
    for (auto _ : state) {
        int* p = ptr.get();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_thread_specific_ptr_get)->Unit(benchmark::kNanosecond);

// A thread of the library with `state.range(0)` keys stored, reading the
// oldest (`Oldest`) or the newest of them.
template <bool Oldest>
void BM_get_tss_data_of_live_keys(benchmark::State& state) {
    static char keys[256];
    int const live = static_cast<int>(state.range(0));
    tavrin::thread t([&] {
        for (int i = 0; i < live; ++i)
            tavrin::detail::set_tss_data(&keys[i], {}, &value, false);
        void const* const which = Oldest ? &keys[0] : &keys[live - 1];
        for (auto _ : state) {
            void* p = tavrin::detail::get_tss_data(which);
            benchmark::DoNotOptimize(p);
        }
    });
    t.join();
}
BENCHMARK(BM_get_tss_data_of_live_keys<true>)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_get_tss_data_of_live_keys<false>)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->UseRealTime()
    ->Unit(benchmark::kNanosecond);

// The kernel's thread-local read (TlsGetValue on win32).
void BM_platform_tls_get(benchmark::State& state) {
    std::uint32_t index = platform::tls_alloc();
    platform::tls_set(index, &value);
    for (auto _ : state) {
        void* p = platform::tls_get(index);
        benchmark::DoNotOptimize(p);
    }
    platform::tls_set(index, nullptr);
    platform::tls_free(index);
}
BENCHMARK(BM_platform_tls_get)->Unit(benchmark::kNanosecond);

#if !defined(_WIN32)
void BM_pthread_getspecific(benchmark::State& state) {
    pthread_key_t k;
    pthread_key_create(&k, nullptr);
    pthread_setspecific(k, &value);
    for (auto _ : state) {
        void* p = pthread_getspecific(k);
        benchmark::DoNotOptimize(p);
    }
    pthread_setspecific(k, nullptr);
    pthread_key_delete(k);
}
BENCHMARK(BM_pthread_getspecific)->Unit(benchmark::kNanosecond);
#endif

thread_local int* local_value = &value;

void BM_thread_local_read(benchmark::State& state) {
    for (auto _ : state) {
        int* volatile* where = &local_value;  // one thread-local address per read
        benchmark::DoNotOptimize(*where);
    }
}
BENCHMARK(BM_thread_local_read)->Unit(benchmark::kNanosecond);

}  // namespace
