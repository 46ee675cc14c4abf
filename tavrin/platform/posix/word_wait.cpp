// posix backend: waiting on a caller's word, straight on the futex.
//
// The kernel compares the word with the expected value under its own
// futex-bucket lock, the same lock a wake takes, so a change made before a
// wake is seen either by the comparison or by the wake. Process-private,
// like every futex of the backend.
#include <time.h>

#include <climits>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/posix/futex.hpp"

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

void wake_word(std::atomic<std::uint32_t>* word, bool all) noexcept {
    posix::futex::wake(*word, all ? INT_MAX : 1);
}

}  // namespace tavrin::platform
