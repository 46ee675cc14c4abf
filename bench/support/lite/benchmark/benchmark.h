// bench_lite: the small part of Google Benchmark's interface that the
// benchmarks of this project use, for the win32 build, which has no such
// package. Each benchmark runs until it has taken at least 0.2 s (or for
// the fixed iteration count it asks for) and prints its time per iteration
// and its counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

struct Counter {
    enum Flags { kDefaults = 0, kIsRate = 1, kAvgIterations = 2 };
    double value = 0;
    Flags flags = kDefaults;
    Counter(double v = 0, Flags f = kDefaults) : value(v), flags(f) {}
    operator double() const { return value; }
};

class State {
public:
    using clock = std::chrono::steady_clock;

    explicit State(std::int64_t iterations) : total_(iterations), left_(iterations) {}

    // The loop variable of `for (auto _ : state)`; a user-provided
    // destructor keeps the compiler from calling it unused.
    struct value {
        ~value() {}
    };
    struct iterator {
        State* state;
        bool operator!=(iterator const&) const { return state->keep_running(); }
        void operator++() {}
        value operator*() const { return {}; }
    };
    iterator begin() {
        running_since_ = clock::now();
        return iterator{this};
    }
    iterator end() { return iterator{this}; }

    void PauseTiming() { elapsed_ += clock::now() - running_since_; }
    void ResumeTiming() { running_since_ = clock::now(); }
    std::int64_t iterations() const { return total_; }
    void SetItemsProcessed(std::int64_t) {}
    void SetLabel(std::string const& label) { label_ = label; }

    std::map<std::string, Counter> counters;

    // Timed seconds of the whole loop, paused stretches left out.
    double elapsed_seconds() const { return std::chrono::duration<double>(elapsed_).count(); }
    std::string const& label() const { return label_; }

private:
    bool keep_running() {
        if (left_-- > 0) return true;
        elapsed_ += clock::now() - running_since_;
        return false;
    }

    std::int64_t total_;
    std::int64_t left_;
    clock::time_point running_since_{};
    clock::duration elapsed_{};
    std::string label_;
};

namespace internal {

class Benchmark {
public:
    Benchmark(std::string name, void (*fn)(State&)) : name_(std::move(name)), fn_(fn) {}
    Benchmark* UseRealTime() { return this; }
    Benchmark* Iterations(std::int64_t n) {
        iterations_ = n;
        return this;
    }
    Benchmark* Unit(TimeUnit u) {
        unit_ = u;
        return this;
    }
    Benchmark* MinTime(double seconds) {
        min_time_ = seconds;
        return this;
    }
    Benchmark* Threads(int) { return this; }

    std::string name_;
    void (*fn_)(State&);
    std::int64_t iterations_ = 0;
    TimeUnit unit_ = kNanosecond;
    double min_time_ = 0.2;
};

Benchmark* register_benchmark(char const* name, void (*fn)(State&));
int run_all();

}  // namespace internal

// Registers a benchmark under a name made at run time (before main()).
inline internal::Benchmark* RegisterBenchmark(char const* name, void (*fn)(State&)) {
    return internal::register_benchmark(name, fn);
}

template <class T>
inline void DoNotOptimize(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}
template <class T>
inline void DoNotOptimize(T& value) {
    asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

}  // namespace benchmark

#define TAVRIN_BENCH_CONCAT2(a, b) a##b
#define TAVRIN_BENCH_CONCAT(a, b) TAVRIN_BENCH_CONCAT2(a, b)
#define BENCHMARK(fn)                                                      \
    static ::benchmark::internal::Benchmark* TAVRIN_BENCH_CONCAT(          \
        tavrin_bench_registration_, __LINE__) [[maybe_unused]] =           \
        ::benchmark::internal::register_benchmark(#fn, fn)
// The runner's main() is in bench_lite.cpp, as benchmark_main provides one
// natively.
