// Every time limit form through every wait that takes one, and the faults
// a limit's path to the kernel can cause: a relative count that ends early
// on a coarse tick counter, and a wait on a closed handle that reports it
// signalled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;
namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using tavrin::detail::timeout;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A manual-reset (or auto-reset) event owned by the test.
struct event {
    platform::handle h;
    explicit event(bool manual = true) : h(platform::create_event(manual, false)) {}
    ~event() { platform::close_handle(h); }
    event(event const&) = delete;
    event& operator=(event const&) = delete;
};

// Nanoseconds on the library's fine monotonic clock.
std::int64_t fine_now() { return platform::monotonic_ns(); }

// ---- A relative count on a coarse tick counter ------------------------------

// The tick counter of a system whose scheduler period is `period` ms moves
// in steps of that size: a count made just before a step and waited on
// just after it finds a whole period "passed" although almost no time has.
// The limit must still last its length on the fine monotonic clock, from
// when it was made, whatever the period.
TEST(RelativeCount, NeverEndsEarlyWhateverTheTickPeriod) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr std::uint64_t length_ms = 25;
    for (std::uint32_t const period : {1u, 10u, 16u, 24u, 25u, 100u}) {
        SCOPED_TRACE(period);
        event never;
        platform::testing::pin_tick_count(1000);
        std::int64_t const made = fine_now();
        timeout const limit(length_ms);
        platform::testing::pin_tick_count(1000 + period);  // the counter steps at once
        bool const got = this_thread::interruptible_wait(never.h, limit);
        std::int64_t const lasted = fine_now() - made;
        platform::testing::unpin_tick_count();
        EXPECT_FALSE(got);
        EXPECT_GE(lasted, std::int64_t(length_ms) * 1000000)
            << "ended early by " << length_ms * 1000000 - lasted << " ns";
    }
#endif
}

// ---- A closed handle --------------------------------------------------------

// Closing a handle frees its value, which the kernel hands to the next
// object made: a wait that made its own object before it looked at the
// caller's handle would wait on itself. Every form raises.
TEST(ClosedHandle, RaisesWithAndWithoutALimit) {
    struct row {
        char const* name;
        std::function<bool(platform::handle)> wait;
    } const rows[] = {
        {"no limit", [](platform::handle h) { return this_thread::interruptible_wait(h, timeout()); }},
        {"length 10 ms",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::milliseconds(10)); }},
        {"length 100 ms", [](platform::handle h) { return this_thread::interruptible_wait(h, 100ms); }},
        {"count 10", [](platform::handle h) { return this_thread::interruptible_wait(h, 10); }},
        {"timeout of 10 ms",
         [](platform::handle h) { return this_thread::interruptible_wait(h, timeout(std::uint64_t(10))); }},
        {"deadline 10 ms ahead",
         [](platform::handle h) {
             return this_thread::interruptible_wait(h, pt::utc_now() + pt::milliseconds(10));
         }},
        {"deadline 100 ms ahead",
         [](platform::handle h) {
             return this_thread::interruptible_wait(h, pt::utc_now() + pt::milliseconds(100));
         }},
        {"system_clock 100 ms ahead",
         [](platform::handle h) {
             return this_thread::interruptible_wait(h, std::chrono::system_clock::now() + 100ms);
         }},
        {"steady_clock 10 ms ahead",
         [](platform::handle h) { return this_thread::interruptible_wait(h, steady::now() + 10ms); }},
        {"passed", [](platform::handle h) { return this_thread::interruptible_wait(h, pt::time_span()); }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        for (bool const on_library_thread : {false, true}) {
            SCOPED_TRACE(on_library_thread ? "library thread" : "test thread");
            std::string outcome;
            auto const body = [&] {
                platform::handle const closed = platform::create_event(false, false);
                platform::close_handle(closed);
                try {
                    outcome = r.wait(closed) ? "signalled" : "timed out";
                } catch (tavrin::thread_resource_error const&) {
                    outcome = "raised";
                }
            };
            if (on_library_thread) {
                tavrin::thread t(body);
                t.join();
            } else {
                body();
            }
            EXPECT_EQ(outcome, "raised");
        }
    }
}

// ---- Every limit form through every wait -------------------------------------

enum class outcome { passes, met, interrupted };
char const* name_of(outcome o) {
    return o == outcome::passes ? "passes" : o == outcome::met ? "is met" : "interrupted";
}

