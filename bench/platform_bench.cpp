// Costs of the kernel objects: the poll that every interruption point
// makes, a set and reset nobody waits for, and the wake latency of an event
// ping-pong between two threads. On posix the same run also measures the
// two floors these are held to: a plain atomic load and a ping-pong on raw
// futex words.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "tavrin/platform/internal/kernel.hpp"

#if !defined(_WIN32)
#  include <linux/futex.h>
#  include <sys/syscall.h>
#  include <unistd.h>
#endif

namespace tp = tavrin::platform;

namespace {

std::atomic<std::uint32_t> plain_word{0};

void plain_atomic_load(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_word.load(std::memory_order_acquire));
}
BENCHMARK(plain_atomic_load);

void poll_manual_event(benchmark::State& state) {
    tp::handle e = tp::create_event(true, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(tp::wait_one(e, 0));
    tp::close_handle(e);
}
BENCHMARK(poll_manual_event);

void poll_set_manual_event(benchmark::State& state) {
    tp::handle e = tp::create_event(true, true);
    for (auto _ : state)
        benchmark::DoNotOptimize(tp::wait_one(e, 0));
    tp::close_handle(e);
}
BENCHMARK(poll_set_manual_event);

void set_and_reset_nobody_waiting(benchmark::State& state) {
    tp::handle e = tp::create_event(true, false);
    for (auto _ : state) {
        tp::set_event(e);
        tp::reset_event(e);
    }
    tp::close_handle(e);
}
BENCHMARK(set_and_reset_nobody_waiting);

// Round trips: this thread sets `ping` and waits for `pong`; the partner
// waits for `ping` and sets `pong`. Both auto-reset. `several` makes both
// sides wait for any of three objects, the event last.
void event_ping_pong(benchmark::State& state, bool several) {
    tp::handle ping = tp::create_event(false, false);
    tp::handle pong = tp::create_event(false, false);
    tp::handle idle_a = tp::create_event(true, false);
    tp::handle idle_b = tp::create_event(true, false);
    tp::handle wait_ping[3] = {idle_a, idle_b, ping};
    tp::handle wait_pong[3] = {idle_a, idle_b, pong};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            if (several)
                tp::wait_any(3, wait_ping, tp::infinite);
            else
                tp::wait_one(ping, tp::infinite);
            if (stop.load(std::memory_order_relaxed)) break;
            tp::set_event(pong);
        }
    });
    for (auto _ : state) {
        tp::set_event(ping);
        if (several)
            tp::wait_any(3, wait_pong, tp::infinite);
        else
            tp::wait_one(pong, tp::infinite);
    }
    stop = true;
    tp::set_event(ping);
    partner.join();
    for (tp::handle h : {ping, pong, idle_a, idle_b})
        tp::close_handle(h);
}

void event_ping_pong_one(benchmark::State& state) { event_ping_pong(state, false); }
void event_ping_pong_any_of_three(benchmark::State& state) { event_ping_pong(state, true); }
BENCHMARK(event_ping_pong_one)->UseRealTime()->Iterations(100000);
BENCHMARK(event_ping_pong_any_of_three)->UseRealTime()->Iterations(100000);

#if !defined(_WIN32)

// The floor: the same ping-pong with two futex words and nothing else. A
// word goes 0 -> 1 on a set; its waiter takes it back to 0.
long futex_call(std::atomic<std::uint32_t>& w, int op, std::uint32_t value) {
    return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&w), op | FUTEX_PRIVATE_FLAG, value, nullptr,
                   nullptr, 0);
}

// A raw word with its count of sleepers beside it. With `counted` the
// giver wakes only when a sleeper is counted (the protocol an event must
// follow, so that a set nobody waits for makes no syscall); without it the
// giver always makes the wake syscall.
struct raw_word {
    alignas(64) std::atomic<std::uint32_t> word{0};
    std::atomic<std::uint32_t> sleepers{0};
};

void take(raw_word& w, bool counted) {
    for (;;) {
        std::uint32_t one = 1;
        if (w.word.compare_exchange_strong(one, 0, std::memory_order_acquire)) return;
        if (counted) {
            w.sleepers.fetch_add(1);
            one = 1;
            if (!w.word.compare_exchange_strong(one, 0, std::memory_order_acquire))
                futex_call(w.word, FUTEX_WAIT, 0);
            w.sleepers.fetch_sub(1);
            if (one == 1) return;
        } else {
            futex_call(w.word, FUTEX_WAIT, 0);
        }
    }
}

void give(raw_word& w, bool counted) {
    w.word.store(1, std::memory_order_seq_cst);
    if (!counted || w.sleepers.load() != 0) futex_call(w.word, FUTEX_WAKE, 1);
}

void raw_futex_ping_pong(benchmark::State& state, bool counted) {
    raw_word ping, pong;
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (;;) {
            take(ping, counted);
            if (stop.load(std::memory_order_relaxed)) break;
            give(pong, counted);
        }
    });
    for (auto _ : state) {
        give(ping, counted);
        take(pong, counted);
    }
    stop = true;
    give(ping, counted);
    partner.join();
}

void raw_futex_ping_pong(benchmark::State& state) { raw_futex_ping_pong(state, false); }
void raw_futex_ping_pong_counted(benchmark::State& state) { raw_futex_ping_pong(state, true); }
BENCHMARK(raw_futex_ping_pong)->UseRealTime()->Iterations(100000);
BENCHMARK(raw_futex_ping_pong_counted)->UseRealTime()->Iterations(100000);

#endif

}  // namespace
