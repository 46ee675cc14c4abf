// Every public operation against every kernel service it can meet, with that
// service refused on each of the calls the operation makes, or on every
// call; and every service an operation is never to meet, refused on every
// call. Each cell is a test of its own, named operation__service__call, so
// that --gtest_filter picks one (e.g. '*start__heap_alloc__call_2'). A cell
// asserts that its refusal was delivered (or, for a service the operation
// is not to meet, that none was), then the documented outcome (success, or
// the service's error and then no effect), the live handles and heap
// blocks back at their baseline, and a library that still works afterwards.
// A second test per operation counts its calls of each service with nothing
// refused: the table must name every service met and cover every call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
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

// The refusal a cell makes: the nth call of `s` from arm() on, or every
// call (nth 0); or none at all (counting). The operation arms it just
// before its step and disarms it just after; the first disarm() keeps the
// calls of each service made in between, and the refusals delivered.
struct refusal {
    service s = service::heap_alloc;
    std::uint32_t nth = 0;
    bool counting = false;
    std::uint32_t calls[tt::service_count] = {};
    std::uint32_t refused[tt::service_count] = {};
    std::atomic<bool> armed{false};

    void arm() {
        for (unsigned i = 0; i < tt::service_count; ++i)
            tt::fail_after(service(i), 0, 0);  // a fresh count, nothing refused
        if (!counting) tt::fail_after(s, nth == 0 ? 0 : nth - 1, nth == 0 ? 0xFFFFFFFFu : 1);
        armed = true;
    }
    void disarm() {
        if (!armed.exchange(false)) return;
        tt::clear_failures();
        for (unsigned i = 0; i < tt::service_count; ++i) {
            calls[i] = tt::calls_made(service(i));
            refused[i] = tt::refusals_delivered(service(i));
        }
    }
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

outcome start(refusal& r) {
    std::atomic<int> runs{0};
    r.arm();
    outcome o = attempt([&] {
        tavrin::thread t([&] { ++runs; });
        r.disarm();
        t.join();
    });
    r.disarm();
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "a refused start ran, or a start did not";
    return o;
}

outcome adoption(refusal& r) {
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        r.arm();
        o = attempt([] { (void)tavrin::this_thread::get_id(); });
        r.disarm();
        if (o == outcome::ok) {
            EXPECT_NE(tavrin::this_thread::get_id(), tavrin::thread::id());
        }
    });
    return o;
}

outcome storage_set(refusal& r) {
    disposed = 0;
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        int* value = new int(7);
        r.arm();
        o = attempt([&] { storage().reset(value); });
        r.disarm();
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

outcome exit_function(refusal& r) {
    std::atomic<int> runs{0};
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        r.arm();
        o = attempt([&] { tavrin::this_thread::at_thread_exit([&] { ++runs; }); });
        r.disarm();
    });
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "an exit function ran though refused, or never ran";
    return o;
}

outcome join(refusal& r) {
    tavrin::thread t([] {});
    r.arm();
    outcome o = attempt([&] { t.join(); });
    r.disarm();
    if (o != outcome::ok) t.join();
    EXPECT_FALSE(t.joinable());
    return o;
}

// A limit with time left. A length is the kernel's own timeout, on both
// backends: no timer. A UTC deadline waits on the thread's own timer
// (win32: only one more than 20 ms ahead), made by its first such wait and
// closed at its end, so the waits that take it run on a thread of their own.
constexpr std::uint64_t long_limit_ms = 200;
constexpr std::uint64_t short_timeout_ms = 25;

outcome timed_join(refusal& r) {
    platform_gate gate;
    tavrin::thread t([&] { tp::wait_one(gate.handle, tp::infinite); });
    r.arm();
    bool early = true, ended = false;
    outcome o = attempt([&] {
        early = t.timed_join(std::chrono::milliseconds(short_timeout_ms));
        tp::set_event(gate.handle);
        ended = t.timed_join(std::chrono::milliseconds(long_limit_ms * 50));
    });
    r.disarm();
    tp::set_event(gate.handle);
    if (t.joinable()) t.join();
    if (o == outcome::ok) {
        EXPECT_FALSE(early) << "timed_join reported a running thread ended";
        EXPECT_TRUE(ended);
    }
    return o;
}

