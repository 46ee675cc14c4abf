// The hot paths of the library, each beside the standard or kernel
// operation it is held against, measured in turn in one process (see
// support/pairs.hpp). Natively the anchors are the C++ library's and
// pthreads'; on win32 they are KERNEL32's and the C run-time's, since
// mingw's std threading primitives are not reliable under wine.
//
//   ratio_bench [--rounds N] [--only TEXT]
//
// Rows live in the table at the end of the file; a new pair is two side
// functions and one entry there.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/recursive_mutex.hpp"
#include "tavrin/sync/shared_mutex.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <sys/prctl.h>
#  include <sys/resource.h>

#  include <condition_variable>
#endif

namespace {

namespace pt = tavrin::posix_time;
namespace tb = tavrin_bench;
using tavrin_bench::clock;
using tavrin_bench::keep;
using tavrin_bench::on_library_thread;
using tavrin_bench::seconds_since;
using tavrin_bench::timed_loop;

using tavrin_bench::on_wine;

#if defined(_WIN32)
using anchor_mutex = tb::srw_mutex;
using anchor_condition_variable = tb::kernel_condition_variable;
#else
using anchor_mutex = std::mutex;
using anchor_condition_variable = std::condition_variable_any;
#endif

// ---- The interruption poll, nothing pending ----------------------------------

double interruption_point_ours(std::int64_t n) {
    return on_library_thread([n] {
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            tavrin::this_thread::interruption_point();
        return seconds_since(start);
    });
}

double interruption_requested_ours(std::int64_t n) {
    return on_library_thread([n] {
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            keep(tavrin::this_thread::interruption_requested());
        return seconds_since(start);
    });
}

#if defined(TAVRIN_BENCH_USER_LIBRARIES)
// The same poll compiled into a user's shared library (user_library_poll.cpp):
// as a loop there, whose thread-local address the compiler may compute
// once before the loop, and as one poll per call, as a user's function that
// polls once and returns pays it.
extern "C" double poll_loop_default(std::int64_t n);
extern "C" double poll_loop_gnu2(std::int64_t n);
extern "C" void poll_once_default();
extern "C" void poll_once_gnu2();

double interruption_point_in_library_default(std::int64_t n) {
    return on_library_thread([n] { return poll_loop_default(n); });
}
double interruption_point_in_library_gnu2(std::int64_t n) {
    return on_library_thread([n] { return poll_loop_gnu2(n); });
}
template <void (*Poll)()>
double poll_per_call_in_library(std::int64_t n) {
    return on_library_thread([n] {
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            Poll();
        return seconds_since(start);
    });
}
#endif

#if defined(_WIN32)
// One thread-local read of the kernel: the floor of any per-thread lookup.
double tls_get_value_anchor(std::int64_t n) {
    DWORD const index = TlsAlloc();
    static int value;
    TlsSetValue(index, &value);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(TlsGetValue(index));
    double const s = seconds_since(start);
    TlsFree(index);
    return s;
}
double poll_anchor(std::int64_t n) { return tls_get_value_anchor(n); }
#else
double poll_anchor(std::int64_t n) {
    return on_library_thread([n] {
        std::stop_source source;
        std::stop_token token = source.get_token();
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            std::stop_token const* where = &token;  // read anew every time
            keep(where);
            keep(where->stop_requested());
        }
        return seconds_since(start);
    });
}

#endif

// ---- Thread-specific storage: one read among `Keys` live keys -----------------

// The order in which the storage rows read their keys: a fixed
// pseudo-random walk over `keys` indexes, the same for both sides, so that
// no row measures one key's place in the library's index (one hot key
// would time that key's hash or slot, not a read).
constexpr std::size_t walk_length = 4096;  // a power of two
inline std::vector<std::uint16_t> random_walk(int keys) {
    std::vector<std::uint16_t> walk(walk_length);
    std::minstd_rand next(12345);
    for (auto& k : walk)
        k = std::uint16_t(next() % std::uint32_t(keys));
    return walk;
}

// Every key holds a value on the measuring thread; the step reads the next
// key of the walk.
template <int Keys>
double storage_get_ours(std::int64_t n) {
    return on_library_thread([n] {
        static int values[Keys];
        std::vector<std::unique_ptr<tavrin::thread_specific_ptr<int>>> keys;
        for (int k = 0; k < Keys; ++k) {
            keys.emplace_back(new tavrin::thread_specific_ptr<int>(nullptr));
            keys.back()->reset(&values[k]);
        }
        std::vector<tavrin::thread_specific_ptr<int> const*> order;
        for (std::uint16_t const k : random_walk(Keys))
            order.push_back(keys[k].get());
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i)
            keep(order[std::size_t(i) & (walk_length - 1)]->get());
        return seconds_since(start);
    });
}

