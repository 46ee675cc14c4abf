// posix backend: which clock the kernel is asked to sleep on. A wait for an
// absolute UTC timer must give the kernel its due time on CLOCK_REALTIME
// (FUTEX_WAIT_BITSET with FUTEX_CLOCK_REALTIME, futex_waitv with
// CLOCK_REALTIME): then the kernel itself ends the sleep when the wall
// clock reaches it, after any step of the clock, which a test may not make
// on a shared machine. A relative timer and a wait's own limit sleep on
// CLOCK_MONOTONIC, which no step moves.
//
// This program stands between the library and the kernel: it defines
// syscall(), which the library calls for its futex operations, notes the
// clock of every timed sleep the calling thread asks for, and passes the
// call on unchanged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>

#include <cstdarg>
#include <cstdint>
#include <functional>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

enum class slept_on { nothing, monotonic, realtime };

// The clock of the calling thread's last timed sleep.
thread_local slept_on last_sleep = slept_on::nothing;

void note(bool realtime) { last_sleep = realtime ? slept_on::realtime : slept_on::monotonic; }

}  // namespace

extern "C" __attribute__((visibility("default"))) long syscall(long number, ...) {
    std::va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& v : a)
        v = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex && (int(a[1]) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET && a[3] != 0)
        note((int(a[1]) & FUTEX_CLOCK_REALTIME) != 0);
    if (number == SYS_futex_waitv && a[3] != 0) note(a[4] == CLOCK_REALTIME);
    using real_syscall = long (*)(long, ...);
    static real_syscall const next = reinterpret_cast<real_syscall>(dlsym(RTLD_NEXT, "syscall"));
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

namespace {

namespace platform = tavrin::platform;
namespace pt = tavrin::posix_time;

char const* name(slept_on s) {
    return s == slept_on::realtime ? "CLOCK_REALTIME" : s == slept_on::monotonic ? "CLOCK_MONOTONIC" : "none";
}

// Runs `wait` on a library thread (a sleep there waits for two objects, the
// interruption event and the timer) and on a thread without a record (the
// timer alone), and gives the clock each slept on.
void expect_sleeps_on(slept_on want, std::function<void()> const& wait) {
    slept_on with_record = slept_on::nothing, alone = slept_on::nothing;
    tavrin::thread t([&] {
        last_sleep = slept_on::nothing;
        wait();
        with_record = last_sleep;
    });
    t.join();
    std::thread plain([&] {
        last_sleep = slept_on::nothing;
        wait();
        alone = last_sleep;
    });
    plain.join();
    EXPECT_STREQ(name(with_record), name(want)) << "two objects";
    EXPECT_STREQ(name(alone), name(want)) << "one object";
}

TEST(SleepClock, AbsoluteTimersSleepOnTheWallClockAndLengthsOnTheMonotonicOne) {
#if defined(TAVRIN_TEST_SEAMS)
    std::printf("wait path: %s\n", platform::testing::wait_path());
#endif
    struct row {
        char const* name;
        slept_on want;
        std::function<void()> wait;
    } const rows[] = {
        {"absolute timer", slept_on::realtime,
         [] {
             platform::handle const timer = platform::create_timer();
             ASSERT_TRUE(platform::set_timer(timer, std::int64_t(platform::system_time()) + 200000));
             EXPECT_EQ(platform::wait_one(timer, platform::infinite), 0u);
             platform::close_handle(timer);
         }},
        {"relative timer", slept_on::monotonic,
         [] {
             platform::handle const timer = platform::create_timer();
             ASSERT_TRUE(platform::set_timer(timer, -200000));
             EXPECT_EQ(platform::wait_one(timer, platform::infinite), 0u);
             platform::close_handle(timer);
         }},
        {"sleep(ptime)", slept_on::realtime,
         [] { tavrin::this_thread::sleep(pt::utc_now() + pt::milliseconds(20)); }},
        {"timed_join(system_clock)", slept_on::realtime,
         [] {
             tavrin::thread other([] { tavrin::this_thread::sleep(pt::seconds(5)); });
             EXPECT_FALSE(other.timed_join(std::chrono::system_clock::now() + std::chrono::milliseconds(20)));
             other.interrupt();
             other.join();
         }},
        {"sleep_for", slept_on::monotonic,
         [] { tavrin::this_thread::sleep_for(std::chrono::milliseconds(20)); }},
        {"sleep_until(steady_clock)", slept_on::monotonic,
         [] {
             tavrin::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(20));
         }},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        expect_sleeps_on(r.want, r.wait);
    }
}

}  // namespace
