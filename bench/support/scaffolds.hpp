// What the benchmarks share: the threads they measure on, the ping-pongs
// of two threads waking each other, the loops of the mutex and condition
// variable rows, and the kernel's own primitives that serve as anchors on
// win32 (mingw's condition_variable_any hangs under wine).
//
// A scaffold that measures takes a loop, a callable that is given one
// step and runs it as often as it likes: a benchmark passes
// `[&](auto step) { for (auto _ : state) step(); }`, the pair harness a
// timed_loop, which runs the step `n` times and keeps the seconds taken.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/pairs.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#else
#  include <condition_variable>
#  include <stop_token>
#endif

namespace tavrin_bench {

#if defined(_WIN32)
constexpr bool on_wine = true;  // the win32 build is measured under wine
#else
constexpr bool on_wine = false;
#endif

// The loop of a benchmark: every iteration of its state runs the step.
template <class State>
auto each_iteration(State& state) {
    return [&state](auto&& step) {
        for (auto _ : state)
            step();
    };
}

// Runs `body` on a thread the library started, and returns what it
// returns: such a thread has a record with interruption enabled, so the
// polls and waits do all of their work.
template <class Body>
auto on_library_thread(Body body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        tavrin::thread t(body);
        t.join();
    } else {
        decltype(body()) result{};
        tavrin::thread t([&] { result = body(); });
        t.join();
        return result;
    }
}

// The loop of the pair harness: `n` steps, timed into `seconds`.
struct timed_loop {
    std::int64_t n;
    double& seconds;

    template <class Step>
    void operator()(Step&& step) const {
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            step();
        seconds = seconds_since(start);
    }
};

// Keeps the compiler from moving memory accesses across this point.
inline void clobber() { asm volatile("" : : : "memory"); }

inline void spin_until(std::atomic<bool> const& flag) {
    while (!flag.load(std::memory_order_acquire))
        tavrin::this_thread::yield();
}

// One throw and catch of an empty class: what a delivered interruption
// adds to a wake, at the least.
struct empty_exception {};

[[gnu::noinline]] inline void throw_and_catch_empty() {
    try {
        throw empty_exception();
    } catch (empty_exception const&) {
    }
}

// ---- The mutex and the condition variable -------------------------------------

// Uncontended lock and unlock, one a step.
template <class M, class Loop>
void lock_unlock(Loop loop) {
    M m;
    loop([&] {
        m.lock();
        clobber();
        m.unlock();
    });
}

// Where a contended lock lies: beside the data it guards, in one cache
// line with it (what a user writes first), or on a line of its own.
enum class lock_layout { beside_data, own_line };

// `Threads` threads, each `per_thread` times lock, increment, unlock. The
// constructor starts them and waits until all are ready; run() lets them go
// and joins them, so that only run() needs timing. The threads also read a
// word the lock guards, so that `Layout` decides whether the lock's cache
// line is the one the holder's reads and writes use.
template <class M, int Threads = 4, lock_layout Layout = lock_layout::beside_data>
class contention {
public:
    static constexpr int threads = Threads;

    explicit contention(std::int64_t per_thread) {
        for (auto& x : t_) {
            x.emplace([this, per_thread] {
                ready_.fetch_add(1);
                spin_until(go_);
                for (std::int64_t i = 0; i < per_thread; ++i) {
                    guarded_.m.lock();
                    guarded_.counter += guarded_.step;
                    guarded_.m.unlock();
                }
            });
        }
        while (ready_.load() != threads)
            tavrin::this_thread::yield();
    }
    void run() {
        go_.store(true, std::memory_order_release);
        for (auto& x : t_)
            x->join();
        keep(guarded_.counter);
    }

private:
    // The lock and what it guards: adjacent, or a cache line apart.
    struct beside {
        M m;
        std::uint64_t counter = 0;
        std::uint64_t step = 1;
    };
    struct apart {
        alignas(64) M m;
        alignas(64) std::uint64_t counter = 0;
        std::uint64_t step = 1;
    };
    alignas(64) std::conditional_t<Layout == lock_layout::own_line, apart, beside> guarded_;
    alignas(64) std::atomic<bool> go_{false};
    std::atomic<int> ready_{0};
    std::optional<tavrin::thread> t_[threads];
};

// notify_one (or notify_all) with nobody waiting, one a step.
template <class CV, bool All, class Loop>
void notify_no_waiter(Loop loop) {
    CV cv;
    loop([&] {
        if constexpr (All)
            cv.notify_all();
        else
            cv.notify_one();
        clobber();
    });
}

