// Reading the calling thread's value: get_tss_data for the newest key,
// and for the oldest and the newest of 1, 16 and 256 live keys, beside the
// platform's own thread-local reads, in the same run.
#include <benchmark/benchmark.h>

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;

// Only the addresses of these two matter here: &key identifies a stored entry and &value is the
// pointer kept under it. No benchmark reads or writes either int.
int key, value;

void BM_get_tss_data_newest_key(benchmark::State& state) {
    // Stored before the loop so that only the lookup is timed; a repeated run of the function just
    // stores the same pointer again.
    tavrin::detail::set_tss_data(&key, {}, &value, false);
    for (auto _ : state) {
        void* p = tavrin::detail::get_tss_data(&key);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_get_tss_data_newest_key)->Unit(benchmark::kNanosecond);

void BM_thread_specific_ptr_get(benchmark::State& state) {
    // Static, so repeated runs share one object. The pointer it holds is to a static int, which
    // must never be deleted.
    static tavrin::thread_specific_ptr<int> ptr(nullptr);
    ptr.reset(&value);
    for (auto _ : state) {
        int* p = ptr.get();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_thread_specific_ptr_get)->Unit(benchmark::kNanosecond);

// A thread of the library with `Live` keys stored, reading the oldest
// (`Oldest`) or the newest of them.
template <int Live, bool Oldest>
void read_of_live_keys(benchmark::State& state) {
    // Each element's address is a distinct key, and each instantiation has its own array.
    static char keys[Live];
    // The values belong to the calling thread, so a fresh thread starts without the entries other
    // benchmarks stored on theirs.
    tavrin::thread t([&] {
        for (char& k : keys)
            tavrin::detail::set_tss_data(&k, {}, &value, false);
        // The loop above stores in ascending order, so with Live = 16 the oldest key is &keys[0]
        // and the newest &keys[15]. Choosing before the timed loop keeps the choice out of the
        // measurement.
        void const* const which = Oldest ? &keys[0] : &keys[Live - 1];
        for (auto _ : state) {
            void* p = tavrin::detail::get_tss_data(which);
            benchmark::DoNotOptimize(p);
        }
    });
    // The lambda holds state by reference, so the thread must end before this function returns.
    t.join();
}
void BM_get_tss_data_oldest_of_1_keys(benchmark::State& state) { read_of_live_keys<1, true>(state); }
// Real time is needed because the loop runs on another thread while the benchmark's own thread
// sits blocked in join, using almost no CPU time.
BENCHMARK(BM_get_tss_data_oldest_of_1_keys)->UseRealTime()->Unit(benchmark::kNanosecond);
void BM_get_tss_data_oldest_of_16_keys(benchmark::State& state) { read_of_live_keys<16, true>(state); }
BENCHMARK(BM_get_tss_data_oldest_of_16_keys)->UseRealTime()->Unit(benchmark::kNanosecond);
void BM_get_tss_data_newest_of_16_keys(benchmark::State& state) { read_of_live_keys<16, false>(state); }
BENCHMARK(BM_get_tss_data_newest_of_16_keys)->UseRealTime()->Unit(benchmark::kNanosecond);
void BM_get_tss_data_oldest_of_256_keys(benchmark::State& state) { read_of_live_keys<256, true>(state); }
BENCHMARK(BM_get_tss_data_oldest_of_256_keys)->UseRealTime()->Unit(benchmark::kNanosecond);
void BM_get_tss_data_newest_of_256_keys(benchmark::State& state) { read_of_live_keys<256, false>(state); }
BENCHMARK(BM_get_tss_data_newest_of_256_keys)->UseRealTime()->Unit(benchmark::kNanosecond);

// The platform layer's thread-local read (on win32 it reads the thread's
// own block, as TlsGetValue does, without the call).
void BM_platform_tls_get(benchmark::State& state) {
    std::uint32_t index = platform::tls_alloc();
    platform::tls_set(index, &value);
    for (auto _ : state) {
        void* p = platform::tls_get(index);
        benchmark::DoNotOptimize(p);
    }
    // Cleared first, so this thread leaves no pointer behind under an index that is being given
    // back.
    platform::tls_set(index, nullptr);
    platform::tls_free(index);
}
BENCHMARK(BM_platform_tls_get)->Unit(benchmark::kNanosecond);

#if defined(_WIN32)
void BM_TlsGetValue(benchmark::State& state) {
    DWORD const index = TlsAlloc();
    TlsSetValue(index, &value);
    for (auto _ : state) {
        // On success TlsGetValue also resets the thread's last error, so that write is part of the
        // cost measured.
        void* p = TlsGetValue(index);
        benchmark::DoNotOptimize(p);
    }
    TlsSetValue(index, nullptr);
    TlsFree(index);
}
BENCHMARK(BM_TlsGetValue)->Unit(benchmark::kNanosecond);
#else
void BM_pthread_getspecific(benchmark::State& state) {
    pthread_key_t k;
    // With a null destructor, nothing is run on the stored pointer when a thread exits.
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

// The initialiser is an address constant, so a read needs no check for first-use initialisation.
thread_local int* local_value = &value;

void BM_thread_local_read(benchmark::State& state) {
    for (auto _ : state) {
        // The pointee is volatile, so the load of local_value must happen in every iteration and
        // cannot be hoisted out of the loop.
        int* volatile* where = &local_value;  // one thread-local address per read
        benchmark::DoNotOptimize(*where);
    }
}
BENCHMARK(BM_thread_local_read)->Unit(benchmark::kNanosecond);

}  // namespace
