// tavrin::condition_variable: every wait form against every way a wait can
// end, lost wake-up hunts with exact counts, notify_all, other lock types,
// a refused wake event, and the worker pool stopped by interrupt().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;
using tavrin::thread_interrupted;
using lock_type = std::unique_lock<tavrin::mutex>;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr int hunt_rounds = 300;
#else
constexpr int hunt_rounds = 3000;
#endif

// A generous bound for things that should happen at once: reaching it is
// the failure (a lost wake-up), never a measurement.
constexpr auto generous = 20s;

enum class outcome { notified, timed_out, interrupted };
char const* name_of(outcome o) {
    return o == outcome::notified ? "notified" : o == outcome::timed_out ? "timed out" : "interrupted";
}

// One wait form, run with a predicate and a limit of `ms` milliseconds
// (ignored by the untimed forms). Predicate forms report their result as
// notified (true) or timed out (false).
struct wait_form {
    char const* name;
    bool timed;
    std::function<outcome(tavrin::condition_variable&, lock_type&, std::function<bool()>, int ms)> run;
};

outcome of(std::cv_status s) {
    return s == std::cv_status::no_timeout ? outcome::notified : outcome::timed_out;
}
outcome of(bool pred) { return pred ? outcome::notified : outcome::timed_out; }

std::vector<wait_form> const forms = {
    {"wait(lock)", false,
     [](auto& cv, auto& lk, auto, int) {
         cv.wait(lk);
         return outcome::notified;
     }},
    {"wait(lock, pred)", false,
     [](auto& cv, auto& lk, auto pred, int) {
         cv.wait(lk, pred);
         return outcome::notified;
     }},
    {"wait_for(lock, chrono)", true,
     [](auto& cv, auto& lk, auto, int ms) { return of(cv.wait_for(lk, std::chrono::milliseconds(ms))); }},
    {"wait_for(lock, time_span)", true,
     [](auto& cv, auto& lk, auto, int ms) { return of(cv.wait_for(lk, pt::milliseconds(ms))); }},
    {"wait_for(lock, chrono, pred)", true,
     [](auto& cv, auto& lk, auto pred, int ms) {
         return of(cv.wait_for(lk, std::chrono::milliseconds(ms), pred));
     }},
    {"wait_for(lock, time_span, pred)", true,
     [](auto& cv, auto& lk, auto pred, int ms) { return of(cv.wait_for(lk, pt::milliseconds(ms), pred)); }},
    {"wait_until(lock, steady_clock)", true,
     [](auto& cv, auto& lk, auto, int ms) {
         return of(cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)));
     }},
    {"wait_until(lock, system_clock)", true,
     [](auto& cv, auto& lk, auto, int ms) {
         return of(cv.wait_until(lk, std::chrono::system_clock::now() + std::chrono::milliseconds(ms)));
     }},
    {"wait_until(lock, ptime)", true,
     [](auto& cv, auto& lk, auto, int ms) {
         return of(cv.wait_until(lk, pt::utc_now() + pt::milliseconds(ms)));
     }},
    {"wait_until(lock, steady_clock, pred)", true,
     [](auto& cv, auto& lk, auto pred, int ms) {
         return of(cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), pred));
     }},
    {"wait_until(lock, ptime, pred)", true,
     [](auto& cv, auto& lk, auto pred, int ms) {
         return of(cv.wait_until(lk, pt::utc_now() + pt::milliseconds(ms), pred));
     }},
};

enum class ending { notify, time_limit, interrupt, interrupt_while_disabled };

struct expected_end {
    ending how;
    char const* name;
    outcome result;
    bool request_pending_after;  // on the waiting thread, once the wait has returned or raised
};