#if defined(_WIN32)
template <int Keys>
double storage_anchor(std::int64_t n) {
    static int values[Keys];
    DWORD indexes[Keys];
    for (int k = 0; k < Keys; ++k) {
        indexes[k] = TlsAlloc();
        TlsSetValue(indexes[k], &values[k]);
    }
    std::vector<DWORD> order;
    for (std::uint16_t const k : random_walk(Keys))
        order.push_back(indexes[k]);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(TlsGetValue(order[std::size_t(i) & (walk_length - 1)]));
    double const s = seconds_since(start);
    for (DWORD const index : indexes)
        TlsFree(index);
    return s;
}
#else
template <int Keys>
double storage_anchor(std::int64_t n) {
    static int values[Keys];
    pthread_key_t keys[Keys];
    for (int k = 0; k < Keys; ++k) {
        if (pthread_key_create(&keys[k], nullptr) != 0) std::abort();
        pthread_setspecific(keys[k], &values[k]);
    }
    std::vector<pthread_key_t> order;
    for (std::uint16_t const k : random_walk(Keys))
        order.push_back(keys[k]);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(pthread_getspecific(order[std::size_t(i) & (walk_length - 1)]));
    double const s = seconds_since(start);
    for (pthread_key_t const key : keys)
        pthread_key_delete(key);
    return s;
}
#endif

// ---- Interrupt to wake of a blocked wait -------------------------------------

// One operation is a round trip: two threads that wake each other in turn,
// so two wakes, each followed by one throw and catch.

double interrupt_wake_ours(std::int64_t n) {
    namespace tp = tavrin::platform;
    // Both threads wait on this handle, which nobody signals: only an
    // interruption ends their waits.
    tp::handle const never = tp::create_event(true, false);
    double seconds = 0;
    tb::interrupt_ping_pong(
        [never](int) {
            try {
                tavrin::this_thread::interruptible_wait(never, tavrin::detail::timeout());
            } catch (tavrin::thread_interrupted const&) {
            }
        },
        timed_loop{n, seconds});
    tp::close_handle(never);
    return seconds;
}

// The same with each thread blocked in a condition_variable::wait that
// nothing notifies.
double interrupt_cv_wake_ours(std::int64_t n) {
    tavrin::mutex m[2];
    tavrin::condition_variable cv[2];
    double seconds = 0;
    tb::interrupt_ping_pong(
        [&](int side) { tb::wait_in_condition_variable_until_interrupted(m[side], cv[side]); },
        timed_loop{n, seconds});
    return seconds;
}

// The same with each thread blocked in a join of a thread that does not
// end until the run is over.
double interrupt_join_wake_ours(std::int64_t n) {
    namespace tp = tavrin::platform;
    tp::handle const release = tp::create_event(true, false);
    auto const blocked = [release] { (void)tp::wait_one(release, tp::infinite); };
    tavrin::thread never_ending[2] = {tavrin::thread(blocked), tavrin::thread(blocked)};
    double seconds = 0;
    tb::interrupt_ping_pong(
        [&](int side) {
            try {
                never_ending[side].join();
            } catch (tavrin::thread_interrupted const&) {
            }
        },
        timed_loop{n, seconds});
    tp::set_event(release);
    for (tavrin::thread& t : never_ending)
        t.join();
    tp::close_handle(release);
    return seconds;
}

double interrupt_wake_anchor(std::int64_t n) {
    double seconds = 0;
#if defined(_WIN32)
    // Each side waits for any of a handle nobody signals and its own
    // auto-reset event, as the library's wait does, and throws once when
    // woken.
    tb::event_ping_pong<tb::crt_thread>(false, true, &tb::throw_and_catch_empty, timed_loop{n, seconds});
#else
    // Each side waits on a condition_variable_any until its stop token is
    // requested, then throws once.
    tb::std_stop_ping_pong<std::thread>(n, &tb::throw_and_catch_empty, timed_loop{n, seconds});
#endif
    return seconds;
}

// ---- The mutex -------------------------------------------------------------------

template <class M>
double lock_unlock(std::int64_t n) {
    double seconds = 0;
    tb::lock_unlock<M>(timed_loop{n, seconds});
    return seconds;
}

// `Threads` threads contending, n lock+unlock among them: the time per
// operation is that of all threads together (lower is more throughput).
template <class M, int Threads, tb::lock_layout Layout>
double contention(std::int64_t n) {
    using scaffold = tb::contention<M, Threads, Layout>;
    std::optional<scaffold> c;
    c.emplace(n / scaffold::threads);
    auto const start = clock::now();
    c->run();
    return seconds_since(start);
}

// ---- The shared and recursive mutexes --------------------------------------------

