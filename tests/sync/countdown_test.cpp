// tavrin::counting_semaphore, tavrin::latch and tavrin::barrier: every way
// a wait ends (released, limit passed, interrupted, a request pending at
// entry, a request while interruption is disabled), exact counts under
// contention, misuse errors, and objects destroyed while their waker is on
// its way out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "support/kit.hpp"
#include "tavrin/sync/barrier.hpp"
#include "tavrin/sync/latch.hpp"
#include "tavrin/sync/semaphore.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/clock.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;

// How a wait ended, as a test's thread saw it.
enum class ended { returned_true, returned_false, interrupted };

char const* name_of(ended e) {
    switch (e) {
        case ended::returned_true:
            return "returned true";
        case ended::returned_false:
            return "returned false";
        case ended::interrupted:
            return "interrupted";
    }
    return "?";
}

// One blocking call of one type: `wait` blocks on the object until
// `release` is called (true), or its limit passes (false); `limited` says
// whether it has a limit at all. `taken` tells, after the wait, whether the
// object is in the state a completed wait leaves (its unit taken, say).
struct wait_case {
    char const* name;
    bool limited;
    std::function<void()> make;
    std::function<bool()> wait;
    std::function<void()> release;
};

std::unique_ptr<tavrin::counting_semaphore<4>> sem;
std::unique_ptr<tavrin::latch> lat;
std::unique_ptr<tavrin::barrier<>> bar;

std::vector<wait_case> cases() {
    auto make_sem = [] { sem = std::make_unique<tavrin::counting_semaphore<4>>(0); };
    auto release_sem = [] { sem->release(); };
    return {
        {"semaphore acquire", false, make_sem,
         [] {
             sem->acquire();
             return true;
         },
         release_sem},
        {"semaphore try_acquire_for 300 ms", true, make_sem, [] { return sem->try_acquire_for(150ms); },
         release_sem},
        {"semaphore try_acquire_for time_span", true, make_sem,
         [] { return sem->try_acquire_for(pt::milliseconds(150)); }, release_sem},
        {"semaphore try_acquire_until ptime", true, make_sem,
         [] { return sem->try_acquire_until(pt::utc_now() + pt::milliseconds(150)); }, release_sem},
        {"semaphore try_acquire_until steady_clock", true, make_sem,
         [] { return sem->try_acquire_until(std::chrono::steady_clock::now() + 150ms); }, release_sem},
        {"latch wait", false, [] { lat = std::make_unique<tavrin::latch>(1); },
         [] {
             lat->wait();
             return true;
         },
         [] { lat->count_down(); }},
        {"barrier arrive_and_wait", false, [] { bar = std::make_unique<tavrin::barrier<>>(2); },
         [] {
             bar->arrive_and_wait();
             return true;
         },
         [] { (void)bar->arrive(); }},
    };
}

// Runs `c.wait` on a library thread, with interruption disabled there when
// `disabled`; `meanwhile` runs on the test's thread once the waiter is about
// to block. Returns how the wait ended, and whether a request was still
// pending for the waiter after it (and after its disable scope).
struct run_result {
    ended how;
    bool pending_after;
};
template <class Meanwhile>
run_result run(wait_case const& c, bool disabled, Meanwhile meanwhile) {
    run_result r{ended::returned_false, false};
    std::atomic<bool> waiting{false};
    tavrin::thread waiter([&] {
        {
            std::optional<this_thread::disable_interruption> off;
            if (disabled) off.emplace();
            waiting = true;
            try {
                r.how = c.wait() ? ended::returned_true : ended::returned_false;
            } catch (tavrin::thread_interrupted const&) {
                r.how = ended::interrupted;
            }
        }
        r.pending_after = this_thread::interruption_requested();
    });
    while (!waiting)
        this_thread::yield();
    // The waiter is on its way into the wait: give it time to block there,
    // so that what follows reaches a sleeping waiter (a waiter not yet
    // asleep ends the same way; only the path differs).
    std::this_thread::sleep_for(20ms);
    meanwhile(waiter);
    waiter.join();
    return r;
}

