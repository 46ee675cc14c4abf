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
#include "tavrin/platform/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::detail::once_done;
using tavrin::detail::once_state;
using tavrin::detail::run_once;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
constexpr int rounds = 20;
#else
constexpr int rounds = 200;
#endif

void expect_settled(once_state const& s) {
    EXPECT_EQ(s.phase.load(), once_done);
    EXPECT_EQ(s.participants.load(), 0);
    EXPECT_EQ(s.done_event.load(), nullptr);
}

TEST(RunOnce, RacingCallersRunTheFunctionOnceAndReturnAfterIt) {
    constexpr int threads = 6;
    for (int round = 0; round < rounds; ++round) {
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
                while (ready.load() < threads) {
                }
                run_once(state, [&] {
                    ++runs;
                    std::this_thread::yield();  // let the others pile up
                    tavrin::platform::sleep_ms(round % 4 == 0 ? 1 : 0);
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
    auto flaky = [&] {
        if (++calls == 1) throw std::runtime_error("first run fails");
    };
    EXPECT_THROW(run_once(state, flaky), std::runtime_error);
    EXPECT_EQ(state.phase.load(), 0u) << "ready for another attempt";
    run_once(state, flaky);
    run_once(state, flaky);
    EXPECT_EQ(calls, 2);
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
        EXPECT_EQ(raised.load(), 2);
        EXPECT_EQ(attempts.load(), 3);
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
    EXPECT_EQ(calls, 1);
    expect_settled(state);
}

}  // namespace
