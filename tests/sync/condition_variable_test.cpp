// tavrin::condition_variable: every wait form against every way a wait can
// end, lost wake-up hunts with exact counts, notify_all, other lock types,
// a refused wake event, and the worker pool stopped by interrupt().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;
using tavrin::thread_interrupted;
using lock_type = std::unique_lock<tavrin::mutex>;

constexpr int hunt_rounds = tavrin_test::scaled(3000, 300);

// A generous bound for things that should happen at once: reaching it is
// the failure (a lost wake-up), never a measurement.
constexpr auto generous = 20s;

// Looks at done() under `m`, yielding between looks, until it holds (true)
// or `generous` has passed (false). Yields rather than sleeps, so that a
// race hunt's rounds follow each other closely.
template <class Done>
bool holds_soon(tavrin::mutex& m, Done done) {
    auto const start = std::chrono::steady_clock::now();
    for (;;) {
        {
            lock_type lk(m);
            if (done()) return true;
        }
        if (std::chrono::steady_clock::now() - start > generous) return false;
        this_thread::yield();
    }
}

enum class outcome { notified, timed_out, interrupted };
char const* name_of(outcome o) {
    return o == outcome::notified ? "notified" : o == outcome::timed_out ? "timed out" : "interrupted";
}

// One wait form on a Lock, run with a predicate and a limit of `ms`
// milliseconds (ignored by the untimed forms). Predicate forms report
// their result as notified (true) or timed out (false).
template <class Lock>
struct wait_form_on {
    char const* name;
    bool timed;
    std::function<outcome(tavrin::condition_variable&, Lock&, std::function<bool()>, int ms)> run;
};
using wait_form = wait_form_on<lock_type>;

outcome of(std::cv_status s) {
    return s == std::cv_status::no_timeout ? outcome::notified : outcome::timed_out;
}
outcome of(bool pred) { return pred ? outcome::notified : outcome::timed_out; }