// Every form against every ending. The waiter says it is ready under the
// lock; once the main thread holds the lock and sees that, the waiter is
// inside its wait (it releases the lock only there).
TEST(ConditionVariable, EveryWaitFormEndsAsItShould) {
    expected_end const endings[] = {
        {ending::notify, "notified", outcome::notified, false},
        {ending::time_limit, "timed out", outcome::timed_out, false},
        {ending::interrupt, "interrupted", outcome::interrupted, false},
        {ending::interrupt_while_disabled, "interrupted while disabled", outcome::notified, true},
    };
    for (wait_form const& form : forms) {
        for (expected_end const& e : endings) {
            if (e.how == ending::time_limit && !form.timed) continue;
            SCOPED_TRACE(std::string(form.name) + ", " + e.name);
            tavrin::mutex m;
            tavrin::condition_variable cv;
            bool ready = false, flag = false;
            std::atomic<bool> returned{false};
            outcome result = outcome::timed_out;
            bool held_when_done = false, pending_after = false;
            tavrin::thread waiter([&] {
                lock_type lk(m);
                std::optional<this_thread::disable_interruption> off;
                if (e.how == ending::interrupt_while_disabled) off.emplace();
                ready = true;
                int const limit = e.how == ending::time_limit ? 30 : 60000;
                try {
                    result = form.run(
                        cv, lk, [&] { return flag; }, limit);
                } catch (thread_interrupted const&) {
                    result = outcome::interrupted;
                }
                // The lock is held again on every way out: the wrapper says
                // so and the mutex is taken.
                held_when_done = lk.owns_lock() && !m.try_lock();
                pending_after = this_thread::interruption_requested();
                returned = true;
            });
            for (;;) {
                lock_type lk(m);
                if (ready) {
                    lk.release();  // still held: the cases below let it go
                    break;
                }
                lk.unlock();
                this_thread::yield();
            }
            // The main thread holds the lock here; the waiter waits.
            switch (e.how) {
                case ending::notify:
                    flag = true;
                    cv.notify_one();
                    m.unlock();
                    break;
                case ending::time_limit:
                    m.unlock();
                    break;
                case ending::interrupt:
                    m.unlock();
                    waiter.interrupt();
                    break;
                case ending::interrupt_while_disabled:
                    m.unlock();
                    waiter.interrupt();
                    tavrin::thread::sleep(pt::milliseconds(30));
                    EXPECT_FALSE(returned.load()) << "a request while disabled ended the wait";
                    {
                        lock_type lk(m);
                        flag = true;
                        cv.notify_one();
                    }
                    break;
            }
            ASSERT_TRUE(waiter.timed_join(pt::seconds(60))) << "the wait did not end";
            EXPECT_STREQ(name_of(result), name_of(e.result));
            EXPECT_TRUE(held_when_done);
            EXPECT_EQ(pending_after, e.request_pending_after);
        }
    }
}

// Any BasicLockable: a std::mutex through its unique_lock, and a
// tavrin::mutex on its own.
TEST(ConditionVariable, WaitsOnOtherLockTypes) {
    tavrin::condition_variable cv;
    {
        std::mutex m;
        bool flag = false;
        tavrin::thread t([&] {
            std::unique_lock<std::mutex> lk(m);
            cv.wait(lk, [&] { return flag; });
        });
        for (int i = 0; i < 1000 && !t.timed_join(pt::milliseconds(1)); ++i) {
            std::lock_guard<std::mutex> hold(m);
            flag = true;
            cv.notify_all();
        }
        EXPECT_TRUE(t.timed_join(pt::seconds(60)));
    }
    {
        tavrin::mutex m;
        bool flag = false;
        tavrin::thread t([&] {
            m.lock();
            while (!flag)
                cv.wait(m);
            m.unlock();
        });
        for (int i = 0; i < 1000 && !t.timed_join(pt::milliseconds(1)); ++i) {
            std::lock_guard<tavrin::mutex> hold(m);
            flag = true;
            cv.notify_one();
        }
        EXPECT_TRUE(t.timed_join(pt::seconds(60)));
    }
}

// A thread the library did not start is given a record at its first wait
// (interruption disabled, as for every adopted thread) and waits like any
// other: a limit passes, a notify wakes it.
TEST(ConditionVariable, AThreadTheLibraryDidNotStartWaitsToo) {
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool ready = false, flag = false, enabled = true;
    std::cv_status first = std::cv_status::no_timeout;
    std::thread foreign([&] {
        lock_type lk(m);
        first = cv.wait_for(lk, 5ms);
        enabled = this_thread::interruption_enabled();
        ready = true;
        cv.wait(lk, [&] { return flag; });
    });
    for (;;) {
        lock_type lk(m);
        if (ready) {
            flag = true;
            cv.notify_one();
            break;
        }
        lk.unlock();
        this_thread::yield();
    }
    foreign.join();
    EXPECT_EQ(first, std::cv_status::timeout);
    EXPECT_FALSE(enabled);
}

// notify_all wakes every thread waiting when it is called, exactly once
// each, with one call.
TEST(ConditionVariable, NotifyAllWakesEveryWaiter) {
    constexpr int n = 8;
    tavrin::mutex m;
    tavrin::condition_variable cv;
    int waiting = 0;
    std::atomic<int> woken{0}, timeouts{0};
    std::optional<tavrin::thread> t[n];
    for (auto& x : t) {
        x.emplace([&] {
            lock_type lk(m);
            ++waiting;
            if (cv.wait_for(lk, generous) == std::cv_status::timeout) ++timeouts;
            ++woken;
        });
    }
    for (;;) {
        lock_type lk(m);
        if (waiting == n) break;
        lk.unlock();
        this_thread::yield();
    }
    cv.notify_all();  // every waiter is registered: each released the lock in its wait
    for (auto& x : t)
        x->join();
    EXPECT_EQ(woken.load(), n);
    EXPECT_EQ(timeouts.load(), 0);
}