// Notify-to-wake ping-pong: two threads take turns under one lock, each
// waking the other; a step (two wakes) runs on a library thread.
template <class M, class CV, class Loop>
void notify_ping_pong(Loop loop) {
    M m;
    CV cv;
    int turn = 0;  // 1: the other side's turn; 0: the stepping side's
    bool stop = false;
    tavrin::thread other([&] {
        std::unique_lock<M> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return turn == 1 || stop; });
            if (stop) return;
            turn = 0;
            cv.notify_one();
        }
    });
    on_library_thread([&] {
        loop([&] {
            std::unique_lock<M> lk(m);
            turn = 1;
            cv.notify_one();
            cv.wait(lk, [&] { return turn == 0; });
        });
        std::unique_lock<M> lk(m);
        stop = true;
        cv.notify_one();
    });
    other.join();
}

// ---- Interrupt-to-wake ----------------------------------------------------------

// Two library threads that wake each other in turn by interrupt(), each
// blocked in `wait(side)` (side 0 the stepping thread, 1 the other) until
// interrupted; `wait` catches thread_interrupted. A step is two wakes.
template <class Wait, class Loop>
void interrupt_ping_pong(Wait wait, Loop loop) {
    std::atomic<tavrin::thread*> first{nullptr};
    std::atomic<bool> stop{false};
    tavrin::thread second([&] {
        while (!first.load())
            tavrin::this_thread::yield();
        for (;;) {
            wait(1);
            if (stop) return;
            first.load()->interrupt();
        }
    });
    tavrin::thread a([&] {
        loop([&] {
            second.interrupt();
            wait(0);
        });
        stop = true;
        second.interrupt();
    });
    first = &a;
    a.join();
    second.join();
}

// Blocks in a condition-variable wait that nothing notifies, until
// interrupted.
inline void wait_in_condition_variable_until_interrupted(tavrin::mutex& m, tavrin::condition_variable& cv) {
    std::unique_lock<tavrin::mutex> lk(m);
    try {
        for (;;)
            cv.wait(lk);
    } catch (tavrin::thread_interrupted const&) {
    }
}

#if defined(_WIN32)
// ---- KERNEL32's own primitives ----------------------------------------------------

// The slim lock as a Lockable, and the condition variable with the
// interface the scaffolds use.
struct srw_mutex {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
};
struct kernel_condition_variable {
    CONDITION_VARIABLE cv_ = CONDITION_VARIABLE_INIT;
    void notify_one() { WakeConditionVariable(&cv_); }
    void notify_all() { WakeAllConditionVariable(&cv_); }
    template <class Predicate>
    void wait(std::unique_lock<srw_mutex>& lk, Predicate pred) {
        while (!pred())
            SleepConditionVariableSRW(&cv_, &lk.mutex()->lock_, INFINITE, 0);
    }
};