// Every wait form, for any lock type.
template <class Lock>
std::vector<wait_form_on<Lock>> all_forms() {
    return {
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
         [](auto& cv, auto& lk, auto pred, int ms) {
             return of(cv.wait_for(lk, pt::milliseconds(ms), pred));
         }},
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
        {"wait_until(lock, system_clock, pred)", true,
         [](auto& cv, auto& lk, auto pred, int ms) {
             return of(
                 cv.wait_until(lk, std::chrono::system_clock::now() + std::chrono::milliseconds(ms), pred));
         }},
        {"wait_until(lock, steady_clock, pred)", true,
         [](auto& cv, auto& lk, auto pred, int ms) {
             return of(
                 cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), pred));
         }},
        {"wait_until(lock, ptime, pred)", true,
         [](auto& cv, auto& lk, auto pred, int ms) {
             return of(cv.wait_until(lk, pt::utc_now() + pt::milliseconds(ms), pred));
         }},
    };
}
std::vector<wait_form> const forms = all_forms<lock_type>();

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
            lock_type lk(m);
            while (!ready) {
                lk.unlock();
                this_thread::yield();
                lk.lock();
            }
            // The main thread holds the lock here; the waiter waits.
            switch (e.how) {
                case ending::notify:
                    flag = true;
                    cv.notify_one();
                    lk.unlock();
                    break;
                case ending::time_limit:
                    lk.unlock();
                    break;
                case ending::interrupt:
                    lk.unlock();
                    waiter.interrupt();
                    break;
                case ending::interrupt_while_disabled:
                    lk.unlock();
                    waiter.interrupt();
                    tavrin::thread::sleep(pt::milliseconds(30));
                    EXPECT_FALSE(returned.load()) << "a request while disabled ended the wait";
                    lk.lock();
                    flag = true;
                    cv.notify_one();
                    lk.unlock();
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
// each, with one call (the woken threads pass the wake on as a tree, some
// levels deep with this many).
TEST(ConditionVariable, NotifyAllWakesEveryWaiter) {
    constexpr int n = 64;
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
// taken (a notify_one that A's interruption beat goes on to B; one that
// chose A first is A's, and A takes the token), and the request is
// delivered (thrown in the wait, or left pending and thrown at A's next
// interruption point).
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

// A notify_one that lands just as waiter A wakes for an interruption is
// never lost: if the interruption came first, A raises and sits the round
// out, and the notify goes on to waiter B, queued behind A, the only one
// left to take the token; if the notify chose A first, A returns as
// notified, takes the token and raises at its next interruption point.
// Each round queues A, then B, interrupts A, and notifies after a delay
// that sweeps across A's wake-up, so that some rounds land between A's
// wake and its leaving the queue. A lost notify shows as B's generous
// limit passing.
TEST(ConditionVariable, NotifyRacingAnInterruptedWaiterIsNeverLost) {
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
    bool ok = true;
    for (int r = 1; r <= hunt_rounds && ok; ++r) {
        round = r;
        ok = holds_soon(m, [&] { return b_queued == r; });  // A, then B, wait on the queue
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
        ok = ok && holds_soon(m, [&] { return taken == r && delivered.load() == r; });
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

// The standard lets a program destroy a condition variable once every
// waiter has been notified, before they return. Each round notifies under
// the user's lock, destroys and frees the object at once, and only then
// lets the lock go, while a waiter with a short limit times out again and
// again and another is interrupted from a third thread as the notify lands.
// A waiter that still touched the object would use freed memory (a report
// of the address sanitizer, heap corruption elsewhere). Every request is
// delivered exactly once: thrown in the wait or left pending after it.
TEST(ConditionVariable, DestroyedRightAfterANotifyUnderTheLock) {
    constexpr int rounds = 300;
    int lost_requests = 0, unended = 0;
    for (int r = 0; r < rounds; ++r) {
        bool const all = r % 2 == 0;  // notify_all of both, or notify_one of one
        auto* cv = new tavrin::condition_variable;
        tavrin::mutex m;
        bool go = false;
        int waiting = 0;
        std::atomic<bool> fire{false}, posted{false};
        std::atomic<int> requests{0};
        std::optional<tavrin::thread> timed, interrupted;
        if (all || r % 4 == 1) {
            timed.emplace([&, r] {
                lock_type lk(m);
                ++waiting;
                auto const limit = std::chrono::microseconds(50 + 37 * (r % 8));
                while (!go)
                    (void)cv->wait_for(lk, limit);
            });
        }
        if (all || r % 4 == 3) {
            interrupted.emplace([&] {
                lock_type lk(m);
                ++waiting;
                while (!go) {
                    try {
                        cv->wait(lk);
                    } catch (thread_interrupted const&) {
                        ++requests;
                    }
                }
                while (!posted.load())
                    this_thread::yield();
                if (this_thread::interruption_requested()) ++requests;
            });
        }
        int const expected = all ? 2 : 1;
        std::optional<tavrin::thread> interrupter;
        if (interrupted) {
            interrupter.emplace([&] {
                while (!fire.load())
                    this_thread::yield();
                interrupted->interrupt();
                posted = true;
            });
        }
        lock_type lk(m);
        while (waiting < expected) {
            lk.unlock();
            this_thread::yield();
            lk.lock();
        }
        go = true;
        fire = true;
        for (int spin = r % 50; spin > 0; --spin)
            tavrin::platform::spin_pause();
        if (all)
            cv->notify_all();
        else
            cv->notify_one();
        delete cv;
        lk.unlock();
        if (interrupter) interrupter->join();
        for (auto* t : {&timed, &interrupted}) {
            if (*t && !(*t)->timed_join(pt::seconds(60))) ++unended;
        }
        if (interrupted && requests.load() != 1) ++lost_requests;
    }
    EXPECT_EQ(unended, 0);
    EXPECT_EQ(lost_requests, 0);
}

#if defined(TAVRIN_TEST_SEAMS)
// The observer of a notify's choice: interrupts `interrupted_waiter` and
// holds the notifier until that thread has taken the request and gone on
// (when `request_taken` says it will; the chosen waiter leaves it pending)
// and a little longer, so that the woken waiter has looked at its entry.
tavrin::thread* interrupted_waiter = nullptr;
bool request_taken = false;
void interrupt_while_the_notifier_is_held() {
    interrupted_waiter->interrupt();
    // A waiter that consumes its request before it leaves the queue (win32)
    // does so at once; one that leaves the queue first (posix) cannot while
    // the notifier holds the queue: give the first kind a moment, not the
    // generous bound the second would always run into.
    auto const start = std::chrono::steady_clock::now();
    while (request_taken && interrupted_waiter->interruption_requested() &&
           std::chrono::steady_clock::now() - start < 500ms)
        this_thread::yield();
    tavrin::thread::sleep(pt::milliseconds(20));
}
#endif

// The same, deterministically: the notifier is held between choosing a
// waiter and waking it while a waiter is interrupted; the object is
// destroyed as soon as notify_one returns.
//   - The chosen waiter itself: the notify came first, so the wait returns
//     as notified and the request stays pending, for the thread's next
//     wait too (here one on a handle nobody sets, which ends at once). It
//     never looks at the object again.
//   - A second waiter, behind the chosen one: it was not chosen, so it
//     raises, while the chosen one returns as notified. The destructor
//     waits until the leaving waiter has let go of the object.
TEST(ConditionVariable, AWaiterInterruptedAsANotifyChoosesNeverTouchesAGoneObject) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    struct result {
        bool raised = false, pending = false, next_wait_raised = false;
        std::cv_status status = std::cv_status::timeout;
    };
    for (bool second : {false, true}) {
        for (bool timed : {false, true}) {
            SCOPED_TRACE(std::string(second ? "the waiter behind" : "the chosen waiter") +
                         (timed ? ", wait_for" : ", wait"));
            auto* cv = new tavrin::condition_variable;
            tavrin::mutex m;
            int ready = 0;
            result results[2];
            auto const wait = [&](result& r) {
                lock_type lk(m);
                ++ready;
                try {
                    if (timed) {
                        r.status = cv->wait_for(lk, generous);
                    } else {
                        cv->wait(lk);
                        r.status = std::cv_status::no_timeout;
                    }
                } catch (thread_interrupted const&) {
                    r.raised = true;
                }
                r.pending = this_thread::interruption_requested();
                if (!r.pending) return;
                lk.unlock();
                tavrin::platform::handle const never = tavrin::platform::create_event(true, false);
                try {
                    (void)this_thread::interruptible_wait(never,
                                                          tavrin::detail::timeout(std::uint64_t(20000)));
                } catch (thread_interrupted const&) {
                    r.next_wait_raised = true;
                }
                tavrin::platform::close_handle(never);
            };
            std::optional<tavrin::thread> waiters[2];
            lock_type lk(m);
            for (int i = 0; i < (second ? 2 : 1); ++i) {  // queued in this order
                waiters[i].emplace(wait, std::ref(results[i]));
                while (ready == i) {
                    lk.unlock();
                    this_thread::yield();
                    lk.lock();
                }
            }
            // Past the waiters' look at their entries, into their kernel waits.
            tavrin::thread::sleep(pt::milliseconds(20));
            interrupted_waiter = &*waiters[second ? 1 : 0];
            request_taken = second;
            tavrin::platform::testing::observe_condition_choice(&interrupt_while_the_notifier_is_held);
            cv->notify_one();
            tavrin::platform::testing::observe_condition_choice(nullptr);
            delete cv;
            lk.unlock();
            for (auto& w : waiters) {
                if (w) {
                    ASSERT_TRUE(w->timed_join(pt::seconds(60)));
                }
            }
            EXPECT_FALSE(results[0].raised);
            EXPECT_EQ(results[0].status, std::cv_status::no_timeout);
            EXPECT_EQ(results[0].pending, !second);
            EXPECT_EQ(results[0].next_wait_raised, !second);
            if (second) {
                EXPECT_TRUE(results[1].raised);
                EXPECT_FALSE(results[1].pending);
            }
        }
    }
#endif
}

// A thread's wake event also receives sets that no notify made for its
// current wait: an interruption request's that lands after the wait was
// released, a release's that lands after the waiter woke for a request.
// Each round a notify_all and an interrupt race the waiter's wait on `cv`;
// then the waiter, with interruption disabled, waits 1 ms on `quiet`, which
// nobody notifies. A wait that took a leftover set for a notify would
// return no_timeout, still queued. Every request is delivered once, in the
// wait or at the next interruption point (the next is posted only after).
TEST(ConditionVariable, ASetNoNotifyMadeNeverEndsALaterWait) {
    constexpr int rounds = tavrin_test::scaled(400, 100);
    tavrin::mutex m;
    tavrin::condition_variable cv, quiet;
    int ready = 0, go = 0, finished = 0, early = 0;
    bool stop = false;
    std::atomic<int> delivered{0};
    tavrin::thread waiter([&] {
        lock_type lk(m);
        for (int r = 1; !stop; ++r) {
            ready = r;
            try {
                cv.wait(lk, [&] { return go >= r || stop; });
            } catch (thread_interrupted const&) {
                ++delivered;
            }
            {
                this_thread::disable_interruption off;
                if (quiet.wait_for(lk, 1ms) == std::cv_status::no_timeout) ++early;
            }
            lk.unlock();
            try {
                this_thread::interruption_point();
            } catch (thread_interrupted const&) {
                ++delivered;
            }
            lk.lock();
            finished = r;
        }
    });
    bool ok = true;
    for (int r = 1; r <= rounds && ok; ++r) {
        ok = holds_soon(m, [&] { return ready >= r; });  // the waiter is in its wait, or past it
        for (int spin = r % 64; spin > 0; --spin)
            tavrin::platform::spin_pause();
        {
            lock_type lk(m);
            go = r;
        }
        if (r % 2 == 0) {
            cv.notify_all();
            waiter.interrupt();
        } else {
            waiter.interrupt();
            cv.notify_all();
        }
        ok = ok && holds_soon(m, [&] { return finished >= r && delivered.load() >= r; });
    }
    {
        lock_type lk(m);
        stop = true;
    }
    cv.notify_all();
    ASSERT_TRUE(waiter.timed_join(pt::seconds(60)));
    EXPECT_TRUE(ok) << "a round did not complete: a notify or a request was lost";
    EXPECT_EQ(early, 0);
    EXPECT_EQ(delivered.load(), rounds);
}

#if defined(TAVRIN_TEST_SEAMS)
// The observer of set_event while `hold_armed`: holds the first set made
// then (a notifier's wake of its chosen sleeper) until `set_released`.
std::atomic<bool> hold_armed{false};
std::atomic<bool> set_held{false};
std::atomic<bool> set_released{false};
void hold_the_first_set(void*) {
    if (!hold_armed.exchange(false)) return;
    set_held = true;
    while (!set_released.load())
        std::this_thread::yield();
}
#endif

// A notifier's wake of its chosen sleeper is its last touch of that thread,
// and the sleeper's kernel object stays alive until the wake is made. The
// notifier is held just before the kernel sees its set, while the waiter's
// limit passes: the wait returns as notified, its thread ends and is
// joined, and events are made (the kernel may hand them the values of the
// handles closed just before). Once the notifier goes on, nothing may have
// set them.
TEST(ConditionVariable, ANotifysLateWakeNeverLandsOnAnotherObject) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr int rounds = 5;
    int held = 0, set_by_nobody = 0;
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE(r);
        tavrin::condition_variable cv;
        tavrin::mutex m;
        bool ready = false;
        std::cv_status status = std::cv_status::timeout;
        std::optional<tavrin::thread> waiter(std::in_place, [&] {
            lock_type lk(m);
            ready = true;
            status = cv.wait_for(lk, 300ms);
        });
        ASSERT_TRUE(holds_soon(m, [&] { return ready; }));
        tavrin::thread::sleep(pt::milliseconds(50));  // into its kernel wait
        set_released = false;
        set_held = false;
        hold_armed = true;
        tavrin::platform::testing::observe_set_event(&hold_the_first_set);
        std::atomic<bool> notified{false};
        std::thread notifier([&] {
            cv.notify_one();
            notified = true;
        });
        EXPECT_TRUE(tavrin_test::eventually([&] { return set_held.load() || notified.load(); }));
        hold_armed = false;
        if (set_held) ++held;
        ASSERT_TRUE(waiter->timed_join(pt::seconds(60)));
        waiter.reset();
        // As many as the record closed (its wake event, its interruption
        // event, its thread handle), whichever value the kernel hands out.
        std::vector<tavrin::event> fresh;
        for (int i = 0; i < 3; ++i)
            fresh.emplace_back(tavrin::event::manual_reset);
        set_released = true;
        notifier.join();
        tavrin::platform::testing::observe_set_event(nullptr);
        for (tavrin::event& e : fresh) {
            if (tavrin::platform::wait_one(e.native_handle(), 0) == 0) ++set_by_nobody;
        }
        EXPECT_EQ(status, std::cv_status::no_timeout);
    }
    EXPECT_EQ(set_by_nobody, 0);
    // A win32 sleeper's wake is a set of its event (posix wakes a word).
    if (std::string(tavrin::platform::testing::backend_name()) == "win32") {
        EXPECT_EQ(held, rounds);
    }
#endif
}

// The usual shutdown (a flag under the lock, request_stop(), notify_all())
// meets a wait inside an interrupt_on_stop scope on the stopped token. The
// wait ends, as notified or raising, and nothing of the stop is left for
// the code after the scope: a wait that a notify chose keeps the request
// pending (it never takes the request and posts it again), and the scope
// withdraws it. The waiter leaves the scope once request_stop() has
// returned, so that the scope's end never waits for its callback running
// on the stopping thread: the race here is the request's against the
// notify's.
TEST(ConditionVariable, ShutdownInAStopScopeLeavesNoRequestAfterIt) {
    int const rounds = tavrin_test::scaled(400, 200);
    int left_after = 0, unended = 0;
    for (int r = 0; r < rounds; ++r) {
        tavrin::mutex m;
        tavrin::condition_variable cv;
        std::stop_source source;
        bool stop = false, ready = false;
        std::atomic<bool> pending_after{false}, stopped{false};
        tavrin::thread waiter([&] {
            {
                this_thread::interrupt_on_stop scope(source.get_token());
                lock_type lk(m);
                ready = true;
                try {
                    cv.wait(lk, [&] { return stop; });
                } catch (thread_interrupted const&) {
                }
                lk.unlock();
                while (!stopped.load())
                    std::this_thread::yield();
            }
            pending_after = this_thread::interruption_requested();
        });
        if (!holds_soon(m, [&] { return ready; })) break;
        {
            lock_type lk(m);
            stop = true;
        }
        source.request_stop();
        stopped = true;
        cv.notify_all();
        if (!waiter.timed_join(pt::seconds(60))) {
            ++unended;
            break;
        }
        if (pending_after) ++left_after;
    }
    EXPECT_EQ(unended, 0);
    EXPECT_EQ(left_after, 0);
}

// User clocks for wait_until: one that stands still, one at half the speed
// of steady_clock. Between two of the wait's lengths, the clock's own
// now() sets the predicate and notifies, as another thread could at that
// moment: the waiter must not sleep on through it. With the still clock a
// wait that did would never return; with the half-speed one it would
// return only once the clock reached the deadline.
struct user_clock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<user_clock>;
    [[maybe_unused]] static constexpr bool is_steady = false;
    static inline std::atomic<int> speed_halves{0};  // 0 still, 1 half speed
    static inline std::chrono::steady_clock::time_point start{};
    static inline std::atomic<int> calls{0};
    static inline std::atomic<int> notify_at_call{0};
    static inline std::atomic<bool>* flag = nullptr;
    static inline tavrin::condition_variable* cv = nullptr;
    static time_point reading() {
        auto const real = std::chrono::steady_clock::now() - start;
        return time_point(std::chrono::duration_cast<duration>(real) * speed_halves.load() / 2);
    }
    static time_point now() {
        if (++calls == notify_at_call.load()) {
            *flag = true;
            cv->notify_one();
        }
        return reading();
    }
};

