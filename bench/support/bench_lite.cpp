// bench_lite's runner: grows the iteration count until a run takes at least
// the benchmark's minimum time, then prints one line per benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

namespace benchmark::internal {
namespace {

// A function-local static is built on first use, so a benchmark registered during static
// initialization finds the list ready. Holding pointers keeps each Benchmark at a fixed address as
// the vector grows, so the pointer register_benchmark returns stays valid for chained settings.
std::vector<std::unique_ptr<Benchmark>>& registry() {
    static std::vector<std::unique_ptr<Benchmark>> all;
    return all;
}

}  // namespace

Benchmark* register_benchmark(char const* name, void (*fn)(State&)) {
    registry().push_back(std::make_unique<Benchmark>(name, fn));
    return registry().back().get();
}

int run_all() {
    static char const* const unit_names[] = {"ns", "us", "ms", "s"};
    static double const unit_scale[] = {1e9, 1e6, 1e3, 1};
    std::printf("%-48s %14s %12s\n", "benchmark (bench_lite)", "time", "iterations");
    for (auto const& b : registry()) {
        std::int64_t n = b->iterations_ > 0 ? b->iterations_ : 1;
        for (;;) {
            State state(n);
            b->fn_(state);
            double seconds = state.elapsed_seconds();
            // A fixed iteration count runs once, however short. Otherwise the cap of 2^40 ends the
            // search even if the elapsed time stays zero.
            bool done = b->iterations_ > 0 || seconds >= b->min_time_ || n >= (std::int64_t{1} << 40);
            if (!done) {
                double grow = seconds > 0 ? b->min_time_ * 1.4 / seconds : 10;
                // Growth aims 40% past the minimum, held between 1.5 and 10 times: n = 100 at a
                // fifth of the minimum gives 100 * 7 + 1 = 701. The added 1 lets n = 1 advance
                // despite truncation.
                n = std::int64_t(double(n) * (grow > 10 ? 10 : (grow < 1.5 ? 1.5 : grow))) + 1;
                continue;
            }
            // unit_ indexes both tables, so their order must match its values.
            double per = seconds / double(n) * unit_scale[b->unit_];
            std::printf("%-48s %11.3f %-2s %12lld", b->name_.c_str(), per, unit_names[b->unit_],
                        (long long)n);
            for (auto const& [name, counter] : state.counters) {
                double v = counter.value;
                // A counter with both flags is divided by seconds, then by iterations.
                if (counter.flags & Counter::kIsRate) v = seconds > 0 ? v / seconds : 0;
                if (counter.flags & Counter::kAvgIterations) v /= double(n);
                std::printf(" %s=%g", name.c_str(), v);
            }
            if (!state.label().empty()) std::printf(" %s", state.label().c_str());
            std::printf("\n");
            break;
        }
    }
    return 0;
}

}  // namespace benchmark::internal

int main() { return benchmark::internal::run_all(); }
