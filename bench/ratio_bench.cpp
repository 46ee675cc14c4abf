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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/pairs.hpp"
#include "tavrin/platform/kernel.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <process.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <sys/resource.h>

#  include <condition_variable>
#  include <mutex>
#  include <stop_token>
#  include <thread>
#endif

namespace {

namespace pt = tavrin::posix_time;
using tavrin_bench::clock;
using tavrin_bench::keep;
using tavrin_bench::seconds_since;

#if defined(_WIN32)
constexpr bool on_wine = true;  // the win32 build is measured under wine
#else
constexpr bool on_wine = false;
#endif

// Runs `body` (which returns the seconds it measured) on a thread the
// library started: such a thread has a record with interruption enabled, so
// the polls and waits do all of their work.
template <class Body>
double on_library_thread(Body body) {
    double seconds = 0;
    tavrin::thread t([&] { seconds = body(); });
    t.join();
    return seconds;
}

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
double storage_anchor(std::int64_t n) { return tls_get_value_anchor(n); }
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

double storage_anchor(std::int64_t n) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) std::abort();
    static int value;
    pthread_setspecific(key, &value);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(pthread_getspecific(key));
    double const s = seconds_since(start);
    pthread_key_delete(key);
    return s;
}
#endif

// ---- Thread-specific storage: one read among `Keys` live keys -----------------

// The key read is the first set (oldest) or the last (newest); every key
// holds a value on the measuring thread.
template <int Keys, bool Oldest>
double storage_get_ours(std::int64_t n) {
    return on_library_thread([n] {
        static int values[Keys];
        std::vector<std::unique_ptr<tavrin::thread_specific_ptr<int>>> keys;
        for (int k = 0; k < Keys; ++k) {
            keys.emplace_back(new tavrin::thread_specific_ptr<int>(nullptr));
            keys.back()->reset(&values[k]);
        }
        tavrin::thread_specific_ptr<int> const* const read = (Oldest ? keys.front() : keys.back()).get();
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            tavrin::thread_specific_ptr<int> const* where = read;
            keep(where);
            keep(where->get());
        }
        return seconds_since(start);
    });
}

// ---- Interrupt to wake of a blocked wait -------------------------------------

// One operation is a round trip: two threads that wake each other in turn,
// so two wakes, each followed by one throw and catch.

struct empty_signal {};

void throw_and_catch() {
    try {
        throw empty_signal{};
    } catch (empty_signal const&) {
    }
}

double interrupt_wake_ours(std::int64_t n) {
    namespace tp = tavrin::platform;
    // Both threads wait on this handle, which nobody signals: only an
    // interruption ends their waits.
    tp::handle const never = tp::create_event(true, false);
    auto blocked_wait = [never] {
        try {
            tavrin::this_thread::interruptible_wait(never, tavrin::detail::timeout());
        } catch (tavrin::thread_interrupted const&) {
        }
    };
    std::atomic<tavrin::thread*> first{nullptr};
    std::atomic<bool> stop{false};
    tavrin::thread second([&] {
        while (!first.load())
            tavrin::this_thread::yield();
        for (;;) {
            blocked_wait();
            if (stop) return;
            first.load()->interrupt();
        }
    });
    double seconds = 0;
    tavrin::thread a([&] {
        auto const start = clock::now();
        for (std::int64_t i = 0; i < n; ++i) {
            second.interrupt();
            blocked_wait();
        }
        seconds = seconds_since(start);
        stop = true;
        second.interrupt();
    });
    first = &a;
    a.join();
    second.join();
    tp::close_handle(never);
    return seconds;
}

#if defined(_WIN32)
// Each side waits for any of a handle nobody signals and its own auto-reset
// event, as the library's wait does, and throws once when woken.
struct wake_pair {
    HANDLE never;
    HANDLE to_a[2];
    HANDLE to_b[2];
    std::int64_t n;
};

void wait_and_throw(HANDLE const* handles) {
    WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    throw_and_catch();
}

unsigned __stdcall wake_second(void* p) {
    auto& w = *static_cast<wake_pair*>(p);
    for (std::int64_t i = 0; i <= w.n; ++i) {
        wait_and_throw(w.to_b);
        if (i == w.n) break;
        SetEvent(w.to_a[1]);
    }
    return 0;
}