TEST(ConditionVariable, WaitUntilAUserClockMissesNoNotifyBetweenLengths) {
    for (int speed : {0, 1}) {
        for (bool with_predicate : {true, false}) {
            SCOPED_TRACE(std::string(speed ? "half speed" : "stands still") +
                         (with_predicate ? ", predicate" : ", plain in a loop"));
            tavrin::mutex m;
            tavrin::condition_variable cv;
            std::atomic<bool> flag{false};
            user_clock::speed_halves = speed;
            user_clock::start = std::chrono::steady_clock::now();
            user_clock::flag = &flag;
            user_clock::cv = &cv;
            user_clock::calls = 0;
            user_clock::notify_at_call = 2;  // the first look after the first length
            // Half speed: 200 ms of the clock are 400 ms, the first length 200 ms.
            auto const deadline = user_clock::reading() + std::chrono::milliseconds(speed ? 200 : 2);
            bool result = false;
            user_clock::time_point returned_at{};
            std::atomic<bool> done{false};
            tavrin::thread waiter([&] {
                lock_type lk(m);
                if (with_predicate) {
                    result = cv.wait_until(lk, deadline, [&] { return flag.load(); });
                } else {
                    while (!flag.load()) {
                        if (cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
                    }
                    result = flag.load();
                }
                returned_at = user_clock::reading();
                done = true;
            });
            bool const ended = waiter.timed_join(pt::seconds(20));
            while (!done.load()) {  // free a waiter that slept on, for the next case
                cv.notify_all();
                this_thread::yield();
            }
            waiter.join();
            EXPECT_TRUE(ended) << "the wait slept on through a notify";
            EXPECT_TRUE(result);
            if (speed) {
                EXPECT_LT(returned_at, deadline) << "the wait slept on until the deadline";
            }
        }
    }
}

// A thread whose sleeper's event the kernel refuses (win32; a posix
// sleeper is its word alone and needs none): its first wait raises
// thread_resource_error with the lock still held, and leaves the object
// usable; nothing leaks.
TEST(ConditionVariable, RefusedWakeEventRaisesWithTheLockHeld) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    bool const needs_event = std::string(tavrin::platform::testing::backend_name()) == "win32";
    tavrin_test::leak_check leaks;
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool raised = false, held = false;
    std::cv_status later = std::cv_status::no_timeout;
    tavrin::thread t([&] {
        lock_type lk(m);
        tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event);
        try {
            (void)cv.wait_for(lk, 1ms);
        } catch (tavrin::thread_resource_error const&) {
            raised = true;
            held = lk.owns_lock() && !m.try_lock();
        }
        tavrin::platform::testing::clear_failures();
        later = cv.wait_for(lk, 1ms);
    });
    t.join();
    EXPECT_EQ(raised, needs_event);
    EXPECT_EQ(held, needs_event);
    EXPECT_EQ(later, std::cv_status::timeout);
    leaks.expect_unchanged();
