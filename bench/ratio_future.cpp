// The rows of the ratio table for promises and futures, beside the
// standard's natively. Under wine there is no fair KERNEL32 anchor for a
// future, and mingw's std waits are not reliable there: the set->get row is
// held against an event ping-pong (SetEvent->WaitForSingleObject) and the
// ready get against a poll of a set event, and each row says so in its
// anchor's name.
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/thread/future.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <future>
#endif

namespace {

namespace tb = tavrin_bench;
using tb::clock;
using tb::keep;
using tb::on_wine;
using tb::seconds_since;

// ---- set_value -> get between two threads ------------------------------------------

// One operation is a round trip: a value set on each side and got on the
// other, each on a pair of its own (made before the clock starts).
template <template <class> class Promise, template <class> class Future>
double promise_ping_pong(std::int64_t n) {
    std::vector<Promise<int>> to_other(static_cast<std::size_t>(n)), to_self(static_cast<std::size_t>(n));
    std::vector<Future<int>> from_self, from_other;
    from_self.reserve(static_cast<std::size_t>(n));
    from_other.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        from_self.push_back(to_other[static_cast<std::size_t>(i)].get_future());
        from_other.push_back(to_self[static_cast<std::size_t>(i)].get_future());
    }
    tavrin::thread other([&] {
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
            to_self[i].set_value(from_self[i].get() + 1);
    });
    auto const start = clock::now();
    int v = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        to_other[i].set_value(v);
        v = from_other[i].get();
    }
    double const s = seconds_since(start);
    keep(v);
    other.join();
    return s;
}

// ---- get of a ready future ---------------------------------------------------------

// Futures made ready before the clock starts; one operation is one get.
template <template <class> class Promise, template <class> class Future>
double ready_get(std::int64_t n) {
    std::vector<Future<int>> ready;
    ready.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        Promise<int> p;
        ready.push_back(p.get_future());
        p.set_value(static_cast<int>(i));
    }
    auto const start = clock::now();
    for (auto& f : ready)
        keep(f.get());
    return seconds_since(start);
}

// One shared future, got again and again.
template <template <class> class Promise, template <class> class Shared>
double ready_shared_get(std::int64_t n) {
    Promise<int> p;
    Shared<int> f = p.get_future().share();
    p.set_value(3);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(f.get());
    return seconds_since(start);
}

#if defined(_WIN32)
// Two auto-reset events, SetEvent->WaitForSingleObject each way.
double event_ping_pong(std::int64_t n) {
    HANDLE const to_other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE const to_self = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    tavrin::thread other([&] {
        for (std::int64_t i = 0; i < n; ++i) {
            WaitForSingleObject(to_other, INFINITE);
            SetEvent(to_self);
        }
    });
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        SetEvent(to_other);
        WaitForSingleObject(to_self, INFINITE);
    }
    double const s = seconds_since(start);
    other.join();
    CloseHandle(to_other);
    CloseHandle(to_self);
    return s;
}

// A set manual-reset event, polled.
double set_event_poll(std::int64_t n) {
    HANDLE const set = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i)
        keep(WaitForSingleObject(set, 0));
    double const s = seconds_since(start);
    CloseHandle(set);
    return s;
}
#else
template <class R>
using std_promise = std::promise<R>;
template <class R>
using std_future = std::future<R>;
template <class R>
using std_shared_future = std::shared_future<R>;
#endif

template <class R>
using our_promise = tavrin::promise<R>;
template <class R>
using our_future = tavrin::future<R>;
template <class R>
using our_shared_future = tavrin::shared_future<R>;

constexpr std::int64_t wakes = on_wine ? 200 : 5000;
constexpr std::int64_t ready_gets = on_wine ? 20000 : 200000;

tavrin_bench::pair_row const rows[] = {
#if defined(_WIN32)
    {"promise set_value->future get ping-pong, round trip", "event ping-pong SetEvent->WaitForSingleObject",
     &promise_ping_pong<our_promise, our_future>, &event_ping_pong, wakes, 0, true},
    {"future get, ready", "WaitForSingleObject(set event, 0)", &ready_get<our_promise, our_future>,
     &set_event_poll, on_wine ? 2000 : ready_gets},
    {"shared_future get, ready", "WaitForSingleObject(set event, 0)",
     &ready_shared_get<our_promise, our_shared_future>, &set_event_poll, on_wine ? 2000 : ready_gets},
#else
    {"promise set_value->future get ping-pong, round trip", "std::promise/std::future",
     &promise_ping_pong<our_promise, our_future>, &promise_ping_pong<std_promise, std_future>, wakes, 1.1,
     true},
    {"future get, ready", "std::future::get", &ready_get<our_promise, our_future>,
     &ready_get<std_promise, std_future>, ready_gets, 1.1},
    {"shared_future get, ready", "std::shared_future::get", &ready_shared_get<our_promise, our_shared_future>,
     &ready_shared_get<std_promise, std_shared_future>, 10 * ready_gets, 1.1},
#endif
};

}  // namespace

namespace tavrin_bench {
std::span<pair_row const> future_rows() { return rows; }
}  // namespace tavrin_bench