#if defined(_WIN32)
// What a win32 program takes in their place: an SRWLOCK in shared mode and
// a CRITICAL_SECTION (which a thread may enter again).
struct srw_shared_mutex {
    SRWLOCK lock_ = SRWLOCK_INIT;
    void lock_shared() { AcquireSRWLockShared(&lock_); }
    void unlock_shared() { ReleaseSRWLockShared(&lock_); }
};
struct critical_section {
    CRITICAL_SECTION cs_;
    critical_section() { InitializeCriticalSection(&cs_); }
    critical_section(critical_section const&) = delete;
    critical_section& operator=(critical_section const&) = delete;
    ~critical_section() { DeleteCriticalSection(&cs_); }
    void lock() { EnterCriticalSection(&cs_); }
    void unlock() { LeaveCriticalSection(&cs_); }
};
using anchor_shared_mutex = srw_shared_mutex;
using anchor_recursive_mutex = critical_section;
#else
using anchor_shared_mutex = std::shared_mutex;
using anchor_recursive_mutex = std::recursive_mutex;
#endif

template <class M>
double lock_unlock_shared(std::int64_t n) {
    M m;
    double seconds = 0;
    timed_loop{n, seconds}([&] {
        m.lock_shared();
        tb::clobber();
        m.unlock_shared();
    });
    return seconds;
}

// The caller holds the lock once already: each operation is one more lock
// and its unlock.
template <class M>
double relock_unlock(std::int64_t n) {
    M m;
    m.lock();
    double seconds = 0;
    timed_loop{n, seconds}([&] {
        m.lock();
        tb::clobber();
        m.unlock();
    });
    m.unlock();
    return seconds;
}

// `Readers` threads, n lock_shared+read+unlock_shared among them, released
// together: the time per operation is that of all threads together, from
// the release to the last reader's end (the joins, a server call each
// under wine, are left out), so a lock whose shared holds do not get in
// each other's way scales down.
template <class M, int Readers>
double readers(std::int64_t n) {
    struct guarded {
        M m;
        std::uint64_t word = 1;
    } g;
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::atomic<std::uint64_t> sum{0};
    clock::time_point ended[Readers];
    std::optional<tavrin::thread> t[Readers];
    for (int r = 0; r < Readers; ++r) {
        t[r].emplace([&, r] {
            ready.fetch_add(1);
            tb::spin_until(go);
            std::uint64_t seen = 0;
            for (std::int64_t i = 0; i < n / Readers; ++i) {
                g.m.lock_shared();
                seen += g.word;
                g.m.unlock_shared();
            }
            ended[r] = clock::now();
            sum.fetch_add(seen);
        });
    }
    while (ready.load() != Readers)
        tavrin::this_thread::yield();
    auto const start = clock::now();
    go.store(true, std::memory_order_release);
    for (auto& x : t)
        x->join();
    keep(sum.load());
    return std::chrono::duration<double>(*std::max_element(ended, ended + Readers) - start).count();
}

// ---- The condition variable ------------------------------------------------------

template <class CV>
double notify_one_no_waiter(std::int64_t n) {
    double seconds = 0;
    tb::notify_no_waiter<CV, false>(timed_loop{n, seconds});
    return seconds;
}

// One operation is two wakes.
template <class M, class CV>
double notify_ping_pong(std::int64_t n) {
    double seconds = 0;
    tb::notify_ping_pong<M, CV>(timed_loop{n, seconds});
    return seconds;
}

// `n` rounds of one notify_all to `Waiters` waiters, each round timed from
// the notify until every waiter has been woken and has taken the lock (the
// waiters first gather under the lock, untimed). Against
// std::condition_variable with std::mutex natively, CONDITION_VARIABLE with
// SRWLOCK on win32.
template <class M, class CV, int Waiters>
double notify_all_to(std::int64_t n) {
    tb::notify_all_crowd<M, CV, Waiters> crowd;
    double seconds = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        crowd.gather();
        auto const start = clock::now();
        crowd.wake_all();
        seconds += seconds_since(start);
    }
    return seconds;
}
#if defined(_WIN32)
using notify_all_anchor_condition_variable = tb::kernel_condition_variable;
#else
using notify_all_anchor_condition_variable = std::condition_variable;
#endif

// ---- Short-sleep and timed-join overshoot ------------------------------------------

// `n` waits of `Ms` ms each, `wait` one of them; the side's "seconds" are
// `n` times the chosen percentile of the overshoots (how long after its
// length each wait ended, on the monotonic clock), so that the table shows
// the percentile.
template <int Ms, int Percent, class Wait>
double overshoot(std::int64_t n, Wait wait) {
    tb::overshoots_seen seen;
    for (std::int64_t i = 0; i < n; ++i) {
        auto const limit = clock::now() + std::chrono::milliseconds(Ms);
        wait();
        seen.add(clock::now() - limit);
    }
    return seen.percentile(Percent) * double(n);
}

// An interruptible sleep for a length, on a library thread (it also waits
// for the thread's interruption event).
template <int Ms, int Percent>
double sleep_for_overshoot_ours(std::int64_t n) {
    return on_library_thread([n] {
        return overshoot<Ms, Percent>(n,
                                      [] { tavrin::this_thread::sleep_for(std::chrono::milliseconds(Ms)); });
    });
}