// A thread of the C run-time (_beginthreadex), for the anchors that use
// nothing of mingw's std threading.
class crt_thread {
public:
    template <class F>
    explicit crt_thread(F f) : run_(new runner<F>(std::move(f))) {
        handle_ = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &start, run_.get(), 0, nullptr));
    }
    crt_thread(crt_thread const&) = delete;
    crt_thread& operator=(crt_thread const&) = delete;
    ~crt_thread() {
        if (handle_) join();
    }
    void join() {
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    struct base {
        virtual ~base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct runner : base {
        explicit runner(F f) : f_(std::move(f)) {}
        void run() override { f_(); }
        F f_;
    };
    static unsigned __stdcall start(void* p) {
        static_cast<base*>(p)->run();
        return 0;
    }
    std::unique_ptr<base> run_;
    HANDLE handle_ = nullptr;
};

// Two threads waking each other through their own events with SetEvent and
// WaitForMultipleObjects, each calling `after()` when woken. Manual-reset
// events are reset by the woken thread before `after()`; `beside_never`
// adds to every wait a handle nobody signals, as the library's wait has.
// A step is two wakes; `Thread` starts the other side.
template <class Thread, class After, class Loop>
void event_ping_pong(bool manual_reset, bool beside_never, After after, Loop loop) {
    HANDLE const never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE const to_first[2] = {CreateEventA(nullptr, manual_reset, FALSE, nullptr), never};
    HANDLE const to_second[2] = {CreateEventA(nullptr, manual_reset, FALSE, nullptr), never};
    DWORD const count = beside_never ? 2 : 1;
    auto wait = [&](HANDLE const* handles) {
        WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (manual_reset) ResetEvent(handles[0]);
        after();
    };
    std::atomic<bool> stop{false};
    Thread second([&] {
        for (;;) {
            wait(to_second);
            if (stop) return;
            SetEvent(to_first[0]);
        }
    });
    loop([&] {
        SetEvent(to_second[0]);
        wait(to_first);
    });
    stop = true;
    SetEvent(to_second[0]);
    second.join();
    CloseHandle(to_first[0]);
    CloseHandle(to_second[0]);
    CloseHandle(never);
}
#else
// ---- The standard library's stop tokens -------------------------------------------

// One side of the std ping-pong: a condition_variable_any waited on until
// the round's stop source is requested. A stop source can be stopped only
// once, so every round has a fresh one, made before the run.
struct std_stop_side {
    std::mutex lock;
    std::condition_variable_any woken;
    std::vector<std::stop_source> sources;

    explicit std_stop_side(std::int64_t rounds) : sources(std::size_t(rounds + 1)) {}
    void wait_for(std::int64_t round) {
        std::unique_lock<std::mutex> hold(lock);
        woken.wait(hold, sources[std::size_t(round)].get_token(), [] { return false; });
    }
    void wake(std::int64_t round) { sources[std::size_t(round)].request_stop(); }
};

// Two threads waking each other by request_stop, each calling `after()`
// when woken; at most `rounds` steps of two wakes. `Thread` starts the
// other side.
template <class Thread, class After, class Loop>
void std_stop_ping_pong(std::int64_t rounds, After after, Loop loop) {
    auto a = std::make_unique<std_stop_side>(rounds);
    auto b = std::make_unique<std_stop_side>(rounds);
    Thread second([&] {
        for (std::int64_t round = 0; round <= rounds; ++round) {
            b->wait_for(round);
            after();
            if (round == rounds) return;
            a->wake(round);
        }
    });
    std::int64_t round = 0;
    loop([&] {
        b->wake(round);
        a->wait_for(round);
        after();
        ++round;
    });
    for (; round <= rounds; ++round)  // the rest, at once, and the last
        b->wake(round);
    second.join();
}
#endif

// ---- Sleep overshoot -----------------------------------------------------------------

// The overshoots of a run of sleeps: how long after its limit each ended.
class overshoots_seen {
public:
    template <class Duration>
    void add(Duration late) {
        seen_.push_back(std::chrono::duration<double>(late).count());
    }
    bool empty() const { return seen_.empty(); }
    // The `percent`-th percentile (50: the median), in seconds.
    double percentile(int percent) {
        std::sort(seen_.begin(), seen_.end());
        return seen_[seen_.size() * std::size_t(percent) / 100];
    }

private:
    std::vector<double> seen_;
};

// ---- Waiters woken by one notify_all ----------------------------------------------

// `Waiters` threads that wait on one condition variable under one mutex for the
// next generation. A round is gather() (untimed: every waiter is back in
// its wait and the next generation is set) and then wake_all() (timed: one
// notify_all, until every waiter has been woken and has taken the lock).
template <class M, class CV, int Waiters = 512>
class notify_all_crowd {
public:
    static constexpr int waiters = Waiters;

    notify_all_crowd() : threads_(waiters) {
        tavrin::thread::attributes attrs;
        attrs.set_stack_size(64 * 1024);  // 1024 threads fit a 32-bit process
        for (auto& x : threads_) {
            x.emplace(attrs, [this] {
                std::unique_lock<M> lk(m_);
                for (;;) {
                    int const seen = generation_;
                    ++waiting_;
                    cv_.wait(lk, [&] { return generation_ != seen || stop_; });
                    if (stop_) return;
                    if (woken_.fetch_add(1, std::memory_order_release) + 1 == waiters) woken_.notify_one();
                }
            });
        }
    }
    notify_all_crowd(notify_all_crowd const&) = delete;
    notify_all_crowd& operator=(notify_all_crowd const&) = delete;
    ~notify_all_crowd() {
        {
            std::unique_lock<M> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& x : threads_)
            x->join();
    }

    void gather() {
        for (;;) {
            std::unique_lock<M> lk(m_);
            if (waiting_ == waiters) {
                waiting_ = 0;
                woken_.store(0);
                ++generation_;
                return;
            }
            lk.unlock();
            tavrin::this_thread::yield();
        }
    }

    void wake_all() {
        cv_.notify_all();
#if defined(_WIN32)
        while (woken_.load(std::memory_order_acquire) != waiters)
            tavrin::this_thread::yield();
#else
        // Asleep until the last waiter is woken: a yielding loop here would
        // take processor time from the waiters, the more so the longer the
        // wake-ups take to spread.
        for (int seen; (seen = woken_.load(std::memory_order_acquire)) != waiters;)
            woken_.wait(seen, std::memory_order_acquire);
#endif
    }

private:
    M m_;
    CV cv_;
    int generation_ = 0;  // under m_
    int waiting_ = 0;     // under m_: waiters back in their wait since the last gather
    bool stop_ = false;   // under m_
    std::atomic<int> woken_{0};
    std::vector<std::optional<tavrin::thread>> threads_;
};

}  // namespace tavrin_bench