outcome interruptible_wait(refusal& r) {
    platform_gate set(true), unset(false);
    bool signalled = false, timed_out = true;
    r.arm();
    outcome o = attempt([&] {
        signalled =
            tavrin::this_thread::interruptible_wait(set.handle, tavrin::detail::timeout(long_limit_ms));
        timed_out =
            !tavrin::this_thread::interruptible_wait(unset.handle, tavrin::detail::timeout(short_timeout_ms));
    });
    r.disarm();
    if (o == outcome::ok) {
        EXPECT_TRUE(signalled);
        EXPECT_TRUE(timed_out);
    }
    return o;
}

// A wait until a UTC deadline far enough ahead to take the thread's timer,
// that nothing signals: it ends by the deadline, not before. On a library
// thread of its own (its record exists), whose timer ends with it.
outcome deadline_wait(refusal& r) {
    platform_gate unset(false);
    bool timed_out = false;
    namespace pt = tavrin::posix_time;
    pt::ptime deadline;
    pt::ptime ended;
    outcome o = outcome::other_error;
    tavrin::thread t([&] {
        r.arm();
        o = attempt([&] {
            deadline = pt::utc_now() + pt::milliseconds(std::int64_t(long_limit_ms));
            timed_out = !tavrin::this_thread::interruptible_wait(unset.handle, deadline);
            ended = pt::utc_now();
        });
        r.disarm();
    });
    t.join();
    if (o == outcome::ok) {
        EXPECT_TRUE(timed_out);
        EXPECT_GE(ended, deadline) << "a wait until a deadline ended before it";
    }
    return o;
}

// A library thread's first sleep: it makes the event of the thread's
// sleeper (win32), and sleeps without it when that is refused.
outcome sleep(refusal& r) {
    outcome o = outcome::other_error;
    bool slept = false;
    tavrin::thread t([&] {
        auto const before = std::chrono::steady_clock::now();
        r.arm();
        o = attempt([] { tavrin::this_thread::sleep_for(std::chrono::milliseconds(short_timeout_ms)); });
        r.disarm();
        // Only "did not return at once": the sleep measures on the
        // library's monotonic clock, this on std::chrono::steady_clock,
        // which need not be the same source, so a few milliseconds of slack.
        slept = std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(short_timeout_ms - 5);
    });
    t.join();
    if (o == outcome::ok) {
        EXPECT_TRUE(slept) << "the sleep returned at once";
    }
    return o;
}

