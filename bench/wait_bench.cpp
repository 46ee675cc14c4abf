// Interruption and waiting, each beside its standard counterpart in the
// same run:
//   - the interruption poll with nothing pending, beside
//     std::stop_token::stop_requested();
//   - interrupt-to-wake: two threads that wake each other in turn, each
//     blocked until the other interrupts it (interruptible_wait without a
//     limit), beside std::condition_variable_any woken by request_stop
//     (on win32: KERNEL32's condition variable woken by a flag), and
//     beside the same threads woken through an event handle (no exception);
//     one iteration is two wakes;
//   - start-to-join of an empty thread, beside std::thread;
//   - sleeping until a deadline 1 ms and 30 ms ahead, beside
//     std::this_thread::sleep_until: the time per iteration less the
//     deadline is the overshoot;
//   - short sleeps (50 us, 1 ms, 2 ms) as lengths (sleep_for, on the
//     monotonic clock) and as UTC deadlines (sleep(ptime)), beside
//     std::this_thread::sleep_until on steady_clock and on system_clock:
//     the overshoot of each sleep past its limit, as the counters p50_us
//     and p90_us (the goal: within 1.2 times the std sleep's), and beside
//     the platform's own relative waitable timer waited for alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <version>
#if defined(__cpp_lib_jthread)
#  include <stop_token>
#endif
#if defined(_WIN32)
#  include <windows.h>
#endif

#include "support/scaffolds.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
using tavrin_bench::each_iteration;
using tavrin_bench::on_library_thread;
using tavrin_bench::throw_and_catch_empty;

// ---- The poll ---------------------------------------------------------------

void BM_interruption_point_nothing_pending(benchmark::State& state) {
    on_library_thread([&state] {
        for (auto _ : state)
            tavrin::this_thread::interruption_point();
    });
}
BENCHMARK(BM_interruption_point_nothing_pending)->UseRealTime()->Unit(benchmark::kNanosecond);

#if defined(__cpp_lib_jthread)
void BM_std_stop_token_stop_requested(benchmark::State& state) {
    on_library_thread([&state] {
        std::stop_source source;
        std::stop_token token = source.get_token();
        for (auto _ : state) {
            std::stop_token const* where = &token;  // read anew every time
            benchmark::DoNotOptimize(where);
            benchmark::DoNotOptimize(where->stop_requested());
        }
    });
}
BENCHMARK(BM_std_stop_token_stop_requested)->UseRealTime()->Unit(benchmark::kNanosecond);
#endif

// ---- Interrupt-to-wake ------------------------------------------------------

// Under wine every wait is answered through its server: fewer there.
constexpr int wakes = tavrin_bench::on_wine ? 200 : 20000;

// Blocks until interrupted: no handle and a deadline that never passes, so
// the only thing waited for is the thread's interruption event.
void wait_for_interruption() {
    try {
        tavrin::this_thread::sleep(pt::ptime(pt::plus_infinity));
    } catch (tavrin::thread_interrupted const&) {
    }
}

void BM_interrupt_to_wake_interruptible_wait(benchmark::State& state) {
    tavrin_bench::interrupt_ping_pong([](int) { wait_for_interruption(); }, each_iteration(state));
}
BENCHMARK(BM_interrupt_to_wake_interruptible_wait)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);

// The same two threads woken through their own auto-reset events with
// interruptible_wait: the wait machinery without the exception that
// delivers an interruption.
void BM_handle_to_wake_interruptible_wait(benchmark::State& state) {
    namespace platform = tavrin::platform;
    platform::handle const to_first = platform::create_event(false, false);
    platform::handle const to_second = platform::create_event(false, false);
    std::atomic<bool> stop{false};
    tavrin::thread second([&] {
        for (;;) {
            tavrin::this_thread::interruptible_wait(to_second, tavrin::detail::timeout());
            if (stop) return;
            platform::set_event(to_first);
        }
    });
    on_library_thread([&] {
        for (auto _ : state) {
            platform::set_event(to_second);
            tavrin::this_thread::interruptible_wait(to_first, tavrin::detail::timeout());
        }
    });
    stop = true;
    platform::set_event(to_second);
    second.join();
    platform::close_handle(to_first);
    platform::close_handle(to_second);
}
BENCHMARK(BM_handle_to_wake_interruptible_wait)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);

#if defined(_WIN32)
// On win32 the anchor is KERNEL32's own condition variable, each side
// waiting until its flag for the round is set. mingw's
// condition_variable_any with a stop token cannot serve: a waiter woken by
// request_stop from the other thread returns from its wait and then stays
// in ~stop_callback for good, waiting for the requester's callback to have
// returned (on a semaphore that libstdc++ builds on its atomic-wait
// fallback, Windows having no futex) although the requester has long since
// moved on; under wine this happened within a few rounds of every run.
struct kernel_side {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE woken = CONDITION_VARIABLE_INIT;
    int round = -1;  // the latest round woken, under `lock`

