// Costs of the time subsystem beside their std:: counterparts: reading the
// UTC clock, converting between day numbers and dates, and the computation
// a wait makes before each slice.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "tavrin/time/clock.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/internal/timeout_slices.hpp"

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

void remaining_slice_relative(benchmark::State& state) {
    tavrin::detail::timeout const t(std::uint64_t{60000});
    for (auto _ : state)
        benchmark::DoNotOptimize(remaining_slice(t));
}
BENCHMARK(remaining_slice_relative);

void remaining_slice_absolute(benchmark::State& state) {
    tavrin::detail::timeout const t(pt::utc_now() + pt::hours(1));
    for (auto _ : state)
        benchmark::DoNotOptimize(remaining_slice(t));
}
BENCHMARK(remaining_slice_absolute);

void remaining_slice_std_steady_clock(benchmark::State& state) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
    }
}
BENCHMARK(remaining_slice_std_steady_clock);

}  // namespace
