// Every public operation against every kernel service it can meet, with that
// service refused on its 1st, 2nd, ... 12th call, or on every call. Each
// cell asserts the documented outcome (success, or the service's error and
// then no effect), the live handles and heap blocks back at their baseline,
// and a library that still works afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

#if defined(TAVRIN_TEST_SEAMS)

namespace tp = tavrin::platform;
namespace tt = tavrin::platform::testing;
using tt::service;

enum class outcome { ok, bad_alloc, resource_error, other_error };

char const* name_of(outcome o) {
    switch (o) {
        case outcome::ok:
            return "success";
        case outcome::bad_alloc:
            return "std::bad_alloc";
        case outcome::resource_error:
            return "thread_resource_error";
        default:
            return "another error";
    }
}

// The error a refusal of `s` is documented to raise. Timers are the
// exception: a wait whose timer is refused waits without one.
outcome documented_error(service s) {
    switch (s) {
        case service::heap_alloc:
            return outcome::bad_alloc;
        case service::create_timer:
        case service::set_timer:
            return outcome::ok;
        default:
            return outcome::resource_error;
    }
}

template <class F>
outcome attempt(F&& f) {
    try {
        f();
        return outcome::ok;
    } catch (std::bad_alloc const&) {
        return outcome::bad_alloc;
    } catch (tavrin::thread_resource_error const&) {
        return outcome::resource_error;
    } catch (...) {
        return outcome::other_error;
    }
}

// The refusal a cell makes: the nth call of `s` from now, or every call.
struct refusal {
    service s;
    std::uint32_t nth;  // 0: every call
    void arm() const {
        if (nth == 0)
            tt::fail_next(s, 0xFFFFFFFFu);
        else
            tt::fail_after(s, nth - 1, 1);
    }
    static void disarm() { tt::clear_failures(); }
};

// Runs `f` on a thread the library did not start and waits for its end
// (and so for the end-of-thread cleanup of its record).
template <class F>
void on_foreign_thread(F&& f) {
    std::thread(std::forward<F>(f)).join();
}

// A manual-reset event made before a refusal is armed.
struct platform_gate {
    tp::handle handle;
    explicit platform_gate(bool set = false) : handle(tp::create_event(true, set)) {}
    ~platform_gate() { tp::close_handle(handle); }
    platform_gate(platform_gate const&) = delete;
    platform_gate& operator=(platform_gate const&) = delete;
};

std::atomic<int> disposed{0};
void count_disposal(int* p) {
    ++disposed;
    delete p;
}
tavrin::thread_specific_ptr<int>& storage() {
    static tavrin::thread_specific_ptr<int> ptr(&count_disposal);
    return ptr;
}

// ---- The operations -----------------------------------------------------
// Each arms the refusal just before the operation and disarms it just
// after, checks the operation's effect for the outcome it got, and leaves
// nothing running.

outcome start(refusal const& r) {
    std::atomic<int> runs{0};
    r.arm();
    outcome o = attempt([&] {
        tavrin::thread t([&] { ++runs; });
        refusal::disarm();
        t.join();
    });
    refusal::disarm();
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "a refused start ran, or a start did not";
    return o;
}

outcome adoption(refusal const& r) {
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        r.arm();
        o = attempt([] { (void)tavrin::this_thread::get_id(); });
        refusal::disarm();
        if (o == outcome::ok) {
            EXPECT_NE(tavrin::this_thread::get_id(), tavrin::thread::id());
        }
    });
    return o;
}

outcome storage_set(refusal const& r) {
    disposed = 0;
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        int* value = new int(7);
        r.arm();
        o = attempt([&] { storage().reset(value); });
        refusal::disarm();
        if (o == outcome::ok) {
            EXPECT_EQ(storage().get(), value);
        } else {
            EXPECT_EQ(storage().get(), nullptr) << "a refused set stored its value";
            delete value;  // still the caller's
        }
    });
    EXPECT_EQ(disposed.load(), o == outcome::ok ? 1 : 0)
        << "a stored value was not disposed of at thread end";
    return o;
}

outcome exit_function(refusal const& r) {
    std::atomic<int> runs{0};
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        r.arm();
        o = attempt([&] { tavrin::this_thread::at_thread_exit([&] { ++runs; }); });
        refusal::disarm();
    });
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "an exit function ran though refused, or never ran";
    return o;
}

outcome join(refusal const& r) {
    tavrin::thread t([] {});
    r.arm();
    outcome o = attempt([&] { t.join(); });
    refusal::disarm();
    if (o != outcome::ok) t.join();
    EXPECT_FALSE(t.joinable());
    return o;
}

// A limit with time left: the wait makes and sets a timer for it.
constexpr std::uint64_t timer_limit_ms = 200;
constexpr std::uint64_t short_timeout_ms = 25;