    void wait_for(int r) {
        AcquireSRWLockExclusive(&lock);
        while (round < r)
            SleepConditionVariableSRW(&woken, &lock, INFINITE, 0);
        ReleaseSRWLockExclusive(&lock);
    }
    void wake(int r) {
        AcquireSRWLockExclusive(&lock);
        round = r;
        ReleaseSRWLockExclusive(&lock);
        WakeAllConditionVariable(&woken);
    }
};

void BM_interrupt_to_wake_kernel32_condition_variable(benchmark::State& state) {
    auto a = std::make_unique<kernel_side>();
    auto b = std::make_unique<kernel_side>();
    std::thread second([&] {
        for (int round = 0; round <= wakes; ++round) {
            b->wait_for(round);
            if (round == wakes) return;
            a->wake(round);
        }
    });
    int round = 0;
    for (auto _ : state) {
        b->wake(round);
        a->wait_for(round);
        ++round;
    }
    b->wake(wakes);
    second.join();
}
BENCHMARK(BM_interrupt_to_wake_kernel32_condition_variable)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);
#else
void BM_interrupt_to_wake_std_condition_variable_any(benchmark::State& state) {
    tavrin_bench::std_stop_ping_pong<std::thread>(
        wakes, [] {}, each_iteration(state));
}
BENCHMARK(BM_interrupt_to_wake_std_condition_variable_any)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);
#endif

// ---- Start-to-join ----------------------------------------------------------

void BM_start_join_tavrin_thread(benchmark::State& state) {
    for (auto _ : state) {
        tavrin::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_start_join_tavrin_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_start_join_std_thread(benchmark::State& state) {
    for (auto _ : state) {
        std::thread t([] {});
        t.join();
    }
}
BENCHMARK(BM_start_join_std_thread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Sleep overshoot --------------------------------------------------------

template <int Milliseconds>
void BM_sleep_deadline(benchmark::State& state) {
    on_library_thread([&state] {
        for (auto _ : state)
            tavrin::thread::sleep(pt::utc_now() + pt::milliseconds(Milliseconds));
    });
}
BENCHMARK(BM_sleep_deadline<1>)->UseRealTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_sleep_deadline<30>)->UseRealTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

template <int Milliseconds>
void BM_std_sleep_until(benchmark::State& state) {
    for (auto _ : state)
        std::this_thread::sleep_until(std::chrono::system_clock::now() +
                                      std::chrono::milliseconds(Milliseconds));
}
BENCHMARK(BM_std_sleep_until<1>)->UseRealTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_std_sleep_until<30>)->UseRealTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

// ---- Short-sleep overshoot, p50 and p90 --------------------------------------

// Records each iteration's overshoot (how long after its limit a sleep
// ended, on the clock the limit was given on) and reports the median and
// the 90th percentile in microseconds.
class overshoots {
public:
    explicit overshoots(benchmark::State& state) : state_(state) {}
    ~overshoots() {
        if (seen_.empty()) return;
        state_.counters["p50_us"] = seen_.percentile(50) * 1e6;
        state_.counters["p90_us"] = seen_.percentile(90) * 1e6;
    }
    template <class Duration>
    void add(Duration late) {
        seen_.add(late);
    }

private:
    benchmark::State& state_;
    tavrin_bench::overshoots_seen seen_;
};

#if defined(_WIN32)
constexpr int short_sleeps = 100;
#else
constexpr int short_sleeps = 400;
#endif

// A length on the monotonic clock, on a library thread (a sleep there also
// waits for the thread's interruption event).
template <int Micros>
void BM_short_sleep_for(benchmark::State& state) {
    on_library_thread([&state] {
        overshoots o(state);
        for (auto _ : state) {
            auto const limit = std::chrono::steady_clock::now() + std::chrono::microseconds(Micros);
            tavrin::this_thread::sleep_for(std::chrono::microseconds(Micros));
            o.add(std::chrono::steady_clock::now() - limit);
        }
    });
}
// A UTC deadline on the wall clock.
template <int Micros>
void BM_short_sleep_ptime(benchmark::State& state) {
    on_library_thread([&state] {
        overshoots o(state);
        for (auto _ : state) {
            pt::ptime const deadline = pt::utc_now() + pt::microseconds(Micros);
            tavrin::this_thread::sleep(deadline);
            o.add(std::chrono::microseconds((pt::utc_now() - deadline).count()));
        }
    });
}
// std::this_thread::sleep_until on steady_clock or system_clock.
template <class Clock, int Micros>
void BM_short_std_sleep_until(benchmark::State& state) {
    overshoots o(state);
    for (auto _ : state) {
        auto const limit = Clock::now() + std::chrono::microseconds(Micros);
        std::this_thread::sleep_until(limit);
        o.add(Clock::now() - limit);
    }
}
// The platform's own waitable timer, relative, waited for alone: on win32
// KERNEL32's timer, the floor under wine, where the std sleeps of mingw's
// run-time either end early (steady_clock) or spin (system_clock).
template <int Micros>
void BM_short_platform_timer(benchmark::State& state) {
    namespace platform = tavrin::platform;
    platform::handle const timer = platform::create_timer();
    {
        overshoots o(state);
        for (auto _ : state) {
            auto const limit = std::chrono::steady_clock::now() + std::chrono::microseconds(Micros);
            platform::set_timer(timer, -std::int64_t(Micros) * 10);
            platform::wait_one(timer, platform::infinite);
            o.add(std::chrono::steady_clock::now() - limit);
        }
    }
    platform::close_handle(timer);
}

// Every length, each of the five sleeps, in this order.
template <int Micros>
void register_short_sleeps() {
    struct {
        char const* name;
        void (*run)(benchmark::State&);
    } const all[] = {
        {"BM_short_sleep_for", &BM_short_sleep_for<Micros>},
        {"BM_short_std_sleep_until_steady", &BM_short_std_sleep_until<std::chrono::steady_clock, Micros>},
        {"BM_short_sleep_ptime", &BM_short_sleep_ptime<Micros>},
        {"BM_short_std_sleep_until_system", &BM_short_std_sleep_until<std::chrono::system_clock, Micros>},
        {"BM_short_platform_timer", &BM_short_platform_timer<Micros>},
    };
    for (auto const& b : all) {
        std::string const name = std::string(b.name) + "<" + std::to_string(Micros) + ">";
        benchmark::RegisterBenchmark(name.c_str(), b.run)
            ->UseRealTime()
            ->Iterations(short_sleeps)
            ->Unit(benchmark::kMicrosecond);
    }
}
[[maybe_unused]] bool const short_sleeps_registered =
    (register_short_sleeps<50>(), register_short_sleeps<1000>(), register_short_sleeps<2000>(), true);

}  // namespace