#endif
}

// A lock over a tavrin::mutex that raises where a BasicLockable may not:
// from lock() once a wait has released it (the re-lock), or from the
// release itself, before or after it let the mutex go.
struct refused_lock : std::runtime_error {
    refused_lock() : std::runtime_error("the lock refused") {}
};
struct refusing_lock {
    enum class refuse { relock, unlock_holding, unlock_released };
    tavrin::mutex& m;
    refuse how;
    std::function<void()> inside_unlock = [] {};  // runs in unlock(), before it raises
    bool released = false;
    void lock() {
        if (released && how == refuse::relock) throw refused_lock();
        m.lock();
        released = false;
    }
    void unlock() {
        if (how == refuse::relock) {
            released = true;
            m.unlock();
            return;
        }
        if (how == refuse::unlock_released) m.unlock();
        inside_unlock();
        throw refused_lock();
    }
};

// The exit code of a death-test child that std::terminate ended.
constexpr int terminated_code = 97;

// One wait on a refusing_lock whose re-lock raises, ended as `how` says;
// returns only if the process goes on. The waiting thread catches every
// exception, so the process ends only where the library ends it.
void wait_with_refused_relock(wait_form_on<refusing_lock> const& form, ending how) {
    // The exit code tells the test that std::terminate ended the process,
    // and nothing else: a message on stderr can be lost under wine when
    // the process ends at once.
    std::set_terminate([] {
        std::fputs("std::terminate called\n", stderr);
        std::fflush(stderr);
        std::_Exit(terminated_code);
    });
    tavrin::mutex m;
    tavrin::condition_variable cv;
    bool ready = false, flag = false;
    tavrin::thread waiter([&] {
        refusing_lock lk{m, refusing_lock::refuse::relock};
        lk.lock();
        ready = true;
        try {
            form.run(
                cv, lk, [&] { return flag; }, how == ending::time_limit ? 1 : 60000);
        } catch (...) {
        }
    });
    // Once the main thread holds the mutex and sees ready, the waiter
    // waits: it released the mutex only there.
    bool const waiting = holds_soon(m, [&] {
        if (!ready) return false;
        if (how == ending::notify) {
            flag = true;
            cv.notify_one();
        }
        return true;
    });
    if (!waiting) std::fputs("the waiter never waited\n", stderr);
    if (how == ending::interrupt) waiter.interrupt();
    waiter.timed_join(pt::seconds(60));
    std::fputs("the process went on\n", stderr);
}