TEST(Countdown, EveryWaitEndsAsItShould) {
    for (wait_case const& c : cases()) {
        SCOPED_TRACE(c.name);
        struct {
            char const* name;
            bool disabled;
            std::function<void(tavrin::thread&)> meanwhile;
            ended expected;      // for a wait with a limit; without one, a
            ended unlimited;     // limit passes never: see the row
            bool pending_after;  // the request, if any, is still there after
        } const rows[] = {
            {"released", false, [&](tavrin::thread&) { c.release(); }, ended::returned_true,
             ended::returned_true, false},
            {"interrupted", false, [](tavrin::thread& t) { t.interrupt(); }, ended::interrupted,
             ended::interrupted, false},
            // Disabled: the request neither wakes nor ends the wait; it stays
            // pending. A limited wait then passes its limit; an unlimited
            // one is released.
            {"interrupted while disabled", true,
             [&](tavrin::thread& t) {
                 t.interrupt();
                 if (!c.limited) {
                     std::this_thread::sleep_for(20ms);
                     c.release();
                 }
             },
             ended::returned_false, ended::returned_true, true},
        };
        for (auto const& row : rows) {
            SCOPED_TRACE(row.name);
            c.make();
            run_result const r = run(c, row.disabled, row.meanwhile);
            ended const expected = c.limited ? row.expected : row.unlimited;
            EXPECT_EQ(r.how, expected) << name_of(r.how);
            EXPECT_EQ(r.pending_after, row.pending_after);
        }
    }
}

// A limit that has passed is one look: false at once on an empty
// semaphore, true when a unit is there; every form of limit.
TEST(Countdown, SemaphoreLimitsPassedAreOneLook) {
    tavrin::counting_semaphore<2> s(0);
    EXPECT_FALSE(s.try_acquire_for(10ms));
    EXPECT_FALSE(s.try_acquire_for(pt::milliseconds(-5)));
    EXPECT_FALSE(s.try_acquire_for(pt::minus_infinity));
    EXPECT_FALSE(s.try_acquire_until(pt::utc_now() - pt::seconds(1)));
    EXPECT_FALSE(s.try_acquire_until(std::chrono::system_clock::now() + 10ms));
    EXPECT_FALSE(s.try_acquire_until(std::chrono::steady_clock::time_point::min()));
    s.release(2);
    EXPECT_TRUE(s.try_acquire_for(pt::minus_infinity));
    EXPECT_TRUE(s.try_acquire_until(pt::utc_now() - pt::seconds(1)));
    EXPECT_FALSE(s.try_acquire());
}

// A request pending when the wait begins ends it at once, having taken
// nothing, unless what it waits for is there already: then it returns and
// the request stays pending for the next interruption point.
TEST(Countdown, ARequestPendingAtEntryEndsOnlyAWaitThatWouldBlock) {
    for (bool const available : {false, true}) {
        SCOPED_TRACE(available ? "a unit is there" : "nothing there");
        tavrin::counting_semaphore<1> s(available ? 1 : 0);
        tavrin_test::gate g;
        ended how = ended::returned_false;
        bool pending_after = false;
        tavrin::thread t([&] {
            g.pass();
            try {
                s.acquire();
                how = ended::returned_true;
            } catch (tavrin::thread_interrupted const&) {
                how = ended::interrupted;
            }
            pending_after = this_thread::interruption_requested();
        });
        t.interrupt();
        g.open();
        t.join();
        EXPECT_EQ(how, available ? ended::returned_true : ended::interrupted) << name_of(how);
        EXPECT_EQ(pending_after, available);
        EXPECT_FALSE(s.try_acquire());  // taken, or never there
    }
}

// Producers release, consumers acquire (half of them with limits): every
// unit is taken exactly once and none is left over.
TEST(Countdown, SemaphoreUnderContentionLosesAndDoublesNothing) {
    constexpr int producers = 4, consumers = 4;
    int const per_thread = tavrin_test::scaled(20000, 2000);
    tavrin::counting_semaphore<> s(0);
    std::atomic<int> taken{0};
    tavrin_test::start_line line(producers + consumers);
    std::vector<tavrin::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&] {
            line.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i)
                s.release();
        });
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            line.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                if (c % 2 == 0) {
                    s.acquire();
                } else {
                    while (!s.try_acquire_for(1ms)) {
                    }
                }
                taken.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken.load(), producers * per_thread);
    EXPECT_FALSE(s.try_acquire());
}

