// One-time initialisation: racing callers run the function once, a raising
// run leaves the state ready for a retry, and the state's event lives only
// while threads wait.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::detail::once_done;
using tavrin::detail::once_state;
using tavrin::detail::run_once;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32) || \
    defined(TAVRIN_TEST_EMULATED)
// A tenth of the usual rounds; 20 still include five with the 1 ms sleep taken when round % 4 == 0
// (rounds 0, 4, 8, 12 and 16).
constexpr int rounds = 20;
#else
constexpr int rounds = 200;
#endif

// Holds only once all callers have left run_once: a thread still inside may count as a participant
// or keep the event installed. Call it after the joins.
void expect_settled(once_state const& s) {
    EXPECT_EQ(s.phase.load(), once_done);
    EXPECT_EQ(s.participants.load(), 0);
    EXPECT_EQ(s.done_event.load(), nullptr);
}

TEST(RunOnce, RacingCallersRunTheFunctionOnceAndReturnAfterIt) {
    constexpr int threads = 6;
    for (int round = 0; round < rounds; ++round) {
        // A new state each round, because a finished one stays finished and would leave nothing to
        // race for.
        once_state state;
        std::atomic<int> runs{0};
        std::atomic<bool> completed{false};
        std::atomic<int> early{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                ++ready;
                // Spins until all six threads are up, so they reach run_once nearly together.
                // Without it the first could finish before the last had started.
                while (ready.load() < threads) {
                }
                run_once(state, [&] {
                    ++runs;
                    std::this_thread::yield();  // let the others pile up
                    tavrin::platform::sleep_ms(round % 4 == 0 ? 1 : 0);
                    // Set as the function's last step, so a caller that finds it false after
                    // run_once has returned before the function's end.
                    completed = true;
                });
                if (!completed.load()) ++early;
            });
        }
        for (auto& t : pool)
            t.join();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(early.load(), 0) << "a caller returned before the function completed";
        expect_settled(state);
    }
}

TEST(RunOnce, RaisingRunIsRetriedAndTheStateSettles) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    once_state state;
    int calls = 0;
    // Counts before it raises: call 1 throws with calls at 1, call 2 returns with calls at 2, and
    // the third run_once finds the state done and leaves the count at 2.
    auto flaky = [&] {
        if (++calls == 1) throw std::runtime_error("first run fails");
    };
    EXPECT_THROW(run_once(state, flaky), std::runtime_error);
    EXPECT_EQ(state.phase.load(), 0u) << "ready for another attempt";
    run_once(state, flaky);
    run_once(state, flaky);
    EXPECT_EQ(calls, 2);
    // The later success does not reset this counter.
    EXPECT_EQ(state.failures.load(), 1) << "counts the run that raised";
    expect_settled(state);
    leaks.expect_unchanged();
#endif
}

TEST(RunOnce, WaitersWokenByARaisingRunRetryAndOneSucceeds) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    constexpr int threads = 5;
    for (int round = 0; round < rounds; ++round) {
        once_state state;
        std::atomic<int> attempts{0};
        std::atomic<int> raised{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&] {
                ++ready;
                while (ready.load() < threads) {
                }
                try {
                    run_once(state, [&] {
                        // Numbers each attempt across all threads: 1 and 2 raise, 3 completes. An
                        // attempt starts only after the one before it has failed, so no fourth is
                        // made.
                        int n = ++attempts;
                        tavrin::platform::sleep_ms(round % 4 == 0 ? 1 : 0);
                        if (n <= 2) throw std::runtime_error("not yet");
                    });
                } catch (std::runtime_error const&) {
                    ++raised;
                }
            });
        }
        for (auto& t : pool)
            t.join();
        // Each error reaches the caller whose own function raised it. Of the five threads two
        // catch one, one completes the function, and the other two return normally without running
        // it.
        EXPECT_EQ(raised.load(), 2);
        EXPECT_EQ(attempts.load(), 3);
        EXPECT_EQ(state.failures.load(), 2);
        expect_settled(state);
    }
    leaks.expect_unchanged();
#endif
}

#if defined(TAVRIN_TEST_SEAMS)
// A one-shot signal between threads on the library's own kernel events.
class gate {
public:
    // The gate owns its event and closes it on destruction, so it must outlive every thread that
    // opens it or waits on it.
    gate() : event_(tavrin::platform::create_event(true, false)) {}
    ~gate() { tavrin::platform::close_handle(event_); }
    void open() { tavrin::platform::set_event(event_); }
    void wait() { tavrin::platform::wait_one(event_, tavrin::platform::infinite); }

private:
    tavrin::platform::handle event_;
};

// Waits (bounded) until `done()` is true.
template <class F>
bool eventually(F done) {
    // Tests the condition before each sleep, so one that already holds costs no delay. The limit
    // of 10000 sleeps of 1 ms, about ten seconds or more, turns a hang into a failed expectation.
    for (int i = 0; i < 10000; ++i) {
        if (done()) return true;
        tavrin::platform::sleep_ms(1);
    }
    return false;
}
#endif

