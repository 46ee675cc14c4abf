// posix backend: waiting on a caller's word, straight on the futex.
//
// The kernel compares the word with the expected value under its own
// futex-bucket lock, the same lock a wake takes, so a change made before a
// wake is seen either by the comparison or by the wake. Process-private,
// like every futex of the backend.
#include <time.h>

#include <algorithm>
#include <climits>

#include "tavrin/base/internal/held.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/futex.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform {

void wait_on_word(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                  std::uint32_t milliseconds) noexcept {
    // A first look without the kernel. Relaxed: the value decides only
    // whether to sleep, and the caller looks at the word again whatever
    // happens; the kernel compares the word anew, so a stale `expected`
    // read here costs at most a futex call that returns at once.
    if (word->load(std::memory_order_relaxed) != expected) return;
    if (milliseconds == infinite) {
        posix::futex::wait(*word, expected, nullptr);
        return;
    }
    // The futex helper takes an absolute CLOCK_MONOTONIC time.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(milliseconds / 1000);
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    posix::futex::wait(*word, expected, &deadline);
}

namespace {

timespec timespec_of(std::int64_t ns) noexcept {
    if (ns < 0) ns = 0;  // long past: the kernel ends the sleep at once
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

std::int64_t realtime_ns() noexcept { return posix::now_ns(CLOCK_REALTIME); }

#if defined(TAVRIN_TEST_SEAMS)
// The longest sleep until a UTC limit in builds with the test seams: a
// step of the seams' clock moves no kernel timeout, so the sleep ends this
// soon and the caller's look at its limit reads the stepped clock.
constexpr std::int64_t seams_utc_slice_ns = 10000000;
#endif

}  // namespace

void wait_on_word_until(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                        kernel_limit limit) noexcept {
    // The first look as wait_on_word's.
    if (word->load(std::memory_order_relaxed) != expected) return;
    switch (limit.clock) {
        case kernel_limit::clock_kind::monotonic: {
            timespec const until = timespec_of(limit.at);
            posix::futex::wait(*word, expected, &until);
            return;
        }
        case kernel_limit::clock_kind::utc: {
            std::int64_t at = seams::kernel_utc_deadline(limit.at, realtime_ns);
#if defined(TAVRIN_TEST_SEAMS)
            at = std::min(at, held::mul_add(realtime_ns(), 1, seams_utc_slice_ns));
#endif
            timespec const until = timespec_of(at);
            posix::futex::wait(*word, expected, &until, true);
            return;
        }
        default:
            posix::futex::wait(*word, expected, nullptr);
            return;
    }
}

void wake_word(std::atomic<std::uint32_t>* word, bool all) noexcept {
    posix::futex::wake(*word, all ? INT_MAX : 1);
}

}  // namespace tavrin::platform