// timed_join for a length on a thread that does not end, from a library
// thread.
template <int Ms, int Percent>
double timed_join_overshoot_ours(std::int64_t n) {
    tavrin::platform::handle const release = tavrin::platform::create_event(true, false);
    tavrin::thread blocked([release] { tavrin::platform::wait_one(release, tavrin::platform::infinite); });
    double const seconds = on_library_thread([&] {
        return overshoot<Ms, Percent>(n, [&] { keep(blocked.timed_join(std::chrono::milliseconds(Ms))); });
    });
    tavrin::platform::set_event(release);
    blocked.join();
    tavrin::platform::close_handle(release);
    return seconds;
}

// A condition variable's wait_for that no notify ends, from a library
// thread (it also waits for the thread's interruption event).
template <int Ms, int Percent>
double cv_wait_for_overshoot_ours(std::int64_t n) {
    return on_library_thread([n] {
        tavrin::mutex m;
        tavrin::condition_variable cv;
        return overshoot<Ms, Percent>(n, [&] {
            std::unique_lock<tavrin::mutex> lock(m);
            keep(cv.wait_for(lock, std::chrono::milliseconds(Ms)) == std::cv_status::timeout);
        });
    });
}

#if defined(_WIN32)
// KERNEL32's waitable timer, set `Ms` ahead and waited for (mingw's
// sleep_until on steady_clock returns at once under wine).
template <int Ms, int Percent>
double timer_overshoot_anchor(std::int64_t n) {
    HANDLE const timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
    LARGE_INTEGER due{};
    due.QuadPart = -10000LL * Ms;  // in 100 ns units, relative
    double const seconds = overshoot<Ms, Percent>(n, [&] {
        SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE);
        WaitForSingleObject(timer, INFINITE);
    });
    CloseHandle(timer);
    return seconds;
}

// WaitForSingleObject with a timeout on an event never set.
template <int Ms, int Percent>
double event_wait_overshoot_anchor(std::int64_t n) {
    HANDLE const never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    double const seconds = overshoot<Ms, Percent>(n, [&] { WaitForSingleObject(never, Ms); });
    CloseHandle(never);
    return seconds;
}

// Sleep.
template <int Ms, int Percent>
double kernel_sleep_overshoot_anchor(std::int64_t n) {
    return overshoot<Ms, Percent>(n, [] { Sleep(Ms); });
}

unsigned __stdcall wait_for_release(void* release) {
    WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
}

// WaitForSingleObject with a timeout on the handle of a thread that does
// not end.
template <int Ms, int Percent>
double thread_wait_overshoot_anchor(std::int64_t n) {
    HANDLE const release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE const blocked =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &wait_for_release, release, 0, nullptr));
    double const seconds = overshoot<Ms, Percent>(n, [&] { WaitForSingleObject(blocked, Ms); });
    SetEvent(release);
    WaitForSingleObject(blocked, INFINITE);
    CloseHandle(blocked);
    CloseHandle(release);
    return seconds;
}
#else
// The library's timed waits sleep in futex_waitv, whose timeout no timer
// slack delays; nanosleep, clock_nanosleep and FUTEX_WAIT_BITSET wait out
// the thread's slack (50 us by default) after their limit. The anchors'
// sleeps run with the slack at 1 ns, so that both sides end as soon as the
// kernel's timer fires.
template <class Body>
double with_least_slack(Body body) {
    int const was = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    double const seconds = body();
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(was), 0, 0, 0);
    return seconds;
}

// std::this_thread::sleep_until on steady_clock.
template <int Ms, int Percent>
double sleep_until_overshoot_anchor(std::int64_t n) {
    return with_least_slack([n] {
        return overshoot<Ms, Percent>(n, [] {
            std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms));
        });
    });
}

// std::condition_variable's wait_for that no notify ends.
template <int Ms, int Percent>
double cv_wait_for_overshoot_anchor(std::int64_t n) {
    return with_least_slack([n] {
        std::mutex m;
        std::condition_variable cv;
        return overshoot<Ms, Percent>(n, [&] {
            std::unique_lock<std::mutex> lock(m);
            keep(cv.wait_for(lock, std::chrono::milliseconds(Ms)) == std::cv_status::timeout);
        });
    });
}
#endif

// ---- Start and join of an empty thread ---------------------------------------

double start_join_ours(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        tavrin::thread t([] {});
        t.join();
    }
    return seconds_since(start);
}

#if defined(_WIN32)
unsigned __stdcall empty_routine(void*) { return 0; }

// The kernel's own sequence for a thread whose handle is known before it
// runs: a suspended start, the resume, the wait for its end, the close.
double start_join_anchor(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        unsigned id = 0;
        auto const h = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0, &empty_routine, nullptr, CREATE_SUSPENDED, &id));
        ResumeThread(h);
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    return seconds_since(start);
}
#else
double start_join_anchor(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        std::thread t([] {});
        t.join();
    }
    return seconds_since(start);
}
#endif

// ---- The clock ---------------------------------------------------------------

double utc_now_ours(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(pt::utc_now());
    return seconds_since(start);
}

double system_clock_now_anchor(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(std::chrono::system_clock::now());
    return seconds_since(start);
}