// The function completes while every event is refused, after a waiter was
// refused its event: the completion is final (no error, never run again)
// and the refused waiter left no registration behind.
TEST(RunOnce, CompletionIsFinalWhileEventsAreRefused) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Declared before the leak check, so that the gates' own events, still open at the final
    // comparison, belong to its baseline.
    gate started, finish;
    tavrin_test::leak_check leaks;
    once_state state;
    std::atomic<int> runs{0};
    std::atomic<int> runner_raised{0};
    std::atomic<int> waiter_refused{0};
    std::thread runner([&] {
        try {
            run_once(state, [&] {
                ++runs;
                started.open();
                finish.wait();
            });
        } catch (...) {
            ++runner_raised;
        }
    });
    // The runner must be inside the function before the waiter starts; otherwise the waiter could
    // claim the run itself.
    started.wait();
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event, 1000000);
    std::thread waiter([&] {
        try {
            run_once(state, [&] { ++runs; });
        } catch (tavrin::thread_resource_error const&) {
            ++waiter_refused;
        }
    });
    // Joined before the finish gate opens: the refusal has to happen while the function is still
    // running. Opened earlier, the function might complete first and the waiter would return
    // without needing an event.
    waiter.join();
    EXPECT_EQ(waiter_refused.load(), 1);
    // The refusals are still in force here, so the runner completes without being able to create
    // an event. They are cleared only after it has been joined.
    finish.open();
    runner.join();
    tavrin::platform::testing::clear_failures();
    EXPECT_EQ(runner_raised.load(), 0) << "the completed run raised";
    run_once(state, [&] { ++runs; });
    EXPECT_EQ(runs.load(), 1);
    expect_settled(state);
    leaks.expect_unchanged();
#endif
}

#if defined(TAVRIN_TEST_SEAMS)
// Holds the raising runner inside the set of the done event, after the
// phase went back to 0, while another thread completes the function and the
// waiter leaves; then looks whether the event being set is still open.
struct delayed_wake {
    static inline once_state* state = nullptr;
    static inline std::atomic<bool> waiter_left{false};
    static inline std::atomic<int> held{0};
    static inline std::atomic<bool> still_installed{false};
    // Per thread, so that only the raising runner is held. The completer may set the same event,
    // and its call of the observer returns at once because its own flag is false.
    static thread_local inline bool raising_here = false;

    static void observe(void* event) {
        if (!raising_here) return;
        // Cleared first, so that a later set on this thread passes straight through and the hold
        // happens once.
        raising_here = false;
        // The phase is back to 0, so this thread claims the run and completes it with an empty
        // function, which lets the waiter return.
        std::thread completer([] { run_once(*state, [] {}); });
        completer.join();
        EXPECT_TRUE(eventually([] { return waiter_left.load(); }));
        // Compares addresses only. The runner has not left run_once yet, so its participation must
        // keep the event installed even though the waiter is gone.
        still_installed = state->done_event.load() == event;
        ++held;
    }
};
#endif

TEST(RunOnce, RaisingRunnerWakesWaitersOnAnEventThatIsStillOpen) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    {
        // The inner scope ends the state before the leak counts are compared.
        once_state state;
        delayed_wake::state = &state;
        delayed_wake::waiter_left = false;
        delayed_wake::held = 0;
        delayed_wake::still_installed = false;
        // Installed before either thread starts and removed after both are joined, since the
        // observer reads the state through a static pointer.
        tavrin::platform::testing::observe_set_event(&delayed_wake::observe);
        std::atomic<int> waiter_runs{0};
        std::atomic<bool> runner_raised{false};
        std::thread runner([&] {
            try {
                run_once(state, [&] {
                    // The waiter has made the event and sleeps on it (or is
                    // about to).
                    EXPECT_TRUE(eventually([&] { return state.done_event.load() != nullptr; }));
                    // Armed just before the throw, so that the set held is the one run_once makes
                    // while handling this error.
                    delayed_wake::raising_here = true;
                    throw std::runtime_error("raised");
                });
            } catch (std::runtime_error const&) {
                runner_raised = true;
            }
        });
        std::thread waiter([&] {
            // Lets the runner claim the run first. If the waiter came first it would run its own
            // function, and the count of 0 expected below would be 1.
            EXPECT_TRUE(eventually([&] { return state.phase.load() != 0; }));
            run_once(state, [&] { ++waiter_runs; });
            delayed_wake::waiter_left = true;
        });
        runner.join();
        waiter.join();
        tavrin::platform::testing::observe_set_event(nullptr);
        EXPECT_TRUE(runner_raised.load());
        EXPECT_EQ(delayed_wake::held.load(), 1);
        EXPECT_TRUE(delayed_wake::still_installed.load()) << "the event was closed before the runner set it";
        EXPECT_EQ(waiter_runs.load(), 0) << "the completer ran it, not the waiter";
        expect_settled(state);
    }
    leaks.expect_unchanged();
#endif
}

TEST(RunOnce, DonePathLeavesNoTrace) {
    once_state state;
    int calls = 0;
    run_once(state, [&] { ++calls; });
    for (int i = 0; i < 3; ++i)
        run_once(state, [&] { ++calls; });
    // Four calls in all from one thread: the first runs the function, and the other three find it
    // done.
    EXPECT_EQ(calls, 1);
    expect_settled(state);
}

}  // namespace
