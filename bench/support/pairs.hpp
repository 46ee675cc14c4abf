// Paired measurements: each row times the library's operation and its
// anchor in the same process, in turn, round after round, and reports the
// medians with their ranges and the median of the per-round ratios. Read
// the ratios: on a loaded machine both sides of a round see the same load,
// so the ratio of a round is steadier than either time.
//
// A side is a function that performs `n` operations and returns the
// seconds they took; it times only the operations (its own setup and
// teardown lie outside the clock). A side that measures something else per
// operation (a percentile of sleep overshoots, say) returns `n` times it.
// A row names both sides, the operation count of one sample and,
// optionally, a goal for the ratio. To add a row, write the two functions
// and add an entry to a table of rows.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace tavrin_bench {

using clock = std::chrono::steady_clock;

// Seconds since `start`, for the sides' own timing.
inline double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

// Keeps `value` observable, so a loop that reads it is not folded away.
template <class T>
inline void keep(T const& value) {
    asm volatile("" : : "r,m"(value) : "memory");
}

// An optional process-wide count read before and after each side (context
// switches, say); the table then shows its increase per operation.
struct event_counter {
    char const* name = nullptr;                  // column heading; null: no column
    std::uint64_t (*read)() noexcept = nullptr;  // the count so far
};

using side = double (*)(std::int64_t n);

struct pair_row {
    char const* name;    // what is measured
    char const* anchor;  // what it is held against
    side ours;
    side theirs;
    std::int64_t n;             // operations per sample
    double goal = 0;            // the ratio ours/anchor to reach; 0 for none
    bool count_events = false;  // show the event counter for this row
    int rounds = 0;             // rounds for this row; 0: the run's number
    // The unit of what the sides return per operation when it is not
    // seconds ("KiB", say): the figures are then printed as plain numbers.
    char const* unit = nullptr;
};

struct run_options {
    int rounds = 7;
    char const* only = nullptr;  // run only rows whose name contains this
    event_counter events{};
    // The process's processor time in nanoseconds so far (user and kernel,
    // every thread), shown per operation for the rows that count events:
    // where a spin buys a figure, the processor time it burns shows beside it.
    std::uint64_t (*cpu_ns)() noexcept = nullptr;
};

namespace internal {

struct spread {
    double median, low, high;
};

inline spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t const k = v.size();
    double const median = k % 2 ? v[k / 2] : (v[k / 2 - 1] + v[k / 2]) / 2;
    return {median, v.front(), v.back()};
}

// A time per operation in the unit that keeps three to four digits.
inline void format_time(char* out, std::size_t size, double seconds) {
    char const* unit = "s";
    double v = seconds;
    if (seconds < 1e-6) {
        v = seconds * 1e9;
        unit = "ns";
    } else if (seconds < 1e-3) {
        v = seconds * 1e6;
        unit = "us";
    } else if (seconds < 1) {
        v = seconds * 1e3;
        unit = "ms";
    }
    std::snprintf(out, size, "%.3g %s", v, unit);
}

// A figure in `unit`, or a time when `unit` is null.
inline void format_figure(char* out, std::size_t size, double value, char const* unit) {
    if (unit == nullptr)
        format_time(out, size, value);
    else
        std::snprintf(out, size, "%.3g %s", value, unit);
}

inline void format_spread(char* out, std::size_t size, spread s, char const* unit = nullptr) {
    char m[24], lo[24], hi[24];
    format_figure(m, sizeof m, s.median, unit);
    format_figure(lo, sizeof lo, s.low, unit);
    format_figure(hi, sizeof hi, s.high, unit);
    std::snprintf(out, size, "%s [%s .. %s]", m, lo, hi);
}

}  // namespace internal

// Runs every selected row for `options.rounds` rounds (or the row's own,
// if fewer): ours first in even rounds, the anchor first in odd ones, after
// one warm-up round that is not counted. Prints one line per row; returns the number of rows run.
inline int run_pairs(std::span<pair_row const> rows, run_options const& options) {
    using namespace internal;
    bool const any_counted =
        std::any_of(rows.begin(), rows.end(), [](pair_row const& r) { return r.count_events; });
    bool const any_events = options.events.read != nullptr && any_counted;
    bool const any_cpu = options.cpu_ns != nullptr && any_counted;
    std::printf("%-40s | %-40s | %-28s | %-28s | %-21s | %-5s", "ours", "anchor", "ours per op [range]",
                "anchor per op [range]", "ratio [range]", "goal");
    if (any_events) std::printf(" | %s ours/anchor", options.events.name);
    if (any_cpu) std::printf(" | cpu per op ours/anchor");
    std::printf("\n");
    int run = 0;
    for (pair_row const& row : rows) {
        if (options.only && !std::strstr(row.name, options.only)) continue;
        ++run;
        std::vector<double> ours, theirs, ratio;
        std::uint64_t events_ours = 0, events_theirs = 0, cpu_ours = 0, cpu_theirs = 0;
        bool const counting = any_events && row.count_events;
        bool const timing_cpu = any_cpu && row.count_events;
        int const rounds = row.rounds > 0 ? std::min(row.rounds, options.rounds) : options.rounds;
        // A row with its own round count is long enough to need no warm-up.
        for (int round = row.rounds > 0 ? 0 : -1; round < rounds; ++round) {
            double t_ours = 0, t_theirs = 0;
            std::uint64_t e_ours = 0, e_theirs = 0, c_ours = 0, c_theirs = 0;
            auto time_side = [&](side f, double& t, std::uint64_t& e, std::uint64_t& c) {
                std::uint64_t const before = counting ? options.events.read() : 0;
                std::uint64_t const cpu_before = timing_cpu ? options.cpu_ns() : 0;
                t = f(row.n) / double(row.n);
                if (counting) e = options.events.read() - before;
                if (timing_cpu) c = options.cpu_ns() - cpu_before;
            };
            if (round % 2 == 0) {
                time_side(row.ours, t_ours, e_ours, c_ours);
                time_side(row.theirs, t_theirs, e_theirs, c_theirs);
            } else {
                time_side(row.theirs, t_theirs, e_theirs, c_theirs);
                time_side(row.ours, t_ours, e_ours, c_ours);
            }
            if (round < 0) continue;  // the warm-up
            ours.push_back(t_ours);
            theirs.push_back(t_theirs);
            ratio.push_back(t_ours / t_theirs);
            events_ours += e_ours;
            events_theirs += e_theirs;
            cpu_ours += c_ours;
            cpu_theirs += c_theirs;
        }
        char a[128], b[128], r[64], g[16] = "-";
        format_spread(a, sizeof a, spread_of(ours), row.unit);
        format_spread(b, sizeof b, spread_of(theirs), row.unit);
        spread const q = spread_of(ratio);
        std::snprintf(r, sizeof r, "%.2fx [%.2f .. %.2f]", q.median, q.low, q.high);
        if (row.goal > 0) std::snprintf(g, sizeof g, "%.2fx", row.goal);
        std::printf("%-40s | %-40s | %-28s | %-28s | %-21s | %-5s", row.name, row.anchor, a, b, r, g);
        double const ops = double(row.n) * rounds;
        if (counting) std::printf(" | %.2f / %.2f", double(events_ours) / ops, double(events_theirs) / ops);
        if (timing_cpu) {
            char co[24], ct[24];
            format_time(co, sizeof co, double(cpu_ours) * 1e-9 / ops);
            format_time(ct, sizeof ct, double(cpu_theirs) * 1e-9 / ops);
            std::printf(" | %s / %s", co, ct);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return run;
}

}  // namespace tavrin_bench