// ---- A stop scope, entered and left -------------------------------------------

// What a std::jthread body pays to let its token reach the library's waits,
// against registering and removing a callback on the token: the scope is
// one such callback and its bookkeeping. On the calling thread, which the
// library did not start (its record is made before the loop).
double stop_scope_ours(std::int64_t n) {
    std::stop_source source;
    std::stop_token const token = source.get_token();
    { tavrin::this_thread::interrupt_on_stop first(token); }
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        tavrin::this_thread::interrupt_on_stop scope(token);
        keep(&scope);
    }
    return seconds_since(start);
}

struct no_op {
    void operator()() const noexcept {}
};

double stop_callback_anchor(std::int64_t n) {
    std::stop_source source;
    std::stop_token const token = source.get_token();
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        std::stop_callback<no_op> callback(token, no_op{});
        keep(&callback);
    }
    return seconds_since(start);
}

// ---- Context switches --------------------------------------------------------

#if defined(_WIN32)
tavrin_bench::event_counter const switches{};

// The process's processor time, user and kernel, in nanoseconds.
std::uint64_t process_cpu_ns() noexcept {
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto const ticks = [](FILETIME const& f) {
        return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}
#else
// Context switches of the whole process, ended threads included, as
// `perf stat -e context-switches` counts them: a thread that sleeps makes a
// voluntary one, a woken thread that takes the processor from a running
// one an involuntary one.
std::uint64_t context_switches() noexcept {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::uint64_t(u.ru_nvcsw) + std::uint64_t(u.ru_nivcsw);
}
tavrin_bench::event_counter const switches{"switches/op", &context_switches};

// The process's processor time, user and kernel, in nanoseconds.
std::uint64_t process_cpu_ns() noexcept {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto const ns = [](timeval const& t) {
        return std::uint64_t(t.tv_sec) * 1000000000u + std::uint64_t(t.tv_usec) * 1000u;
    };
    return ns(u.ru_utime) + ns(u.ru_stime);
}
#endif

// ---- The table ---------------------------------------------------------------

constexpr char const* poll_anchor_name = on_wine ? "TlsGetValue" : "stop_token::stop_requested";
constexpr char const* storage_anchor_name = on_wine ? "TlsGetValue" : "pthread_getspecific";
constexpr char const* wake_anchor_name =
    on_wine ? "SetEvent->WaitForMultipleObjects+throw" : "condition_variable_any+request_stop+throw";
constexpr char const* start_anchor_name = on_wine ? "_beginthreadex+Resume+wait+close" : "std::thread";
constexpr char const* mutex_anchor_name = on_wine ? "SRWLOCK" : "std::mutex";
constexpr char const* shared_anchor_name = on_wine ? "SRWLOCK shared" : "std::shared_mutex";
constexpr char const* recursive_anchor_name = on_wine ? "CRITICAL_SECTION" : "std::recursive_mutex";
constexpr char const* notify_anchor_name =
    on_wine ? "WakeConditionVariable" : "condition_variable_any::notify_one";
constexpr char const* notify_all_anchor_name =
    on_wine ? "CONDITION_VARIABLE+SRWLOCK" : "condition_variable+std::mutex";
constexpr char const* ping_pong_anchor_name =
    on_wine ? "CONDITION_VARIABLE+SRWLOCK" : "condition_variable_any+std::mutex";

constexpr std::int64_t fast_ops = on_wine ? 200000 : 2000000;
constexpr std::int64_t polls = on_wine ? 50000 : 2000000;  // a poll is a server call under wine
constexpr std::int64_t wakes = on_wine ? 200 : 5000;
constexpr std::int64_t starts = on_wine ? 100 : 2000;
constexpr std::int64_t contended = on_wine ? 20000 : 400000;
constexpr std::int64_t sleeps = on_wine ? 200 : 400;
constexpr std::int64_t long_sleeps = on_wine ? 60 : 100;

// The mutex under `Threads` contending threads, with the lock beside the
// word it guards or on a cache line of its own.
template <int Threads, tb::lock_layout Layout>
constexpr tavrin_bench::pair_row contention_row(char const* name) {
    return {name,
            mutex_anchor_name,
            &contention<tavrin::mutex, Threads, Layout>,
            &contention<anchor_mutex, Threads, Layout>,
            contended,
            1.1};
}
// `Readers` threads taking the shared mutex shared, and nothing else.
template <int Readers>
constexpr tavrin_bench::pair_row readers_row(char const* name) {
    return {name,
            shared_anchor_name,
            &readers<tavrin::shared_mutex, Readers>,
            &readers<anchor_shared_mutex, Readers>,
            contended,
            1.1};
}
constexpr auto beside = tb::lock_layout::beside_data;
constexpr auto apart = tb::lock_layout::own_line;

// One notify_all to `Waiters` waiters, `n` rounds a sample.
template <int Waiters>
constexpr tavrin_bench::pair_row notify_all_row(char const* name, std::int64_t n) {
    return {name,
            notify_all_anchor_name,
            &notify_all_to<tavrin::mutex, tavrin::condition_variable, Waiters>,
            &notify_all_to<anchor_mutex, notify_all_anchor_condition_variable, Waiters>,
            n,
            1.1};
}

tavrin_bench::pair_row const rows[] = {
    {"interruption_point, nothing pending", poll_anchor_name, &interruption_point_ours, &poll_anchor, polls,
     on_wine ? 1.16 : 1.5},
    {"interruption_requested, nothing pending", poll_anchor_name, &interruption_requested_ours, &poll_anchor,
     polls, on_wine ? 1.16 : 1.5},
#if defined(TAVRIN_BENCH_USER_LIBRARIES)
    {"interruption_point, .so loop, default TLS", poll_anchor_name, &interruption_point_in_library_default,
     &poll_anchor, polls},
    {"interruption_point, .so loop, gnu2 TLS", poll_anchor_name, &interruption_point_in_library_gnu2,
     &poll_anchor, polls},
    {"interruption_point, .so call, default TLS", poll_anchor_name,
     &poll_per_call_in_library<&poll_once_default>, &poll_anchor, polls},
    {"interruption_point, .so call, gnu2 TLS", poll_anchor_name, &poll_per_call_in_library<&poll_once_gnu2>,
     &poll_anchor, polls},
#endif
    {"interrupt_on_stop enter+leave", "stop_callback construct+destroy", &stop_scope_ours,
     &stop_callback_anchor, fast_ops, 1.1},
    {"tss get, 1 key", storage_anchor_name, &storage_get_ours<1>, &storage_anchor<1>, fast_ops, 1.0},
    {"tss get, random of 16 keys", storage_anchor_name, &storage_get_ours<16>, &storage_anchor<16>, fast_ops,
     1.1},
    {"tss get, random of 256 keys", storage_anchor_name, &storage_get_ours<256>, &storage_anchor<256>,
     fast_ops, 1.1},
    {"interrupt->wake, round trip", wake_anchor_name, &interrupt_wake_ours, &interrupt_wake_anchor, wakes,
     on_wine ? 1.2 : 1.0},
    {"start+join, empty thread", start_anchor_name, &start_join_ours, &start_join_anchor, starts, 1.05, true},
    // Under wine a thread costs about a millisecond: fewer rounds there.
    {"10000 threads in turn", start_anchor_name, &start_join_ours, &start_join_anchor, 10000, 1.05, true,
     on_wine ? 2 : 0},
    {"utc_now", "system_clock::now", &utc_now_ours, &system_clock_now_anchor, fast_ops, 1.2},
    {"mutex lock+unlock, uncontended", mutex_anchor_name, &lock_unlock<tavrin::mutex>,
     &lock_unlock<anchor_mutex>, fast_ops},
    contention_row<1, beside>("mutex, 1 thread, lock beside data"),
    contention_row<1, apart>("mutex, 1 thread, lock on own line"),
    contention_row<2, beside>("mutex, 2 threads, lock beside data"),
    contention_row<2, apart>("mutex, 2 threads, lock on own line"),
    contention_row<4, beside>("mutex, 4 threads, lock beside data"),
    contention_row<4, apart>("mutex, 4 threads, lock on own line"),
    contention_row<8, beside>("mutex, 8 threads, lock beside data"),
    contention_row<8, apart>("mutex, 8 threads, lock on own line"),
    contention_row<16, beside>("mutex, 16 threads, lock beside data"),
    contention_row<16, apart>("mutex, 16 threads, lock on own line"),
    {"shared_mutex lock_shared+unlock_shared, uncontended", shared_anchor_name,
     &lock_unlock_shared<tavrin::shared_mutex>, &lock_unlock_shared<anchor_shared_mutex>, fast_ops, 1.1},
    readers_row<1>("shared_mutex, 1 reader"),
    readers_row<2>("shared_mutex, 2 readers"),
    readers_row<4>("shared_mutex, 4 readers"),
    readers_row<8>("shared_mutex, 8 readers"),
    readers_row<16>("shared_mutex, 16 readers"),
    {"recursive_mutex lock+unlock, uncontended", recursive_anchor_name, &lock_unlock<tavrin::recursive_mutex>,
     &lock_unlock<anchor_recursive_mutex>, fast_ops, 1.1},
    {"recursive_mutex re-lock+unlock", recursive_anchor_name, &relock_unlock<tavrin::recursive_mutex>,
     &relock_unlock<anchor_recursive_mutex>, fast_ops, 1.1},
    {"notify_one, no waiter", notify_anchor_name, &notify_one_no_waiter<tavrin::condition_variable>,
     &notify_one_no_waiter<anchor_condition_variable>, fast_ops},
#if !defined(_WIN32)
    {"notify_one, no waiter", "condition_variable::notify_one",
     &notify_one_no_waiter<tavrin::condition_variable>, &notify_one_no_waiter<std::condition_variable>,
     fast_ops},
#endif
    {"notify->wake ping-pong, round trip", ping_pong_anchor_name,
     &notify_ping_pong<tavrin::mutex, tavrin::condition_variable>,
     &notify_ping_pong<anchor_mutex, anchor_condition_variable>, wakes, 0, true},
#if !defined(_WIN32)
    {"notify->wake ping-pong, round trip", "condition_variable+std::mutex",
     &notify_ping_pong<tavrin::mutex, tavrin::condition_variable>,
     &notify_ping_pong<std::mutex, std::condition_variable>, wakes, 0, true},
#endif
    {"interrupt->wake in cv wait, round trip", wake_anchor_name, &interrupt_cv_wake_ours,
     &interrupt_wake_anchor, wakes},
    {"interrupt->wake in join, round trip", wake_anchor_name, &interrupt_join_wake_ours,
     &interrupt_wake_anchor, wakes},
#if !defined(_WIN32)
    notify_all_row<1>("notify_all, 1 waiter, all woken", 200),
    notify_all_row<2>("notify_all, 2 waiters, all woken", 200),
    notify_all_row<4>("notify_all, 4 waiters, all woken", 200),
#endif
    notify_all_row<16>("notify_all, 16 waiters, all woken", on_wine ? 20 : 100),
    notify_all_row<64>("notify_all, 64 waiters, all woken", on_wine ? 10 : 50),
    notify_all_row<256>("notify_all, 256 waiters, all woken", on_wine ? 5 : 20),
    notify_all_row<512>("notify_all, 512 waiters, all woken", on_wine ? 3 : 20),
#if !defined(_WIN32)
    notify_all_row<1024>("notify_all, 1024 waiters, all woken", 10),
#endif
#if defined(_WIN32)
    {"sleep_for 1 ms, overshoot p50", "waitable timer, relative 1 ms", &sleep_for_overshoot_ours<1, 50>,
     &timer_overshoot_anchor<1, 50>, sleeps, 1.2},
    {"sleep_for 1 ms, overshoot p90", "waitable timer, relative 1 ms", &sleep_for_overshoot_ours<1, 90>,
     &timer_overshoot_anchor<1, 90>, sleeps, 1.2},
    {"sleep_for 1 ms, overshoot p50", "WaitForSingleObject(event, 1)", &sleep_for_overshoot_ours<1, 50>,
     &event_wait_overshoot_anchor<1, 50>, sleeps, 1.1},
    {"sleep_for 1 ms, overshoot p90", "WaitForSingleObject(event, 1)", &sleep_for_overshoot_ours<1, 90>,
     &event_wait_overshoot_anchor<1, 90>, sleeps, 1.1},
    // Shown without a goal: Sleep watches nothing, while an interruptible
    // sleep must watch the thread's interruption event, which costs one
    // server request that Sleep does not make.
    {"sleep_for 1 ms, overshoot p50", "Sleep(1)", &sleep_for_overshoot_ours<1, 50>,
     &kernel_sleep_overshoot_anchor<1, 50>, sleeps},
    {"sleep_for 1 ms, overshoot p90", "Sleep(1)", &sleep_for_overshoot_ours<1, 90>,
     &kernel_sleep_overshoot_anchor<1, 90>, sleeps},
    {"sleep_for 10 ms, overshoot p50", "WaitForSingleObject(event, 10)", &sleep_for_overshoot_ours<10, 50>,
     &event_wait_overshoot_anchor<10, 50>, long_sleeps, 1.1},
    {"sleep_for 10 ms, overshoot p90", "WaitForSingleObject(event, 10)", &sleep_for_overshoot_ours<10, 90>,
     &event_wait_overshoot_anchor<10, 90>, long_sleeps, 1.1},
    {"sleep_for 10 ms, overshoot p50", "Sleep(10)", &sleep_for_overshoot_ours<10, 50>,
     &kernel_sleep_overshoot_anchor<10, 50>, long_sleeps},
    {"sleep_for 10 ms, overshoot p90", "Sleep(10)", &sleep_for_overshoot_ours<10, 90>,
     &kernel_sleep_overshoot_anchor<10, 90>, long_sleeps},
    {"timed_join 1 ms, overshoot p50", "WaitForSingleObject(thread, 1)", &timed_join_overshoot_ours<1, 50>,
     &thread_wait_overshoot_anchor<1, 50>, sleeps, 1.1},
    {"timed_join 1 ms, overshoot p90", "WaitForSingleObject(thread, 1)", &timed_join_overshoot_ours<1, 90>,
     &thread_wait_overshoot_anchor<1, 90>, sleeps, 1.1},
    {"timed_join 10 ms, overshoot p50", "WaitForSingleObject(thread, 10)", &timed_join_overshoot_ours<10, 50>,
     &thread_wait_overshoot_anchor<10, 50>, long_sleeps, 1.1},
    {"timed_join 10 ms, overshoot p90", "WaitForSingleObject(thread, 10)", &timed_join_overshoot_ours<10, 90>,
     &thread_wait_overshoot_anchor<10, 90>, long_sleeps, 1.1},
    {"cv wait_for 1 ms, overshoot p50", "WaitForSingleObject(event, 1)", &cv_wait_for_overshoot_ours<1, 50>,
     &event_wait_overshoot_anchor<1, 50>, sleeps, 1.1},
    {"cv wait_for 1 ms, overshoot p90", "WaitForSingleObject(event, 1)", &cv_wait_for_overshoot_ours<1, 90>,
     &event_wait_overshoot_anchor<1, 90>, sleeps, 1.1},
    {"cv wait_for 10 ms, overshoot p50", "WaitForSingleObject(event, 10)",
     &cv_wait_for_overshoot_ours<10, 50>, &event_wait_overshoot_anchor<10, 50>, long_sleeps, 1.1},
    {"cv wait_for 10 ms, overshoot p90", "WaitForSingleObject(event, 10)",
     &cv_wait_for_overshoot_ours<10, 90>, &event_wait_overshoot_anchor<10, 90>, long_sleeps, 1.1},
#else
    {"sleep_for 1 ms, overshoot p50", "sleep_until steady+1 ms, slack 1 ns", &sleep_for_overshoot_ours<1, 50>,
     &sleep_until_overshoot_anchor<1, 50>, sleeps, 1.2},
    {"sleep_for 1 ms, overshoot p90", "sleep_until steady+1 ms, slack 1 ns", &sleep_for_overshoot_ours<1, 90>,
     &sleep_until_overshoot_anchor<1, 90>, sleeps, 1.2},
    {"sleep_for 10 ms, overshoot p50", "sleep_until steady+10 ms, slack 1 ns",
     &sleep_for_overshoot_ours<10, 50>, &sleep_until_overshoot_anchor<10, 50>, long_sleeps, 1.2},
    {"sleep_for 10 ms, overshoot p90", "sleep_until steady+10 ms, slack 1 ns",
     &sleep_for_overshoot_ours<10, 90>, &sleep_until_overshoot_anchor<10, 90>, long_sleeps, 1.2},
    {"timed_join 1 ms, overshoot p50", "sleep_until steady+1 ms, slack 1 ns",
     &timed_join_overshoot_ours<1, 50>, &sleep_until_overshoot_anchor<1, 50>, sleeps, 1.2},
    {"timed_join 1 ms, overshoot p90", "sleep_until steady+1 ms, slack 1 ns",
     &timed_join_overshoot_ours<1, 90>, &sleep_until_overshoot_anchor<1, 90>, sleeps, 1.2},
    {"cv wait_for 1 ms, overshoot p50", "condition_variable::wait_for 1 ms, slack 1 ns",
     &cv_wait_for_overshoot_ours<1, 50>, &cv_wait_for_overshoot_anchor<1, 50>, sleeps, 1.2},
    {"cv wait_for 1 ms, overshoot p90", "condition_variable::wait_for 1 ms, slack 1 ns",
     &cv_wait_for_overshoot_ours<1, 90>, &cv_wait_for_overshoot_anchor<1, 90>, sleeps, 1.2},
#endif
};

}  // namespace