// Two threads take turns; each notifies after releasing the lock, the
// window in which a notify could miss a waiter that has not yet slept. A
// lost wake-up shows as a timeout of the generous limit.
TEST(ConditionVariable, WakeIsNotLostWhenNotifyRacesTheUnlock) {
    tavrin::mutex m;
    tavrin::condition_variable cv;
    int turn = 0;
    std::atomic<int> timeouts{0};
    auto player = [&](int me) {
        for (int i = 0; i < hunt_rounds; ++i) {
            lock_type lk(m);
            if (!cv.wait_for(lk, generous, [&] { return turn % 2 == me; })) {
                ++timeouts;
                return;
            }
            ++turn;
            lk.unlock();
            cv.notify_one();
        }
    };
    tavrin::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    EXPECT_EQ(turn, 2 * hunt_rounds);
    EXPECT_EQ(timeouts.load(), 0);
}

// Each round, one token is offered with notify_one while another thread
// interrupts waiter A. Two waiters compete for the token; once interrupted,
// A leaves the round's token to B. Whatever the interleaving: the token is
// taken (a notify_one that chose A as A was interrupted goes on to B), and
// the request is delivered (thrown in the wait, or left pending and thrown
// at A's next interruption point).
TEST(ConditionVariable, InterruptRacingNotifyLosesNeither) {
    tavrin::mutex m;
    tavrin::condition_variable cv;
    int tokens = 0, taken = 0;
    bool stop = false;
    std::atomic<bool> stop_seen{false};
    std::atomic<int> round{0};
    std::atomic<int> delivered{0}, timeouts{0};
    auto consumer = [&](bool is_a) {
        lock_type lk(m);
        while (!stop) {
            try {
                if (!cv.wait_for(lk, generous, [&] { return tokens > 0 || stop; })) ++timeouts;
                if (tokens > 0) {
                    --tokens;
                    ++taken;
                }
                if (is_a) this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                ++delivered;
                // A sits the rest of the round out, so a token is left to B
                // alone: a notify A swallowed would leave B asleep.
                int const r = round.load();
                lk.unlock();
                while (round.load() == r && !stop_seen.load())
                    this_thread::yield();
                lk.lock();
            }
        }
    };
    tavrin::thread a(consumer, true), b(consumer, false);
    tavrin::thread interrupter([&] {
        for (int r = 1; r <= hunt_rounds; ++r) {
            while (round.load() < r)
                this_thread::yield();
            a.interrupt();
        }
    });
    for (int r = 1; r <= hunt_rounds; ++r) {
        {
            lock_type lk(m);
            ++tokens;
        }
        round = r;  // releases the interrupter for this round
        cv.notify_one();
        // The round ends once the token is taken and the request delivered.
        auto const start = std::chrono::steady_clock::now();
        for (;;) {
            {
                lock_type lk(m);
                if (taken == r && delivered.load() == r) break;
            }
            if (std::chrono::steady_clock::now() - start > generous) break;
            this_thread::yield();
        }
    }
    interrupter.join();
    {
        lock_type lk(m);
        stop = true;
        stop_seen = true;
    }
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_EQ(taken, hunt_rounds);
    EXPECT_EQ(delivered.load(), hunt_rounds);
    EXPECT_EQ(timeouts.load(), 0);
}