// A limit made now, and whether it has passed on its own clock.
template <class L>
struct made_limit {
    L limit;
    std::function<bool()> passed;
    bool length;  // a length (wait_for), not a deadline (wait_until)
};

template <class L>
constexpr bool is_length = std::is_same_v<L, pt::time_span> || tavrin::detail::is_duration<L>::value;

// Calls visit(form name, make) for every form; make(length) makes the
// limit `length` from now. `all` adds the forms only interruptible_wait
// takes (a bare count, the exported record).
template <bool All, class Visit>
void each_form(Visit visit) {
    auto const since = [](std::int64_t start, pt::time_span length) {
        return [start, length] { return fine_now() - start >= length.count() * 1000; };
    };
    visit("time_span", [&](pt::time_span l) {
        std::int64_t const start = fine_now();
        return made_limit<pt::time_span>{l, since(start, l), true};
    });
    visit("chrono duration", [&](pt::time_span l) {
        std::int64_t const start = fine_now();
        return made_limit<std::chrono::microseconds>{pt::to_duration(l), since(start, l), true};
    });
    visit("ptime", [](pt::time_span l) {
        pt::ptime const d = pt::utc_now() + l;
        return made_limit<pt::ptime>{d, [d] { return pt::utc_now() >= d; }, false};
    });
    visit("system_clock", [](pt::time_span l) {
        pt::ptime const d = pt::utc_now() + l;
        return made_limit<std::chrono::system_clock::time_point>{pt::to_time_point(d),
                                                                 [d] { return pt::utc_now() >= d; }, false};
    });
    visit("steady_clock", [](pt::time_span l) {
        steady::time_point const d = steady::now() + pt::to_duration(l);
        return made_limit<steady::time_point>{d, [d] { return steady::now() >= d; }, false};
    });
    if constexpr (All) {
        visit("count of ms", [&](pt::time_span l) {
            std::int64_t const start = fine_now();
            return made_limit<std::int64_t>{l.count() / 1000, since(start, l), true};
        });
        visit("timeout of ms", [&](pt::time_span l) {
            std::int64_t const start = fine_now();
            return made_limit<timeout>{timeout(std::uint64_t(l.count() / 1000)), since(start, l), true};
        });
        visit("timeout of ptime", [](pt::time_span l) {
            pt::ptime const d = pt::utc_now() + l;
            return made_limit<timeout>{timeout(d), [d] { return pt::utc_now() >= d; }, false};
        });
    }
}

// One wait: `arrange` makes what it waits for come (at once or soon, from
// another thread) and returns a callable that tidies up; `wait(limit)`
// waits and tells whether it came.
struct cell_result {
    std::string how;  // "came", "passed early", "passed", "interrupted"
    bool pending_after = false;
};

// Runs one cell on a library thread of its own (interrupted: with a
// request pending), so that the thread's own objects end with it.
template <class Make, class Wait>
cell_result run_cell(outcome o, Make make, Wait wait, std::function<std::function<void()>()> arrange) {
    cell_result r;
    pt::time_span const length = o == outcome::passes ? pt::milliseconds(15) : pt::seconds(20);
    tavrin::thread t([&] {
        if (o == outcome::interrupted) {
            this_thread::disable_interruption hold_off;
            while (!this_thread::interruption_requested())
                this_thread::yield();
        }
        std::function<void()> tidy = o == outcome::met ? arrange() : [] {};
        auto const m = make(length);
        try {
            bool const came = wait(m);
            r.how = came ? "came" : m.passed() ? "passed" : "passed early";
        } catch (tavrin::thread_interrupted const&) {
            r.how = "interrupted";
        }
        tidy();
        r.pending_after = this_thread::interruption_requested();
        try {
            this_thread::interruption_point();
        } catch (tavrin::thread_interrupted const&) {
        }
    });
    if (o == outcome::interrupted) t.interrupt();
    t.join();
    return r;
}

// What each wait answers: an interruption point raises; timed_mutex is
// none and lets its limit pass, leaving the request pending.
void expect_cell(outcome o, bool interruption_point, cell_result const& r) {
    switch (o) {
        case outcome::passes:
            EXPECT_EQ(r.how, "passed");
            break;
        case outcome::met:
            EXPECT_EQ(r.how, "came");
            break;
        case outcome::interrupted:
            if (interruption_point) {
                EXPECT_EQ(r.how, "interrupted");
                EXPECT_FALSE(r.pending_after);
            } else {
                EXPECT_EQ(r.how, "passed");  // 20 s: not run (see below)
            }
            break;
    }
}