// A caller that finds the function running has to wait, and so needs the
// state's event: the refusal meets that caller.
outcome once(refusal& r) {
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
        r.disarm();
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

// A thread waits for a record lock held by another: it needs the lock's
// wake event, which it makes, and the refusal meets it.
outcome held_record_lock(refusal& r) {
    tavrin::detail::record_lock lock;
    lock.lock();
    std::atomic<outcome> o{outcome::other_error};
    std::atomic<bool> left{false};
    r.arm();
    std::thread waiter([&] {
        o = attempt([&] {
            lock.lock();
            lock.unlock();
        });
        left = true;
    });
    // Released once the waiter is counted (it has its event) or has left.
    while ((lock.state.load() & tavrin::detail::record_lock_bits::waiter_mask) == 0 && !left.load())
        std::this_thread::yield();
    lock.unlock();
    waiter.join();
    r.disarm();
    return o.load();
}

// A timed mutex held by another thread, met by a library thread's first
// waits: the timed try gives up after sleeping, then lock() sleeps until
// the holder lets go. The first sleep makes the event of the thread's
// sleeper (win32); refused, the thread sleeps on the lock word instead.
outcome mutex_slow_path(refusal& r) {
    tavrin::timed_mutex m;
    platform_gate held, release;
    tavrin::thread holder([&] {
        m.lock();
        tp::set_event(held.handle);
        tp::wait_one(release.handle, tp::infinite);
        m.unlock();
    });
    tp::wait_one(held.handle, tp::infinite);
    bool gave_up = false;
    outcome o = outcome::other_error;
    tavrin::thread waiter([&] {
        r.arm();
        o = attempt([&] {
            gave_up = !m.try_lock_for(std::chrono::milliseconds(short_timeout_ms));
            tp::set_event(release.handle);
            m.lock();
            m.unlock();
        });
        r.disarm();
    });
    waiter.join();
    tp::set_event(release.handle);
    holder.join();
    if (o == outcome::ok) {
        EXPECT_TRUE(gave_up) << "a timed try took a lock held throughout";
    }
    return o;
}

// A library thread's first waits on a condition variable: the first makes
// the event of the thread's sleeper (win32); a wait with a limit that has
// time left times out, then a wait with a predicate is notified. A wait
// that raises gives the lock back held.
outcome condition_wait(refusal& r) {
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool flag = false, timed_out = false, held_after_error = false;
    platform_gate go;
    std::atomic<bool> at_gate{false}, timed_done{false};
    outcome o = outcome::other_error;
    tavrin::thread t([&] {
        at_gate = true;
        tp::wait_one(go.handle, tp::infinite);
        std::unique_lock<tavrin::mutex> lk(m);
        o = attempt([&] {
            timed_out =
                cv.wait_for(lk, std::chrono::milliseconds(short_timeout_ms)) == std::cv_status::timeout;
            timed_done = true;
            cv.wait(lk, [&] { return flag; });
        });
        r.disarm();
        timed_done = true;
        held_after_error = lk.owns_lock();
    });
    while (!at_gate.load())
        std::this_thread::yield();
    r.arm();
    tp::set_event(go.handle);
    while (!timed_done.load())
        std::this_thread::yield();
    {
        std::lock_guard<tavrin::mutex> hold(m);
        flag = true;
    }
    cv.notify_all();
    t.join();
    if (o == outcome::ok) {
        EXPECT_TRUE(timed_out) << "a wait nobody notified ended notified";
    } else {
        EXPECT_TRUE(held_after_error) << "a wait that raised left the lock unheld";
    }
    return o;
}

// An event made, set and waited for with a limit that has time left.
outcome event_use(refusal& r) {
    bool signalled = false;
    r.arm();
    outcome o = attempt([&] {
        tavrin::event ev(tavrin::event::auto_reset);
        ev.set();
        signalled = tavrin::this_thread::interruptible_wait(ev.native_handle(), long_limit_ms);
    });
    r.disarm();
    if (o == outcome::ok) {
        EXPECT_TRUE(signalled);
    }
    return o;
}

// A start with a name and a stack size (made suspended, named, resumed).
// A jthread has its stop source from its start, as std::jthread has: the
// source is made before the thread starts, so a refused one leaves no
// thread that ran.
outcome jthread_start(refusal& r) {
    std::atomic<int> runs{0};
    r.arm();
    outcome o = attempt([&] {
        tavrin::jthread t([&] { ++runs; });
        r.disarm();
        EXPECT_TRUE(t.get_stop_source().stop_possible());
        t.join();
    });
    r.disarm();
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "a refused start ran, or a start did not";
    return o;
}

outcome start_with_attributes(refusal& r) {
    std::atomic<int> runs{0};
    tavrin::thread::attributes attrs;
    attrs.set_name("fault-matrix").set_stack_size(512 * 1024);
    r.arm();
    outcome o = attempt([&] {
        tavrin::thread t(attrs, [&] { ++runs; });
        r.disarm();
        t.join();
    });
    r.disarm();
    EXPECT_EQ(runs.load(), o == outcome::ok ? 1 : 0) << "a refused start ran, or a start did not";
    return o;
}

// A thread names itself.
outcome naming(refusal& r) {
    outcome o = outcome::other_error;
    on_foreign_thread([&] {
        r.arm();
        o = attempt([] { tavrin::this_thread::set_name("fault-matrix"); });
        r.disarm();
    });
    return o;
}

// ---- The table ------------------------------------------------------------

// A service an operation meets, and how many of its calls the operation
// makes: the cells refuse each of them, and every call, and expect the
// outcome documented for the service (documented_error), or success for an
// operation that goes on without what it was refused (`done_without`). A
// count of 0 (a backend's own way, through only_on) makes it a service the
// operation does not meet there.
struct meeting {
    service s;
    std::uint32_t calls;
    bool done_without = false;
};

// `calls` on the named backend, 0 on the other.
constexpr std::uint32_t only_on(char const* backend, std::uint32_t calls) {
#  if defined(_WIN32)
    return backend[0] == 'w' ? calls : 0;
#  else
    return backend[0] == 'p' ? calls : 0;
#  endif
}

// One row: an operation, the services it meets, and why it meets no other
// (each of the others gets one cell, refused on every call, that asserts
// it was never called).
struct operation {
    char const* name;
    outcome (*run)(refusal&);
    std::vector<meeting> meetings;
    char const* meets_nothing_else_because;
};

// One line a row.
std::vector<operation> const& table() {
    using enum service;
    // clang-format off
    static std::vector<operation> const rows = {
        {"start", &start, {{heap_alloc, 1}, {create_event, 1}, {create_thread, 1}}, "the slot exists already"},
        {"adoption", &adoption, {{heap_alloc, 1}, {create_event, 1}}, "the slot exists already"},
        {"storage_set", &storage_set, {{heap_alloc, 2}, {create_event, 1}}, "the key exists already"},
        {"exit_function", &exit_function, {{heap_alloc, 3}, {create_event, 1}}, "the key exists already"},
        {"join", &join, {}, "the caller's record exists; an endless wait needs no timer"},
        {"timed_join", &timed_join, {}, "the caller's record exists; a length needs no timer"},
        {"interruptible_wait", &interruptible_wait, {}, "the caller's record exists; a length needs no timer"},
        {"deadline_wait", &deadline_wait, {{create_timer, only_on("win32", 1)}, {set_timer, only_on("win32", 1)}}, "the thread's record exists; posix sleeps until a UTC time without a timer"},
        {"sleep", &sleep, {{create_event, only_on("win32", 1), true}}, "a posix sleeper is a word; a length needs no timer"},
        {"once", &once, {{create_event, 1}}, "only a caller that has to wait makes something"},
        {"held_record_lock", &held_record_lock, {{create_event, 1}}, "a waiter needs the lock's event only"},
        {"mutex_slow_path", &mutex_slow_path, {{create_event, only_on("win32", 1), true}}, "a posix sleeper is a word; the waiters' queue is on their stacks"},
        {"condition_wait", &condition_wait, {{create_event, only_on("win32", 1)}}, "the queue is on the waiters' stacks; a posix sleeper is a word; a length needs no timer"},
        {"event", &event_use, {{create_event, 1}}, "the caller's record exists; a length needs no timer"},
        {"start_with_attributes", &start_with_attributes, {{heap_alloc, 2}, {create_event, 1}, {create_thread, 1}}, "the slot exists already"},
        {"jthread_start", &jthread_start, {{heap_alloc, 2}, {create_event, 1}, {create_thread, 1}}, "the slot exists already"},
        {"set_name", &naming, {{heap_alloc, 2}, {create_event, 1}}, "the slot exists already; the platform's naming cannot fail"},
    };
    // clang-format on
    return rows;
}

// One cell: a row, a service, and the call refused (0: every call).
struct cell {
    operation const* op;
    service s;
    std::uint32_t nth;
    meeting const* met;  // null: a service the operation is not to meet
};

std::vector<cell> cells() {
    std::vector<cell> all;
    for (operation const& op : table()) {
        for (unsigned i = 0; i < tt::service_count; ++i) {
            meeting const* met = nullptr;
            for (meeting const& m : op.meetings)
                if (m.s == service(i) && m.calls != 0) met = &m;
            all.push_back({&op, service(i), 0, met});
            for (std::uint32_t nth = 1; met && nth <= met->calls; ++nth)
                all.push_back({&op, service(i), nth, met});
        }
    }
    return all;
}

std::string cell_name(::testing::TestParamInfo<cell> const& info) {
    cell const& c = info.param;
    return std::string(c.op->name) + "__" + tt::service_names[unsigned(c.s)] + "__" +
           (c.nth == 0 ? std::string("every_call") : "call_" + std::to_string(c.nth));
}

void PrintTo(cell const& c, std::ostream* os) {
    *os << c.op->name << " with " << tt::service_names[unsigned(c.s)] << " refused "
        << (c.nth == 0 ? std::string("on every call") : "on call " + std::to_string(c.nth));
}
void PrintTo(operation const* op, std::ostream* os) { *os << op->name; }

std::string row_name(::testing::TestParamInfo<operation const*> const& info) { return info.param->name; }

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

// Ends the process, naming the cell, when it takes longer than `seconds`:
// a hang is a finding, not something to wait out.
class watchdog {
public:
    watchdog(int seconds, std::string cell)
        : cell_(std::move(cell)), thread_([this, seconds] {
              std::unique_lock<std::mutex> hold(lock_);
              if (!ended_.wait_for(hold, std::chrono::seconds(seconds), [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s still running after %d s\n", cell_.c_str(), seconds);
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    watchdog(watchdog const&) = delete;
    watchdog& operator=(watchdog const&) = delete;

private:
    std::string const cell_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// What exists once per process (the slot, the test thread's record and
// its sleeper, which the thread's first contended lock would ready, the
// storage key) is made before any baseline.
void settle_process_state() {
    expect_library_works();
    (void)tavrin::this_thread::get_id();
    ASSERT_TRUE(tavrin::detail::sleeper_of(*tavrin::detail::current_record_or_null()).ready());
}

class FaultMatrix : public ::testing::TestWithParam<cell> {
protected:
    static void SetUpTestSuite() { settle_process_state(); }
};

TEST_P(FaultMatrix, RefusalIsMetWithItsDocumentedOutcome) {
    cell const& c = GetParam();
    std::string const name = std::string(c.op->name) + " / " + tt::service_names[unsigned(c.s)];
    watchdog guard(30, name);
    tavrin_test::leak_check leaks;
    refusal r;
    r.s = c.s;
    r.nth = c.nth;
    outcome const got = c.op->run(r);
    std::uint32_t const delivered = r.refused[unsigned(c.s)];
    if (c.met) {
        EXPECT_GE(delivered, 1u) << "the refusal was never delivered: " << name << " made "
                                 << r.calls[unsigned(c.s)] << " calls";
        EXPECT_EQ(got, c.met->done_without ? outcome::ok : documented_error(c.s)) << "got " << name_of(got);
    } else {
        EXPECT_EQ(delivered, 0u) << name << " is listed as never met (" << c.op->meets_nothing_else_because
                                 << ") but made " << r.calls[unsigned(c.s)] << " calls";
        EXPECT_EQ(got, outcome::ok) << "got " << name_of(got);
    }
    leaks.expect_unchanged();
    expect_library_works();
    leaks.expect_unchanged();
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(cells()), cell_name);

class FaultMatrixCalls : public ::testing::TestWithParam<operation const*> {
protected:
    static void SetUpTestSuite() { settle_process_state(); }
};

// With nothing refused, an operation calls exactly the services its row
// names, each as often as the row covers: a call the table does not cover
// is a refusal no cell tests.
TEST_P(FaultMatrixCalls, TheRowCoversEveryCallTheOperationMakes) {
    operation const& op = *GetParam();
    watchdog guard(30, op.name);
    tavrin_test::leak_check leaks;
    refusal r;
    r.counting = true;
    EXPECT_EQ(op.run(r), outcome::ok);
    for (unsigned i = 0; i < tt::service_count; ++i) {
        std::uint32_t covered = 0;
        for (meeting const& m : op.meetings)
            if (m.s == service(i)) covered = m.calls;
        EXPECT_EQ(r.calls[i], covered) << op.name << " calls " << tt::service_names[i];
    }
    leaks.expect_unchanged();
}

std::vector<operation const*> rows() {
    std::vector<operation const*> all;
    for (operation const& op : table())
        all.push_back(&op);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixCalls, ::testing::ValuesIn(rows()), row_name);

#else

TEST(FaultMatrix, EveryOperationMeetsEveryRefusalWithItsDocumentedOutcome) { TAVRIN_REQUIRE_SEAMS(); }

#endif

}  // namespace