// A re-lock that raises leaves the wait unable to return with the lock
// held, whichever way the wait ended (notified, its limit passed,
// interrupted, when thread_interrupted is already on its way out): every
// form ends the process with std::terminate.
TEST(ConditionVariableDeathTest, ARelockThatRaisesEndsTheProcessInEveryForm) {
#if defined(_WIN32)
    // A death test starts a process per case; under wine one start in some
    // hundreds fails (the child never reaches its wineserver) and takes
    // the test program down with it. The guard is the same code on every
    // build, and the posix builds (native and aarch64) run every case.
    GTEST_SKIP() << "death tests start a process per case, which wine fails now and then";
#endif
#if defined(TAVRIN_TEST_EMULATED) && !defined(_WIN32)
    // Under qemu-user the re-executed test program would be handed to the
    // host kernel, which cannot run it (no binfmt handler): fork instead.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    std::pair<ending, char const*> const endings[] = {
        {ending::notify, "notified"}, {ending::time_limit, "timed out"}, {ending::interrupt, "interrupted"}};
    for (auto const& form : all_forms<refusing_lock>()) {
        for (auto const& [how, name] : endings) {
            if (how == ending::time_limit && !form.timed) continue;
            SCOPED_TRACE(std::string(form.name) + ", " + name);
            EXPECT_EXIT(wait_with_refused_relock(form, how), testing::ExitedWithCode(terminated_code), "");
        }
    }
}