std::vector<outcome> const all_outcomes = {outcome::passes, outcome::met, outcome::interrupted};

// A helper thread that does `act` a moment after it starts.
std::function<void()> soon(std::function<void()> act) {
    auto t = std::make_shared<std::thread>([act] {
        std::this_thread::sleep_for(2ms);
        act();
    });
    return [t] { t->join(); };
}

TEST(EveryLimit, InterruptibleWaitPassesIsMetOrInterrupted) {
    each_form<true>([](char const* form, auto make) {
        for (outcome o : all_outcomes) {
            SCOPED_TRACE(std::string(form) + ", " + name_of(o));
            event e;
            cell_result const r = run_cell(
                o, make, [&](auto const& m) { return this_thread::interruptible_wait(e.h, m.limit); },
                [&] { return soon([&] { platform::set_event(e.h); }); });
            expect_cell(o, true, r);
        }
    });
}

TEST(EveryLimit, SleepsPassOrAreInterrupted) {
    each_form<false>([](char const* form, auto make) {
        for (outcome o : {outcome::passes, outcome::interrupted}) {
            SCOPED_TRACE(std::string(form) + ", " + name_of(o));
            cell_result const r = run_cell(
                o, make,
                [](auto const& m) {
                    if (m.length)
                        this_thread::sleep_for(m.limit);
                    else
                        tavrin::thread::sleep(m.limit);
                    return false;
                },
                [] { return std::function<void()>([] {}); });
            expect_cell(o, true, r);
        }
    });
}

TEST(EveryLimit, TimedJoinPassesIsMetOrInterrupted) {
    each_form<false>([](char const* form, auto make) {
        for (outcome o : all_outcomes) {
            SCOPED_TRACE(std::string(form) + ", " + name_of(o));
            event release;
            tavrin::thread worker([&] { platform::wait_one(release.h, platform::infinite); });
            cell_result const r = run_cell(
                o, make, [&](auto const& m) { return worker.timed_join(m.limit); },
                [&] { return soon([&] { platform::set_event(release.h); }); });
            expect_cell(o, true, r);
            platform::set_event(release.h);
            if (worker.joinable()) worker.join();
        }
    });
}

// timed_mutex is no interruption point: its interrupted row would wait its
// whole limit, so only the other two run.
TEST(EveryLimit, TimedMutexPassesOrIsMet) {
    each_form<false>([](char const* form, auto make) {
        for (outcome o : {outcome::passes, outcome::met}) {
            SCOPED_TRACE(std::string(form) + ", " + name_of(o));
            tavrin::timed_mutex m;
            // The lock is held, and let go, by one thread of its own: a
            // mutex is unlocked by the thread that locked it.
            std::atomic<bool> held{false};
            std::atomic<bool> release{false};
            std::thread holder([&] {
                m.lock();
                held.store(true);
                while (!release.load())
                    std::this_thread::sleep_for(100us);
                m.unlock();
            });
            while (!held.load())
                std::this_thread::yield();
            cell_result const r = run_cell(
                o, make,
                [&](auto const& l) {
                    bool const got = l.length ? m.try_lock_for(l.limit) : m.try_lock_until(l.limit);
                    if (got) m.unlock();
                    return got;
                },
                [&] { return soon([&] { release.store(true); }); });
            release.store(true);
            holder.join();
            expect_cell(o, false, r);
        }
    });
}

// The condition variable's predicate forms: a notify after the state
// changed, under the lock.
TEST(EveryLimit, ConditionVariablePassesIsMetOrInterrupted) {
    each_form<false>([](char const* form, auto make) {
        for (outcome o : all_outcomes) {
            SCOPED_TRACE(std::string(form) + ", " + name_of(o));
            tavrin::mutex mm;
            tavrin::condition_variable cv;
            bool ready = false;
            cell_result const r = run_cell(
                o, make,
                [&](auto const& l) {
                    std::unique_lock<tavrin::mutex> lock(mm);
                    auto const pred = [&] { return ready; };
                    if constexpr (is_length<std::decay_t<decltype(l.limit)>>)
                        return cv.wait_for(lock, l.limit, pred);
                    else
                        return cv.wait_until(lock, l.limit, pred);
                },
                [&] {
                    return soon([&] {
                        {
                            std::lock_guard<tavrin::mutex> hold(mm);
                            ready = true;
                        }
                        cv.notify_all();
                    });
                });
            expect_cell(o, true, r);
        }
    });
}