outcome timed_join(refusal const& r) {
    platform_gate gate;
    tavrin::thread t([&] { tp::wait_one(gate.handle, tp::infinite); });
    r.arm();
    bool early = true, ended = false;
    outcome o = attempt([&] {
        early = t.timed_join(std::chrono::milliseconds(short_timeout_ms));
        tp::set_event(gate.handle);
        ended = t.timed_join(std::chrono::milliseconds(timer_limit_ms * 50));
    });
    refusal::disarm();
    tp::set_event(gate.handle);
    if (t.joinable()) t.join();
    if (o == outcome::ok) {
        EXPECT_FALSE(early) << "timed_join reported a running thread ended";
        EXPECT_TRUE(ended);
    }
    return o;
}

outcome interruptible_wait(refusal const& r) {
    platform_gate set(true), unset(false);
    bool signalled = false, timed_out = true;
    r.arm();
    outcome o = attempt([&] {
        signalled =
            tavrin::this_thread::interruptible_wait(set.handle, tavrin::detail::timeout(timer_limit_ms));
        timed_out =
            !tavrin::this_thread::interruptible_wait(unset.handle, tavrin::detail::timeout(short_timeout_ms));
    });
    refusal::disarm();
    if (o == outcome::ok) {
        EXPECT_TRUE(signalled);
        EXPECT_TRUE(timed_out);
    }
    return o;
}

outcome sleep(refusal const& r) {
    auto const before = std::chrono::steady_clock::now();
    r.arm();
    outcome o = attempt([] { tavrin::this_thread::sleep_for(std::chrono::milliseconds(short_timeout_ms)); });
    refusal::disarm();
    // Only "did not return at once": the sleep measures on the library's
    // monotonic clock, this on std::chrono::steady_clock, which need not be
    // the same source, so a few milliseconds of slack.
    if (o == outcome::ok) {
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(short_timeout_ms - 5));
    }
    return o;
}

// A caller that finds the function running has to wait, and so needs the
// state's event: the refusal meets that caller.
outcome once(refusal const& r) {
    tavrin::detail::once_state state;
    platform_gate gate;
    std::atomic<bool> inside{false};
    std::atomic<int> runs{0};
    std::atomic<outcome> ran{outcome::other_error};
    std::thread runner([&] {
        ran = attempt([&] {
            tavrin::detail::run_once(state, [&] {
                inside = true;
                tp::wait_one(gate.handle, tp::infinite);
                ++runs;
            });
        });
    });
    while (!inside.load())
        std::this_thread::yield();
    std::atomic<outcome> o{outcome::other_error};
    std::atomic<bool> left{false};
    std::thread waiter([&] {
        r.arm();
        o = attempt([&] { tavrin::detail::run_once(state, [&] { ++runs; }); });
        left = true;
        refusal::disarm();
    });
    // The waiter counts itself before it makes the event and blocks; once
    // it is counted (or has left), the run may complete.
    while (state.participants.load() < 2 && !left.load())
        std::this_thread::yield();
    tp::set_event(gate.handle);
    runner.join();
    waiter.join();
    // The runner may meet the refusal too (the plan is process-wide): it
    // gets the documented error or none.
    EXPECT_TRUE(ran.load() == outcome::ok || ran.load() == outcome::resource_error) << name_of(ran.load());
    if (o.load() == outcome::ok) {
        EXPECT_EQ(runs.load(), 1) << "the waiter returned before the run completed";
    }
    tavrin::detail::run_once(state, [&] { ++runs; });
    EXPECT_EQ(runs.load(), 1) << "a completed function ran again";
    return o.load();
}

// Four threads query one thread object at once, so its record lock is
// contended and waiters need its wake event.
outcome contended_lock(refusal const& r) {
    platform_gate gate;
    tavrin::thread t([&] { tp::wait_one(gate.handle, tp::infinite); });
    std::atomic<int> errors{0}, others{0}, ready{0};
    std::vector<std::thread> pool;
    r.arm();
    for (int i = 0; i < 4; ++i) {
        pool.emplace_back([&] {
            ++ready;
            while (ready.load() < 4)
                std::this_thread::yield();
            for (int k = 0; k < 200; ++k) {
                outcome o = attempt([&] { (void)t.native_handle(), (void)t.get_id(); });
                if (o == outcome::resource_error) ++errors;
                if (o != outcome::ok && o != outcome::resource_error) ++others;
            }
        });
    }
    for (std::thread& p : pool)
        p.join();
    refusal::disarm();
    tp::set_event(gate.handle);
    t.join();
    EXPECT_EQ(others.load(), 0);
    return errors.load() != 0 ? outcome::resource_error : outcome::ok;
}

// ---- The table ------------------------------------------------------------