// A notify_one that takes waiter A off the queue just as A wakes for an
// interruption must go on to waiter B, queued behind A: A raises and sits
// the round out, so B is the only one left to take the token. Each round
// queues A, then B, interrupts A, and notifies after a delay that sweeps
// across A's wake-up, so that some rounds land between A's wake and its
// leaving the queue. A lost notify shows as B's generous limit passing.
TEST(ConditionVariable, NotifyTakenByAnInterruptedWaiterGoesOnToTheNext) {
    tavrin::mutex m;
    tavrin::condition_variable cv;
    int tokens = 0, taken = 0, a_queued = 0, b_queued = 0, round_over = 0;
    std::atomic<int> round{0}, delivered{0}, timeouts{0};
    std::atomic<bool> stop{false};
    auto wait_for_round = [&](int r) {
        while (round.load() < r && !stop.load())
            this_thread::yield();
    };
    tavrin::thread a([&] {
        for (int r = 1; r <= hunt_rounds && !stop.load(); ++r) {
            wait_for_round(r);
            lock_type lk(m);
            a_queued = r;
            try {
                cv.wait(lk, [&] { return tokens > 0 || stop.load(); });
                if (tokens > 0) {
                    --tokens;
                    ++taken;
                }
                this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                ++delivered;
            }
        }
    });
    tavrin::thread b([&] {
        for (int r = 1; r <= hunt_rounds && !stop.load(); ++r) {
            wait_for_round(r);
            lock_type lk(m);
            while (a_queued < r && !stop.load()) {  // queue behind A
                lk.unlock();
                this_thread::yield();
                lk.lock();
            }
            b_queued = r;
            if (!cv.wait_for(lk, generous, [&] { return tokens > 0 || round_over >= r || stop.load(); }))
                ++timeouts;
            if (tokens > 0) {
                --tokens;
                ++taken;
            }
        }
    });
    auto const until = [&](auto done) {
        auto const start = std::chrono::steady_clock::now();
        for (;;) {
            {
                lock_type lk(m);
                if (done()) return true;
            }
            if (std::chrono::steady_clock::now() - start > generous) return false;
            this_thread::yield();
        }
    };
    bool ok = true;
    for (int r = 1; r <= hunt_rounds && ok; ++r) {
        round = r;
        ok = until([&] { return b_queued == r; });  // A, then B, wait on the queue
        a.interrupt();
        // 0 to about 100 microseconds, so the notify falls before, inside
        // and after A's wake-up in different rounds.
        auto const delay = std::chrono::microseconds(r % 101);
        for (auto const t0 = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - t0 < delay;) {
        }
        {
            lock_type lk(m);
            ++tokens;
        }
        cv.notify_one();
        ok = ok && until([&] { return taken == r && delivered.load() == r; });
        {
            lock_type lk(m);
            round_over = r;  // B leaves its wait if A took the token
        }
        cv.notify_all();
    }
    stop = true;
    cv.notify_all();
    a.join();
    b.join();
    EXPECT_TRUE(ok) << "a round did not complete: a notify or a request was lost";
    EXPECT_EQ(taken, hunt_rounds);
    EXPECT_EQ(delivered.load(), hunt_rounds);
    EXPECT_EQ(timeouts.load(), 0);
}

// A thread whose wake event the kernel refuses: its first wait raises
// thread_resource_error with the lock still held, and leaves the object
// usable; nothing leaks.
TEST(ConditionVariable, RefusedWakeEventRaisesWithTheLockHeld) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool raised = false, held = false;
    std::cv_status later = std::cv_status::no_timeout;
    tavrin::thread t([&] {
        lock_type lk(m);
        tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event);
        try {
            cv.wait(lk);
        } catch (tavrin::thread_resource_error const&) {
            raised = true;
            held = lk.owns_lock() && !m.try_lock();
        }
        later = cv.wait_for(lk, 1ms);
    });
    t.join();
    EXPECT_TRUE(raised);
    EXPECT_TRUE(held);
    EXPECT_EQ(later, std::cv_status::timeout);
    leaks.expect_unchanged();
#endif
}

// The program a user writes: 4 workers take jobs from a queue under a
// mutex and a condition variable, and interrupt() stops them while they
// wait for more.
TEST(ConditionVariable, WorkerPoolStopsOnInterrupt) {
    constexpr int jobs = 1000;
    tavrin::mutex m;
    tavrin::condition_variable cv;
    std::deque<int> queue;
    std::uint64_t sum = 0;
    int done = 0;
    std::atomic<int> stopped{0};
    auto worker = [&] {
        try {
            for (;;) {
                lock_type lk(m);
                cv.wait(lk, [&] { return !queue.empty(); });
                int const job = queue.front();
                queue.pop_front();
                sum += std::uint64_t(job);
                ++done;
            }
        } catch (thread_interrupted const&) {
            ++stopped;
            throw;
        }
    };
    tavrin::thread workers[4] = {tavrin::thread(worker), tavrin::thread(worker), tavrin::thread(worker),
                                 tavrin::thread(worker)};
    for (int j = 1; j <= jobs; ++j) {
        {
            lock_type lk(m);
            queue.push_back(j);
        }
        cv.notify_one();
    }
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
        {
            lock_type lk(m);
            if (done == jobs) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, generous) << "jobs were left in the queue";
        this_thread::yield();
    }
    for (auto& w : workers)
        w.interrupt();
    for (auto& w : workers)
        EXPECT_TRUE(w.timed_join(pt::seconds(20))) << "a worker did not stop";
    EXPECT_EQ(stopped.load(), 4);
    EXPECT_EQ(sum, std::uint64_t(jobs) * (jobs + 1) / 2);
}

}  // namespace