// Interruption requests racing releases lose no unit and strand none.
// Racers and steady acquirers (never interrupted) sleep on the semaphore;
// one unit per racer is released while the racers are interrupted. Each
// racer ends with a unit (a release chose it first: the request stays
// pending) or with thread_interrupted and nothing, and the units it did not
// take must reach steady threads with no further release. A unit dropped,
// or left counted while steady threads sleep on, leaves them short.
TEST(Countdown, InterruptsRacingReleasesLoseNoUnit) {
    int const rounds = tavrin_test::scaled(200, 30);
    constexpr int racers = 4, steady = 4;
    for (int round = 0; round < rounds; ++round) {
        tavrin::counting_semaphore<> s(0);
        std::atomic<int> racers_got{0}, steady_got{0};
        tavrin_test::start_line line(racers + steady + 1);
        std::vector<tavrin::thread> racing, steadies;
        for (int r = 0; r < racers; ++r)
            racing.emplace_back([&] {
                line.arrive_and_wait();
                try {
                    s.acquire();
                    racers_got.fetch_add(1);
                } catch (tavrin::thread_interrupted const&) {
                }
            });
        for (int r = 0; r < steady; ++r)
            steadies.emplace_back([&] {
                line.arrive_and_wait();
                s.acquire();
                steady_got.fetch_add(1);
            });
        line.arrive_and_wait();
        std::this_thread::sleep_for(1ms);  // most of them asleep by now
        for (int i = 0; i < racers; ++i) {
            s.release();
            racing[std::size_t(i)].interrupt();
        }
        for (auto& t : racing)
            t.join();
        int const owed = racers - racers_got.load();
        auto const bound = std::chrono::steady_clock::now() + 20s;
        while (steady_got.load() < owed && std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(1ms);
        int const got = steady_got.load();
        s.release(steady - got);  // lets the rest go, whatever happened
        for (auto& t : steadies)
            t.join();
        ASSERT_EQ(got, owed) << "round " << round;
        ASSERT_FALSE(s.try_acquire());
    }
}

// A timed acquire whose limit passes as a release chooses it: the unit is
// taken by it (true) or stays in the count, never lost, and the semaphore
// may go as soon as a true wait returns, its releaser still on the way out.
TEST(Countdown, ALimitRacingAReleaseKeepsTheUnit) {
    int const rounds = tavrin_test::scaled(2000, 200);
    for (int i = 0; i < rounds; ++i) {
        auto s = std::make_unique<tavrin::binary_semaphore>(0);
        tavrin::thread waker([&s, i] {
            for (int k = 0; k < i % 64; ++k)
                this_thread::yield();
            s->release();
        });
        if (s->try_acquire_for(std::chrono::microseconds(i % 50))) {
            s.reset();
            waker.join();
        } else {
            waker.join();
            ASSERT_TRUE(s->try_acquire()) << "round " << i;
        }
    }
}

// Objects whose words share a parking bucket (many latches, 256 buckets)
// wake only their own waiters: each waiter returns once its own latch is
// down, not when a neighbour's is, and every waiter returns.
TEST(Countdown, NeighboursInABucketWakeOnlyTheirOwn) {
    constexpr int objects = 64;
    int const rounds = tavrin_test::scaled(20, 4);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<tavrin::latch>> latches;
        std::vector<std::atomic<bool>> down(objects);
        for (int i = 0; i < objects; ++i)
            latches.push_back(std::make_unique<tavrin::latch>(1));
        std::atomic<int> early{0};
        tavrin_test::start_line line(objects + 1);
        std::vector<tavrin::thread> waiters;
        tavrin::thread::attributes attrs;
        attrs.set_stack_size(64 * 1024);
        for (int i = 0; i < objects; ++i)
            waiters.emplace_back(attrs, [&, i] {
                line.arrive_and_wait();
                latches[std::size_t(i)]->wait();
                if (!down[std::size_t(i)].load()) early.fetch_add(1);
            });
        line.arrive_and_wait();
        // Down from the last to the first, so that a latch whose waiters
        // share a bucket with an earlier one is woken first.
        for (int i = objects - 1; i >= 0; --i) {
            down[std::size_t(i)] = true;
            latches[std::size_t(i)]->count_down();
        }
        for (auto& t : waiters)
            t.join();
        ASSERT_EQ(early.load(), 0);
    }
}