struct operation {
    char const* name;
    outcome (*run)(refusal const&);
    // The services it can meet, and of those the ones it cannot do without
    // (refused on every call, the operation must fail with their error).
    std::vector<service> meets;
    std::vector<service> needs;
    // Cells that meet a fault handled on another branch: the behaviour is
    // named, the cell is skipped until that fix is in.
    char const* known = nullptr;
};

bool contains(std::vector<service> const& v, service s) {
    for (service x : v)
        if (x == s) return true;
    return false;
}

// After every cell: a thread starts, keeps a value and an exit function,
// ends and is joined, and a foreign thread is adopted and cleaned.
void expect_library_works() {
    disposed = 0;
    std::atomic<int> exits{0};
    tavrin::thread t([&] {
        storage().reset(new int(1));
        tavrin::this_thread::at_thread_exit([&] { ++exits; });
    });
    t.join();
    on_foreign_thread([] { EXPECT_NE(tavrin::this_thread::get_id(), tavrin::thread::id()); });
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(disposed.load(), 1);
}

// Ends the process, naming the cell, when one cell takes longer than the
// limit: a hang is a finding, not something to wait out.
class watchdog {
public:
    explicit watchdog(int seconds)
        : thread_([this, seconds] {
              int quiet = 0;
              for (int last = -1; !done_.load(); std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
                  int now = progress_.load();
                  quiet = now == last ? quiet + 1 : 0;
                  last = now;
                  if (quiet > seconds * 100) {
                      std::fprintf(stderr, "watchdog: no progress for %d s in %s\n", seconds, cell_.load());
                      std::fflush(stderr);
                      std::abort();
                  }
              }
          }) {}
    ~watchdog() {
        done_ = true;
        thread_.join();
    }
    void entering(char const* cell) {
        cell_ = cell;
        ++progress_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<int> progress_{0};
    std::atomic<char const*> cell_{""};
    std::thread thread_;
};

TEST(FaultMatrix, EveryOperationMeetsEveryRefusalWithItsDocumentedOutcome) {
    TAVRIN_REQUIRE_SEAMS();
    // What exists once per process (the slot, the test thread's record, the
    // storage key) is made before the baseline.
    expect_library_works();
    (void)tavrin::this_thread::get_id();

    using S = service;
    std::vector<operation> const table = {
        {"start",
         &start,
         {S::heap_alloc, S::create_event, S::create_thread, S::tls_alloc},
         {S::heap_alloc, S::create_event, S::create_thread}},
        {"adoption",
         &adoption,
         {S::heap_alloc, S::create_event, S::tls_alloc},
         {S::heap_alloc, S::create_event}},
        {"storage set", &storage_set, {S::heap_alloc, S::create_event}, {S::heap_alloc, S::create_event}},
        {"exit function", &exit_function, {S::heap_alloc, S::create_event}, {S::heap_alloc, S::create_event}},
        {"join", &join, {S::heap_alloc, S::create_event, S::create_timer}, {}},
        {"timed join", &timed_join, {S::create_timer, S::set_timer, S::create_event}, {}},
        {"interruptible wait", &interruptible_wait, {S::create_timer, S::set_timer}, {}},
        {"sleep", &sleep, {S::create_timer, S::set_timer}, {}},
        {"once", &once, {S::create_event}, {S::create_event}},
        {"lock under contention", &contended_lock, {S::create_event}, {}},
    };

    watchdog guard(30);
    int cells = 0, skipped = 0;
    for (operation const& op : table) {
        for (service s : op.meets) {
            for (std::uint32_t nth = 0; nth <= 12; ++nth) {
                std::string const cell = std::string(op.name) + " / " + tt::service_names[unsigned(s)] +
                                         " refused " +
                                         (nth == 0 ? "every call" : "call " + std::to_string(nth));
                SCOPED_TRACE(cell);
                guard.entering(cell.c_str());
                if (op.known) {
                    ++skipped;
                    continue;
                }
                ++cells;
                tavrin_test::leak_check leaks;
                outcome const got = op.run(refusal{s, nth});
                outcome const error = documented_error(s);
                if (nth == 0 && contains(op.needs, s)) {
                    EXPECT_EQ(got, error) << "got " << name_of(got);
                } else {
                    EXPECT_TRUE(got == outcome::ok || got == error) << "got " << name_of(got);
                }
                leaks.expect_unchanged();
                expect_library_works();
                leaks.expect_unchanged();
            }
        }
    }
    std::printf("%d cells run, %d known cells skipped\n", cells, skipped);
    if (skipped != 0)
        for (operation const& op : table)
            if (op.known) std::printf("  known, skipped: %s: %s\n", op.name, op.known);
}

#else

TEST(FaultMatrix, EveryOperationMeetsEveryRefusalWithItsDocumentedOutcome) { TAVRIN_REQUIRE_SEAMS(); }

#endif

}  // namespace
