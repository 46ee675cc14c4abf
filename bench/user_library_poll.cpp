// The nothing-pending interruption poll as a user's shared library runs
// it: this file is built into two shared libraries, one with the
// platform's default TLS model and one with TLS descriptors
// (-mtls-dialect=gnu2), each exporting TAVRIN_BENCH_POLL_LOOP and
// TAVRIN_BENCH_POLL_ONCE. A call of the loop polls `n` times on the calling
// thread and returns the seconds taken (the compiler may find the
// thread-local address once for the whole loop); a call of the other polls
// once (it finds the address anew every call).
#include <chrono>
#include <cstdint>

#include "tavrin/wait/interruption.hpp"

extern "C" __attribute__((visibility("default"))) double TAVRIN_BENCH_POLL_LOOP(std::int64_t n);
extern "C" __attribute__((visibility("default"))) void TAVRIN_BENCH_POLL_ONCE();

double TAVRIN_BENCH_POLL_LOOP(std::int64_t n) {
    auto const start = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        tavrin::this_thread::interruption_point();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TAVRIN_BENCH_POLL_ONCE() { tavrin::this_thread::interruption_point(); }
