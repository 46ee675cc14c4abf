// Every time limit form through every wait that takes one, and the faults
// a limit's path to the kernel can cause: a relative count that ends early
// on a coarse tick counter, and a wait on a closed handle that reports it
// signalled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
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
        EXPECT_GE(lasted, std::int64_t(length_ms) * 1000000) << "ended early by " << length_ms * 1000000 - lasted
                                                             << " ns";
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
        {"length 10 ms", [](platform::handle h) { return this_thread::interruptible_wait(h, pt::milliseconds(10)); }},
        {"length 100 ms", [](platform::handle h) { return this_thread::interruptible_wait(h, 100ms); }},
        {"count 10", [](platform::handle h) { return this_thread::interruptible_wait(h, 10); }},
        {"timeout of 10 ms", [](platform::handle h) { return this_thread::interruptible_wait(h, timeout(std::uint64_t(10))); }},
        {"deadline 10 ms ahead",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::utc_now() + pt::milliseconds(10)); }},
        {"deadline 100 ms ahead",
         [](platform::handle h) { return this_thread::interruptible_wait(h, pt::utc_now() + pt::milliseconds(100)); }},
        {"system_clock 100 ms ahead",
         [](platform::handle h) { return this_thread::interruptible_wait(h, std::chrono::system_clock::now() + 100ms); }},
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

}  // namespace