// Runs f with 16 KiB of the thread's stack between it and the caller, so
// that the calls the thread makes afterwards leave f's frames as they
// were: an entry that a wait in f left on a queue would still read as a
// waiter about to sleep, and a notify would choose it.
template <class F>
[[gnu::noinline]] void below_stack_pad(F f) {
    volatile char pad[16 * 1024];
    pad[0] = 0;
    f();
    pad[sizeof pad - 1] = pad[0];
}

// A release that raises: the exception reaches the caller, the mutex is
// as the lock's unlock() left it, and the wait is gone from the object,
// also when a notify inside the unlock() chose it: the next waiter is
// woken by the next notify_one before its limit, and the object ends.
TEST(ConditionVariable, AReleaseThatRaisesLeavesTheObjectWorking) {
    enum class notify_inside { none, one, all };
    struct row {
        char const* name;
        refusing_lock::refuse how;
        notify_inside notify;
    } const rows[] = {
        {"raises holding the mutex", refusing_lock::refuse::unlock_holding, notify_inside::none},
        {"raises once it released the mutex", refusing_lock::refuse::unlock_released, notify_inside::none},
        {"notify_one chose the wait, then raises", refusing_lock::refuse::unlock_released,
         notify_inside::one},
        {"notify_all chose the wait, then raises", refusing_lock::refuse::unlock_holding, notify_inside::all},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        tavrin::mutex m;
        std::optional<tavrin::condition_variable> cv(std::in_place);
        bool raised = false, held_after = false;
        tavrin::thread first([&] {
            refusing_lock lk{m, r.how};
            if (r.notify == notify_inside::one) lk.inside_unlock = [&] { cv->notify_one(); };
            if (r.notify == notify_inside::all) lk.inside_unlock = [&] { cv->notify_all(); };
            lk.lock();
            below_stack_pad([&] {
                try {
                    cv->wait(lk);
                } catch (refused_lock const&) {
                    raised = true;
                }
            });
            held_after = !m.try_lock();
            m.unlock();
        });
        first.join();
        EXPECT_TRUE(raised);
        EXPECT_EQ(held_after, r.how == refusing_lock::refuse::unlock_holding);
        // A later wait and notify on the same object.
        bool ready = false, flag = false;
        std::cv_status status = std::cv_status::no_timeout;
        tavrin::thread second([&] {
            lock_type lk(m);
            ready = true;
            while (!flag && status == std::cv_status::no_timeout)
                status = cv->wait_for(lk, generous);
        });
        ASSERT_TRUE(holds_soon(m, [&] {
            if (!ready) return false;
            flag = true;
            cv->notify_one();
            return true;
        }));
        ASSERT_TRUE(second.timed_join(pt::seconds(60))) << "the later wait did not end";
        EXPECT_EQ(status, std::cv_status::no_timeout) << "the notify did not reach the later wait";
        cv.reset();  // no waiter counts any more: the destructor returns
    }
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

namespace {

// The stop-token forms: a stop ends the wait with pred()'s value, without
// raising and without leaving an interruption request behind; a notify
// that makes the predicate true returns true; a limit returns pred().
TEST(ConditionVariable, StopTokenFormsEndOnStopNotifyOrLimit) {
    using steady = std::chrono::steady_clock;
    struct form {
        char const* name;
        std::function<bool(tavrin::condition_variable&, lock_type&, std::stop_token, std::function<bool()>)>
            wait;
        bool limited;
    };
    form const stop_forms[] = {
        {"wait", [](auto& cv, auto& lk, std::stop_token st, auto pred) { return cv.wait(lk, st, pred); },
         false},
        {"wait_for duration",
         [](auto& cv, auto& lk, std::stop_token st, auto pred) { return cv.wait_for(lk, st, 150ms, pred); },
         true},
        {"wait_for time_span",
         [](auto& cv, auto& lk, std::stop_token st, auto pred) {
             return cv.wait_for(lk, st, pt::milliseconds(150), pred);
         },
         true},
        {"wait_until ptime",
         [](auto& cv, auto& lk, std::stop_token st, auto pred) {
             return cv.wait_until(lk, st, pt::utc_now() + pt::milliseconds(150), pred);
         },
         true},
        {"wait_until system_clock",
         [](auto& cv, auto& lk, std::stop_token st, auto pred) {
             return cv.wait_until(lk, st, std::chrono::system_clock::now() + 150ms, pred);
         },
         true},
        {"wait_until steady_clock",
         [](auto& cv, auto& lk, std::stop_token st, auto pred) {
             return cv.wait_until(lk, st, steady::now() + 150ms, pred);
         },
         true},
    };
    enum class how { stop_before, stop_while_waiting, notify, limit };
    for (form const& f : stop_forms) {
        SCOPED_TRACE(f.name);
        for (how const h : {how::stop_before, how::stop_while_waiting, how::notify, how::limit}) {
            if (h == how::limit && !f.limited) continue;
            SCOPED_TRACE(int(h));
            tavrin::mutex m;
            tavrin::condition_variable cv;
            std::stop_source source;
            bool ready = false, result = true, raised = false, pending = true;
            std::atomic<bool> waiting{false};
            if (h == how::stop_before) source.request_stop();
            tavrin::thread waiter([&] {
                lock_type lk(m);
                waiting = true;
                try {
                    result = f.wait(cv, lk, source.get_token(), [&] { return ready; });
                } catch (tavrin::thread_interrupted const&) {
                    raised = true;
                }
                pending = this_thread::interruption_requested();
            });
            while (!waiting)
                this_thread::yield();
            if (h == how::stop_while_waiting || h == how::notify) {
                // Once the waiter has released the lock it waits (or is
                // about to: either way the request or notify reaches it).
                { lock_type lk(m); }
                std::this_thread::sleep_for(10ms);
                if (h == how::stop_while_waiting) {
                    source.request_stop();
                } else {
                    {
                        lock_type lk(m);
                        ready = true;
                    }
                    cv.notify_one();
                }
            }
            waiter.join();
            EXPECT_FALSE(raised);
            EXPECT_FALSE(pending);
            EXPECT_EQ(result, h == how::notify);
        }
    }
}

// A stop racing the waiter's way into its sleep never leaves it asleep:
// every round ends with the wait returned, however the two interleave.
TEST(ConditionVariable, AStopRacingTheWaitIsNeverLost) {
    int const rounds = tavrin_test::scaled(2000, 200);
    tavrin::mutex m;
    tavrin::condition_variable cv;
    for (int i = 0; i < rounds; ++i) {
        std::stop_source source;
        std::atomic<bool> returned{false};
        tavrin::thread waiter([&] {
            lock_type lk(m);
            (void)cv.wait(lk, source.get_token(), [] { return false; });
            returned = true;
        });
        for (int spin = 0; spin < i % 64; ++spin)
            this_thread::yield();
        source.request_stop();
        ASSERT_TRUE(tavrin_test::eventually([&] { return returned.load(); })) << "round " << i;
        waiter.join();
    }
}

}  // namespace