// Threads the library did not start (no record until their first wait)
// park and wake like its own: units passed between them, barrier phases
// and a latch, counted exactly.
TEST(Countdown, ForeignThreadsWaitAndWake) {
    constexpr int threads = 4;
    int const phases = tavrin_test::scaled(500, 50);
    tavrin::counting_semaphore<> s(0);
    tavrin::latch done(threads);
    std::atomic<int> completions{0}, taken{0};
    tavrin::barrier b(threads, [&]() noexcept { completions.fetch_add(1); });
    std::vector<std::thread> foreign;
    for (int t = 0; t < threads; ++t)
        foreign.emplace_back([&, t] {
            for (int i = 0; i < phases; ++i) {
                if (t % 2 == 0) {
                    s.release();
                } else {
                    s.acquire();
                    taken.fetch_add(1);
                }
                b.arrive_and_wait();
            }
            done.arrive_and_wait();
        });
    for (auto& t : foreign)
        t.join();
    EXPECT_EQ(completions.load(), phases);
    EXPECT_EQ(taken.load(), threads / 2 * phases);
    EXPECT_FALSE(s.try_acquire());
    EXPECT_TRUE(done.try_wait());
}

// Threads wait on a latch that others count down: every waiter returns once
// the count reaches 0, and not before.
TEST(Countdown, LatchLetsEveryWaiterThroughAtZeroOnly) {
    int const rounds = tavrin_test::scaled(200, 20);
    constexpr int counters = 3, waiters = 4;
    for (int round = 0; round < rounds; ++round) {
        tavrin::latch l(counters);
        std::atomic<int> counted{0}, through{0}, early{0};
        std::vector<tavrin::thread> threads;
        for (int w = 0; w < waiters; ++w)
            threads.emplace_back([&, w] {
                if (w == 0)
                    l.arrive_and_wait(0);
                else
                    l.wait();
                if (counted.load() != counters) early.fetch_add(1);
                through.fetch_add(1);
            });
        for (int c = 0; c < counters; ++c)
            threads.emplace_back([&] {
                counted.fetch_add(1);
                l.count_down();
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(through.load(), waiters);
        ASSERT_EQ(early.load(), 0);
        EXPECT_TRUE(l.try_wait());
    }
}

// Threads in phase after phase: the completion runs once a phase, after
// every arrival of the phase and before any of its waiters goes on;
// arrive_and_drop shrinks the phases after it.
TEST(Countdown, BarrierCompletesEveryPhaseOnce) {
    constexpr int parties = 6;
    int const phases = tavrin_test::scaled(300, 40);
    std::atomic<int> arrivals{0};
    int completions = 0, wrong = 0;
    int expect_per_phase = parties;
    auto completion = [&]() noexcept {
        if (arrivals.exchange(0) != expect_per_phase) ++wrong;
        ++completions;
    };
    tavrin::barrier b(parties, completion);
    std::atomic<int> behind{0};  // waiters that saw the completion not yet run
    std::vector<tavrin::thread> threads;
    for (int t = 0; t < parties; ++t)
        threads.emplace_back([&, t] {
            for (int p = 0; p < phases; ++p) {
                arrivals.fetch_add(1);
                if (t == parties - 1 && p == phases - 1) {
                    b.arrive_and_drop();
                    return;
                }
                if (t % 2 == 0) {
                    b.arrive_and_wait();
                } else {
                    auto token = b.arrive();
                    b.wait(std::move(token));
                }
                if (completions < p + 1) behind.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(completions, phases);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(behind.load(), 0);
}

// An interrupted waiter's arrival stays counted: the phase completes with
// the others, and the completion runs once.
TEST(Countdown, AnInterruptedBarrierWaiterHasArrived) {
    int completions = 0;
    tavrin::barrier b(3, [&]() noexcept { ++completions; });
    ended how = ended::returned_true;
    std::atomic<bool> waiting{false};
    tavrin::thread interrupted([&] {
        try {
            waiting = true;
            b.arrive_and_wait();
        } catch (tavrin::thread_interrupted const&) {
            how = ended::interrupted;
        }
    });
    while (!waiting)
        this_thread::yield();
    std::this_thread::sleep_for(20ms);
    interrupted.interrupt();
    interrupted.join();
    EXPECT_EQ(how, ended::interrupted);
    EXPECT_EQ(completions, 0);
    tavrin::thread other([&] { b.arrive_and_wait(); });
    b.arrive_and_wait();
    other.join();
    EXPECT_EQ(completions, 1);
}

// Misuse raises std::invalid_argument with the state as it was.
TEST(Countdown, MisuseRaisesAndLeavesTheCountAlone) {
    auto raises = [](char const* text, auto f) {
        try {
            f();
            ADD_FAILURE() << "no error for: " << text;
        } catch (std::invalid_argument const& e) {
            EXPECT_NE(std::string(e.what()).find("count out of range"), std::string::npos) << text;
        }
    };
    raises("semaphore below 0", [] { tavrin::counting_semaphore<3> s(-1); });
    raises("semaphore above max", [] { tavrin::counting_semaphore<3> s(4); });
    tavrin::counting_semaphore<3> s(2);
    raises("release past max", [&] { s.release(2); });
    raises("release of a negative count", [&] { s.release(-1); });
    EXPECT_TRUE(s.try_acquire());
    EXPECT_TRUE(s.try_acquire());
    EXPECT_FALSE(s.try_acquire());
    s.release(3);  // up to max exactly
    EXPECT_EQ(tavrin::counting_semaphore<3>::max(), 3);
    EXPECT_EQ(tavrin::binary_semaphore::max(), 1);

    raises("latch below 0", [] { tavrin::latch l(-1); });
    tavrin::latch l(2);
    raises("count_down past 0", [&] { l.count_down(3); });
    raises("count_down of a negative count", [&] { l.count_down(-1); });
    EXPECT_FALSE(l.try_wait());
    l.count_down(2);
    EXPECT_TRUE(l.try_wait());
    l.count_down(0);  // nothing left, nothing counted: allowed

    raises("barrier below 0", [] { tavrin::barrier<> b(-1); });
    tavrin::barrier<> b(2);
    raises("arrive of 0", [&] { (void)b.arrive(0); });
    raises("arrive of more than expected", [&] { (void)b.arrive(3); });
    tavrin::barrier<> none(0);
    raises("arrive_and_drop with nothing expected", [&] { none.arrive_and_drop(); });
    // The counts stayed: two arrivals still complete the phase.
    auto first = b.arrive();
    auto second = b.arrive();
    b.wait(std::move(first));
    b.wait(std::move(second));
}

// The waker's last touch of the object is its read-modify-write: the object
// may go as soon as the wait it ended has returned (ASan would see a touch
// after). A round is one object, one waker thread, one waiter.
TEST(Countdown, DestroyedAsSoonAsTheWaitReturns) {
    int const rounds = tavrin_test::scaled(2000, 200);
    for (int i = 0; i < rounds; ++i) {
        auto s = std::make_unique<tavrin::binary_semaphore>(0);
        auto l = std::make_unique<tavrin::latch>(1);
        auto b = std::make_unique<tavrin::barrier<>>(2);
        tavrin::thread waker([&] {
            s->release();
            l->count_down();
            (void)b->arrive();
        });
        s->acquire();
        s.reset();
        l->wait();
        l.reset();
        b->arrive_and_wait();
        b.reset();
        waker.join();
    }
}

}  // namespace
