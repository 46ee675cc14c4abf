// tavrin::latch: the standard's single-use countdown, whose waits are
// interruption points.
//
// Synopsis
//
//   namespace tavrin {
//   class latch {
//   public:
//       static constexpr std::ptrdiff_t max() noexcept;
//       constexpr explicit latch(std::ptrdiff_t expected);
//       void count_down(std::ptrdiff_t n = 1);
//       bool try_wait() const noexcept;
//       void wait() const;
//       void arrive_and_wait(std::ptrdiff_t n = 1);
//   };
//   }
//
// Names, members and meaning are std::latch's. What this one adds: wait()
// and arrive_and_wait() are interruption points. While interruption is
// enabled, thread::interrupt() (or a stop of an interrupt_on_stop scope's
// token) ends a blocked wait with thread_interrupted; an interrupted
// arrive_and_wait has counted down already (its arrival stays counted). A
// latch that has reached 0 wins over a pending request: such a wait returns
// without looking at it.
//
// What callers may rely on:
//   - Each count_down happens before the return of every wait that it lets
//     through (release/acquire on the count).
//   - Errors: an expected count below 0 or above max(), and a count_down
//     of a negative n or of more than is left, raise std::invalid_argument
//     ("latch count out of range") with the count as it was (the standard
//     leaves this undefined; the check costs nothing on the fast path).
//   - Destruction: the object may be destroyed as soon as no thread is
//     inside one of its members; the count_down that reached 0 may still be
//     on its way out, but never touches the object again.
//
// Cost: try_wait() is one atomic load; count_down() is one atomic
// read-modify-write, with a call into the library only while threads
// sleep on the latch. A wait that finds the count above 0 looks at it for
// a few microseconds, then parks on its thread's own sleeper
// (tavrin/sync/detail/parking.hpp); the count_down that reaches 0 wakes
// exactly the latch's sleepers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/detail/parking.hpp"

namespace tavrin {

namespace detail {
// Raises std::invalid_argument("latch count out of range").
[[noreturn]] TAVRIN_API void raise_latch_range();
}  // namespace detail

class latch {
public:
    static constexpr std::ptrdiff_t max() noexcept { return PTRDIFF_MAX >> 1; }

    constexpr explicit latch(std::ptrdiff_t expected) : word_(checked(expected) * 2) {}
    latch(latch const&) = delete;
    latch& operator=(latch const&) = delete;

    void count_down(std::ptrdiff_t n = 1) {
        std::ptrdiff_t seen = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (n < 0 || n > (seen >> 1)) detail::raise_latch_range();
            if ((seen & 1) != 0 && n > 0) {
                // Sleepers: the change is made under their bucket's lock,
                // and is the last touch of the object.
                detail::wake_end const end = detail::wake_parked(word_, &count_down_parked, n);
                if (end == detail::wake_end::changed) return;
                if (end == detail::wake_end::refused) detail::raise_latch_range();
                seen = word_.load(std::memory_order_relaxed);
                continue;
            }
            if (word_.compare_exchange_weak(seen, seen - 2 * n, std::memory_order_release,
                                            std::memory_order_relaxed))
                return;
        }
    }

    bool try_wait() const noexcept { return word_.load(std::memory_order_acquire) >> 1 == 0; }

    void wait() const {
        if (!try_wait())
            detail::park_until(detail::wait_kind::latch, word_, &at_zero, 0, detail::no_limit_t{});
    }

    void arrive_and_wait(std::ptrdiff_t n = 1) {
        count_down(n);
        wait();
    }

private:
    static constexpr std::ptrdiff_t checked(std::ptrdiff_t expected) {
        if (expected < 0 || expected > max()) detail::raise_latch_range();
        return expected;
    }

    // A waiter's test (detail/parking.hpp): the count at 0; takes nothing.
    static bool at_zero(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t& next) noexcept {
        next = seen;
        return seen >> 1 == 0;
    }
    // A count_down of `n` while sleepers are linked: every one of them is
    // ready once the count reaches 0, none before.
    static bool count_down_parked(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t n,
                                  detail::parked_change& change) noexcept {
        if (n > (seen >> 1)) return false;
        change = {seen - 2 * n, seen >> 1 == n ? PTRDIFF_MAX : 0};
        return true;
    }

    // Bits 1 and up: the count left; bit 0: sleepers are linked for the
    // word (detail/parking.hpp). Mutable: a const wait parks on it.
    mutable std::atomic<std::ptrdiff_t> word_;
};

}  // namespace tavrin