// ---- Interrupt-to-wake anchors with the exception ----------------------------
//
// A delivered interruption is a wake plus one throw and catch. These anchors
// add one throw and catch of an empty class to each wake of the platform's
// own primitives, so the ratio against BM_interrupt_to_wake_interruptible_wait
// prices what the library adds. One iteration is two wakes, as there.

namespace {

#if defined(_WIN32)
// KERNEL32 alone: two threads waking each other through auto-reset events
// with SetEvent and WaitForMultipleObjects.
void BM_wake_kernel32_events_with_throw(benchmark::State& state) {
    tavrin_bench::event_ping_pong<std::thread>(false, false, &throw_and_catch_empty, each_iteration(state));
}
BENCHMARK(BM_wake_kernel32_events_with_throw)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);

// The same with manual-reset events that the woken thread resets before it
// throws: the steps of a delivered interruption, KERNEL32 alone.
void BM_wake_kernel32_events_with_reset_and_throw(benchmark::State& state) {
    tavrin_bench::event_ping_pong<std::thread>(true, false, &throw_and_catch_empty, each_iteration(state));
}
BENCHMARK(BM_wake_kernel32_events_with_reset_and_throw)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);
#else
void BM_interrupt_to_wake_std_condition_variable_any_with_throw(benchmark::State& state) {
    tavrin_bench::std_stop_ping_pong<std::thread>(wakes, &throw_and_catch_empty, each_iteration(state));
}
BENCHMARK(BM_interrupt_to_wake_std_condition_variable_any_with_throw)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);
#endif

// One delivery without the wake: a library thread interrupts itself and
// then waits, so the wait finds the request at once and throws; beside it,
// the throw and catch of an empty class alone.
void BM_deliver_pending_request_through_wait(benchmark::State& state) {
    std::atomic<tavrin::thread*> self{nullptr};
    tavrin::thread t([&] {
        while (!self.load())
            tavrin::this_thread::yield();
        for (auto _ : state) {
            self.load()->interrupt();
            wait_for_interruption();
        }
    });
    self = &t;
    t.join();
}
BENCHMARK(BM_deliver_pending_request_through_wait)->UseRealTime()->Unit(benchmark::kNanosecond);

void BM_throw_and_catch_empty_class(benchmark::State& state) {
    for (auto _ : state)
        throw_and_catch_empty();
}
BENCHMARK(BM_throw_and_catch_empty_class)->UseRealTime()->Unit(benchmark::kNanosecond);

}  // namespace