// ---- A time point too far for its clock's arithmetic ---------------------------

// A clock that reads far below its epoch: the distance from now to its
// time_point::max() does not fit in its duration.
struct far_below_epoch_clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<far_below_epoch_clock>;
    [[maybe_unused]] static constexpr bool is_steady = true;
    static time_point now() { return time_point(duration::min() / 2 + steady::now().time_since_epoch()); }
};

// A point whose distance from now does not fit in nanoseconds is no limit:
// every wait on it is still blocked a while later and ends by what it waits
// for (the predicate form looks at its predicate only then, never in a spin).
template <class TimePoint>
void expect_no_limit(TimePoint const far) {
    event e;
    event release;
    tavrin::thread worker([&] { platform::wait_one(release.h, platform::infinite); });
    tavrin::timed_mutex held;
    std::atomic<bool> locked{false}, unlock{false};
    std::thread holder([&] {
        std::lock_guard<tavrin::timed_mutex> hold(held);
        locked.store(true);
        while (!unlock.load())
            std::this_thread::sleep_for(100us);
    });
    while (!locked.load())
        std::this_thread::yield();
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool ready = false;
    std::atomic<int> looks{0};
    auto const notify = [&](tavrin::thread&) {
        {
            std::lock_guard<tavrin::mutex> hold(m);
            ready = true;
        }
        cv.notify_all();
    };
    auto const came = [](bool got) { return std::string(got ? "came" : "timed out"); };

    struct row {
        char const* name;
        char const* expected;
        std::function<std::string()> wait;
        std::function<void(tavrin::thread&)> end;
    } const rows[] = {
        {"interruptible_wait", "came", [&] { return came(this_thread::interruptible_wait(e.h, far)); },
         [&](tavrin::thread&) { platform::set_event(e.h); }},
        {"sleep_until", "interrupted",
         [&] {
             this_thread::sleep_until(far);
             return std::string("slept");
         },
         [](tavrin::thread& t) { t.interrupt(); }},
        {"timed_join", "came", [&] { return came(worker.timed_join(far)); },
         [&](tavrin::thread&) { platform::set_event(release.h); }},
        {"timed_mutex::try_lock_until", "came",
         [&] {
             bool const got = held.try_lock_until(far);
             if (got) held.unlock();
             return came(got);
         },
         [&](tavrin::thread&) { unlock.store(true); }},
        {"condition_variable::wait_until", "came",
         [&] {
             std::unique_lock<tavrin::mutex> lock(m);
             return came(cv.wait_until(lock, far) == std::cv_status::no_timeout);
         },
         notify},
        {"condition_variable::wait_until(predicate)", "came",
         [&] {
             std::unique_lock<tavrin::mutex> lock(m);
             return came(cv.wait_until(lock, far, [&] {
                 looks.fetch_add(1);
                 return ready;
             }));
         },
         notify},
    };
    constexpr std::size_t count = sizeof rows / sizeof rows[0];
    std::string answers[count];
    std::atomic<bool> done[count] = {};
    std::vector<tavrin::thread> waits;
    for (std::size_t i = 0; i < count; ++i) {
        waits.emplace_back([&, i] {
            try {
                answers[i] = rows[i].wait();
            } catch (tavrin::thread_interrupted const&) {
                answers[i] = "interrupted";
            }
            done[i].store(true);
        });
    }
    std::this_thread::sleep_for(400ms);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_FALSE(done[i].load()) << rows[i].name << " ended before anything it waits for came";
    int const looks_while_blocked = looks.load();
    for (std::size_t i = 0; i < count; ++i)
        rows[i].end(waits[i]);
    for (tavrin::thread& w : waits)
        w.join();
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(answers[i], rows[i].expected) << rows[i].name;
    EXPECT_LE(looks_while_blocked, 2) << "the predicate was looked at in a spin";
    unlock.store(true);
    holder.join();
    platform::set_event(release.h);
    worker.join();
}

TEST(FarForeignPoint, IsNoLimitForEveryWait) {
    {
        SCOPED_TRACE("steady_clock point in hours, max()");
        expect_no_limit(std::chrono::time_point<steady, std::chrono::hours>::max());
    }
    {
        SCOPED_TRACE("a clock far below its epoch, max()");
        expect_no_limit(far_below_epoch_clock::time_point::max());
    }
}

}  // namespace
