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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>
#include <version>
#if defined(__cpp_lib_jthread)
#  include <condition_variable>
#  include <mutex>
#  include <stop_token>
#endif
#if defined(_WIN32)
#  include <windows.h>
#endif

#include "tavrin/platform/kernel.hpp"
#include "tavrin/thread/thread.hpp"
#if defined(_WIN32)
#  include <windows.h>
#endif

namespace {

namespace pt = tavrin::posix_time;

// Runs the benchmark loop on a thread the library started, which has a
// record with interruption enabled: the poll and the waits then do all of
// their work.
template <class Loop>
void on_library_thread(Loop loop) {
    tavrin::thread t(loop);
    t.join();
}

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

#if defined(_WIN32)
constexpr int wakes = 200;  // wine answers each wait through its server
#else
constexpr int wakes = 20000;
#endif

// Blocks until interrupted: no handle and a deadline that never passes, so
// the only thing waited for is the thread's interruption event.
void wait_for_interruption() {
    try {
        tavrin::this_thread::sleep(pt::ptime(pt::plus_infinity));
    } catch (tavrin::thread_interrupted const&) {
    }
}

void BM_interrupt_to_wake_interruptible_wait(benchmark::State& state) {
    std::atomic<tavrin::thread*> first{nullptr};
    std::atomic<bool> stop{false};
    tavrin::thread second([&] {
        while (!first.load())
            tavrin::this_thread::yield();
        for (;;) {
            wait_for_interruption();
            if (stop) return;
            first.load()->interrupt();
        }
    });
    tavrin::thread a([&] {
        for (auto _ : state) {
            second.interrupt();
            wait_for_interruption();
        }
        stop = true;
        second.interrupt();
    });
    first = &a;
    a.join();
    second.join();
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
#elif defined(__cpp_lib_jthread)
// One side of the std ping-pong: a fresh stop source for every wake, made
// before the run (a stop source can be stopped only once).
struct std_side {
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_ptr<std::stop_source[]> sources{new std::stop_source[wakes + 1]};

    void wait_for(int round) {
        std::unique_lock<std::mutex> hold(lock);
        woken.wait(hold, sources[round].get_token(), [] { return false; });
    }
    void wake(int round) { sources[round].request_stop(); }
};

void BM_interrupt_to_wake_std_condition_variable_any(benchmark::State& state) {
    auto a = std::make_unique<std_side>();
    auto b = std::make_unique<std_side>();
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
        std::sort(seen_.begin(), seen_.end());
        state_.counters["p50_us"] = seen_[seen_.size() / 2];
        state_.counters["p90_us"] = seen_[seen_.size() * 9 / 10];
    }
    template <class Duration>
    void add(Duration late) {
        seen_.push_back(std::chrono::duration<double, std::micro>(late).count());
    }

private:
    benchmark::State& state_;
    std::vector<double> seen_;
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
template <int Micros>
void BM_short_std_sleep_until_steady(benchmark::State& state) {
    overshoots o(state);
    for (auto _ : state) {
        auto const limit = std::chrono::steady_clock::now() + std::chrono::microseconds(Micros);
        std::this_thread::sleep_until(limit);
        o.add(std::chrono::steady_clock::now() - limit);
    }
}
template <int Micros>
void BM_short_std_sleep_until_system(benchmark::State& state) {
    overshoots o(state);
    for (auto _ : state) {
        auto const limit = std::chrono::system_clock::now() + std::chrono::microseconds(Micros);
        std::this_thread::sleep_until(limit);
        o.add(std::chrono::system_clock::now() - limit);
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

BENCHMARK(BM_short_sleep_for<50>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_steady<50>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_sleep_ptime<50>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_system<50>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_platform_timer<50>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_sleep_for<1000>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_steady<1000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_sleep_ptime<1000>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_system<1000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_platform_timer<1000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_sleep_for<2000>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_steady<2000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_sleep_ptime<2000>)->UseRealTime()->Iterations(short_sleeps)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_std_sleep_until_system<2000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_short_platform_timer<2000>)
    ->UseRealTime()
    ->Iterations(short_sleeps)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// ---- Interrupt-to-wake anchors with the exception ----------------------------
//
// A delivered interruption is a wake plus one throw and catch. These anchors
// add one throw and catch of an empty class to each wake of the platform's
// own primitives, so the ratio against BM_interrupt_to_wake_interruptible_wait
// prices what the library adds. One iteration is two wakes, as there.

namespace {

struct empty_exception {};

[[gnu::noinline]] void throw_and_catch_empty() {
    try {
        throw empty_exception();
    } catch (empty_exception const&) {
    }
}

#if defined(_WIN32)
// KERNEL32 alone: two threads waking each other through auto-reset events
// with SetEvent and WaitForMultipleObjects.
void BM_wake_kernel32_events_with_throw(benchmark::State& state) {
    HANDLE const to_first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE const to_second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread second([&] {
        for (;;) {
            WaitForMultipleObjects(1, &to_second, FALSE, INFINITE);
            throw_and_catch_empty();
            if (stop) return;
            SetEvent(to_first);
        }
    });
    for (auto _ : state) {
        SetEvent(to_second);
        WaitForMultipleObjects(1, &to_first, FALSE, INFINITE);
        throw_and_catch_empty();
    }
    stop = true;
    SetEvent(to_second);
    second.join();
    CloseHandle(to_first);
    CloseHandle(to_second);
}
BENCHMARK(BM_wake_kernel32_events_with_throw)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);

// The same with manual-reset events that the woken thread resets before it
// throws: the steps of a delivered interruption, KERNEL32 alone.
void BM_wake_kernel32_events_with_reset_and_throw(benchmark::State& state) {
    HANDLE const to_first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE const to_second = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread second([&] {
        for (;;) {
            WaitForMultipleObjects(1, &to_second, FALSE, INFINITE);
            ResetEvent(to_second);
            throw_and_catch_empty();
            if (stop) return;
            SetEvent(to_first);
        }
    });
    for (auto _ : state) {
        SetEvent(to_second);
        WaitForMultipleObjects(1, &to_first, FALSE, INFINITE);
        ResetEvent(to_first);
        throw_and_catch_empty();
    }
    stop = true;
    SetEvent(to_second);
    second.join();
    CloseHandle(to_first);
    CloseHandle(to_second);
}
BENCHMARK(BM_wake_kernel32_events_with_reset_and_throw)
    ->UseRealTime()
    ->Iterations(wakes)
    ->Unit(benchmark::kMicrosecond);
#elif defined(__cpp_lib_jthread)
void BM_interrupt_to_wake_std_condition_variable_any_with_throw(benchmark::State& state) {
    auto a = std::make_unique<std_side>();
    auto b = std::make_unique<std_side>();
    std::thread second([&] {
        for (int round = 0; round <= wakes; ++round) {
            b->wait_for(round);
            throw_and_catch_empty();
            if (round == wakes) return;
            a->wake(round);
        }
    });
    int round = 0;
    for (auto _ : state) {
        b->wake(round);
        a->wait_for(round);
        throw_and_catch_empty();
        ++round;
    }
    b->wake(wakes);
    second.join();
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
