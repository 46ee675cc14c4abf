// Costs of the time subsystem beside their std:: counterparts: reading the
// UTC clock, converting between day numbers and dates, and what a wait
// computes of its limit: making it at the edge, and the time left.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace {

namespace g = tavrin::gregorian;
namespace pt = tavrin::posix_time;

void utc_now_ours(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(pt::utc_now());
}
BENCHMARK(utc_now_ours)->Threads(1)->Threads(4);

void utc_now_std_system_clock(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(utc_now_std_system_clock)->Threads(1)->Threads(4);

constexpr std::uint32_t first_day = g::julian_day::first_number;
constexpr std::uint32_t day_count = g::julian_day::last_number - first_day + 1;

void from_julian_day_ours(benchmark::State& state) {
    std::uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g::from_julian_day(first_day + i));
        if (++i == day_count) i = 0;
    }
}
BENCHMARK(from_julian_day_ours);

void from_julian_day_std_year_month_day(benchmark::State& state) {
    using namespace std::chrono;
    std::uint32_t i = 0;
    for (auto _ : state) {
        year_month_day const ymd{sys_days{days{std::int64_t(first_day + i) - 2440588}}};
        benchmark::DoNotOptimize(ymd);
        if (++i == day_count) i = 0;
    }
}
BENCHMARK(from_julian_day_std_year_month_day);

void validated_date_ours(benchmark::State& state) {
    std::uint16_t day = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(g::julian_day(2000, 2, day));
        if (++day == 29) day = 1;
    }
}
BENCHMARK(validated_date_ours);

void validated_date_std(benchmark::State& state) {
    using namespace std::chrono;
    unsigned d = 1;
    for (auto _ : state) {
        year_month_day const ymd{year{2000}, month{2}, std::chrono::day{d}};
        bool const ok = ymd.ok();  // the check the validating construction makes
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(sys_days{ymd});
        if (++d == 29) d = 1;
    }
}
BENCHMARK(validated_date_std);

// The limit made at the edge from a relative timeout (the exported wait's
// record) and from a UTC deadline.
void wait_limit_of_relative_timeout(benchmark::State& state) {
    tavrin::detail::timeout const t(std::uint64_t{60000});
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::detail::wait_limit::of(t));
}
BENCHMARK(wait_limit_of_relative_timeout);

void wait_limit_of_ptime(benchmark::State& state) {
    pt::ptime const d = pt::utc_now() + pt::hours(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::detail::wait_limit::of(d));
}
BENCHMARK(wait_limit_of_ptime);

// The time left, as a backend reads it after each kernel wait.
void time_left_monotonic(benchmark::State& state) {
    tavrin::platform::kernel_limit const l = tavrin::detail::wait_limit::of(pt::hours(1)).kernel();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::platform::ns_left(l));
}
BENCHMARK(time_left_monotonic);

void time_left_utc(benchmark::State& state) {
    tavrin::platform::kernel_limit const l =
        tavrin::detail::wait_limit::of(pt::utc_now() + pt::hours(1)).kernel();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrin::platform::ns_left(l));
}
BENCHMARK(time_left_utc);

void time_left_std_steady_clock(benchmark::State& state) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(deadline - std::chrono::steady_clock::now());
}
BENCHMARK(time_left_std_steady_clock);

}  // namespace