double interrupt_wake_anchor(std::int64_t n) {
    HANDLE const never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    wake_pair w{never,
                {never, CreateEventA(nullptr, FALSE, FALSE, nullptr)},
                {never, CreateEventA(nullptr, FALSE, FALSE, nullptr)},
                n};
    auto const second = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &wake_second, &w, 0, nullptr));
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        SetEvent(w.to_b[1]);
        wait_and_throw(w.to_a);
    }
    double const s = seconds_since(start);
    SetEvent(w.to_b[1]);
    WaitForSingleObject(second, INFINITE);
    CloseHandle(second);
    CloseHandle(w.to_a[1]);
    CloseHandle(w.to_b[1]);
    CloseHandle(never);
    return s;
}
#else
// Each side waits on a condition_variable_any until its stop token is
// requested, then throws once. A stop source can be stopped only once, so
// every wake has a fresh one, made before the clock starts.
struct std_side {
    std::mutex lock;
    std::condition_variable_any woken;
    std::vector<std::stop_source> sources;

    explicit std_side(std::int64_t n) : sources(std::size_t(n + 1)) {}
    void wait_for(std::int64_t round) {
        {
            std::unique_lock<std::mutex> hold(lock);
            woken.wait(hold, sources[std::size_t(round)].get_token(), [] { return false; });
        }
        throw_and_catch();
    }
    void wake(std::int64_t round) { sources[std::size_t(round)].request_stop(); }
};

double interrupt_wake_anchor(std::int64_t n) {
    auto a = std::make_unique<std_side>(n);
    auto b = std::make_unique<std_side>(n);
    std::thread second([&] {
        for (std::int64_t round = 0; round <= n; ++round) {
            b->wait_for(round);
            if (round == n) return;
            a->wake(round);
        }
    });
    auto const start = clock::now();
    for (std::int64_t round = 0; round < n; ++round) {
        b->wake(round);
        a->wait_for(round);
    }
    double const s = seconds_since(start);
    b->wake(n);
    second.join();
    return s;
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

// ---- Context switches --------------------------------------------------------

#if defined(_WIN32)
tavrin_bench::event_counter const switches{};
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
#endif

// ---- The table ---------------------------------------------------------------

constexpr char const* poll_anchor_name = on_wine ? "TlsGetValue" : "stop_token::stop_requested";
constexpr char const* storage_anchor_name = on_wine ? "TlsGetValue" : "pthread_getspecific";
constexpr char const* wake_anchor_name =
    on_wine ? "SetEvent->WaitForMultipleObjects+throw" : "condition_variable_any+request_stop+throw";
constexpr char const* start_anchor_name = on_wine ? "_beginthreadex+Resume+wait+close" : "std::thread";

constexpr std::int64_t fast_ops = on_wine ? 200000 : 2000000;
constexpr std::int64_t polls = on_wine ? 50000 : 2000000;  // a poll is a server call under wine
constexpr std::int64_t wakes = on_wine ? 200 : 5000;
constexpr std::int64_t starts = on_wine ? 100 : 2000;

tavrin_bench::pair_row const rows[] = {
    {"interruption_point, nothing pending", poll_anchor_name, &interruption_point_ours, &poll_anchor, polls,
     on_wine ? 2.0 : 2.5},
    {"interruption_requested, nothing pending", poll_anchor_name, &interruption_requested_ours, &poll_anchor,
     polls, on_wine ? 2.0 : 2.5},
    {"tss get, 1 key", storage_anchor_name, &storage_get_ours<1, true>, &storage_anchor, fast_ops, 1.0},
    {"tss get, oldest of 16", storage_anchor_name, &storage_get_ours<16, true>, &storage_anchor, fast_ops,
     1.0},
    {"tss get, newest of 16", storage_anchor_name, &storage_get_ours<16, false>, &storage_anchor, fast_ops,
     1.0},
    {"tss get, oldest of 256", storage_anchor_name, &storage_get_ours<256, true>, &storage_anchor, fast_ops,
     1.0},
    {"tss get, newest of 256", storage_anchor_name, &storage_get_ours<256, false>, &storage_anchor, fast_ops,
     1.0},
    {"interrupt->wake, round trip", wake_anchor_name, &interrupt_wake_ours, &interrupt_wake_anchor, wakes,
     on_wine ? 1.2 : 1.0},
    {"start+join, empty thread", start_anchor_name, &start_join_ours, &start_join_anchor, starts, 1.05, true},
    // Under wine a thread costs about a millisecond: fewer rounds there.
    {"10000 threads in turn", start_anchor_name, &start_join_ours, &start_join_anchor, 10000, 1.05, true,
     on_wine ? 2 : 0},
    {"utc_now", "system_clock::now", &utc_now_ours, &system_clock_now_anchor, fast_ops, 1.2},
};

}  // namespace

int main(int argc, char** argv) {
    tavrin_bench::run_options options;
    options.events = switches;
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
    return tavrin_bench::run_pairs(rows, options) > 0 ? 0 : 1;
}