namespace tavrin_bench {
// The semaphores', the latch's and the barrier's rows (ratio_countdown.cpp).
std::span<pair_row const> countdown_rows();
// The memory a live thread holds (ratio_memory.cpp).
std::span<pair_row const> memory_rows();
#if !defined(_WIN32)
// The child process of the memory rows measured in a new process.
int memory_child(int argc, char** argv);
#endif
// The promises' and futures' rows (ratio_future.cpp).
std::span<pair_row const> future_rows();
// The waits on descriptors' rows (ratio_descriptor.cpp).
std::span<pair_row const> descriptor_rows();
// The thread group's rows (ratio_group.cpp).
std::span<pair_row const> group_rows();
}  // namespace tavrin_bench

int main(int argc, char** argv) {
    tavrin_bench::run_options options;
    options.events = switches;
    options.cpu_ns = &process_cpu_ns;
#if !defined(_WIN32)
    if (argc > 1 && !std::strcmp(argv[1], "--memory-child")) return tavrin_bench::memory_child(argc, argv);
#endif
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) {
            options.rounds = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) {
            options.only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ratio_bench [--rounds N] [--only TEXT]\n");
            return 2;
        }
    }
    if (options.rounds < 1) options.rounds = 1;
    int const run = tavrin_bench::run_pairs(rows, options) +
                    tavrin_bench::run_pairs(tavrin_bench::countdown_rows(), options) +
                    tavrin_bench::run_pairs(tavrin_bench::memory_rows(), options) +
                    tavrin_bench::run_pairs(tavrin_bench::future_rows(), options) +

                    tavrin_bench::run_pairs(tavrin_bench::descriptor_rows(), options) +
                    tavrin_bench::run_pairs(tavrin_bench::group_rows(), options);
    return run > 0 ? 0 : 1;
}
