// tavrin::counting_semaphore and tavrin::binary_semaphore: the standard's
// semaphores, whose waits are interruption points.
//
// Synopsis
//
//   namespace tavrin {
//   template <std::ptrdiff_t LeastMaxValue = implementation's most>
//   class counting_semaphore {
//   public:
//       static constexpr std::ptrdiff_t max() noexcept;
//       constexpr explicit counting_semaphore(std::ptrdiff_t desired);
//       void release(std::ptrdiff_t update = 1);
//       void acquire();
//       bool try_acquire() noexcept;
//       bool try_acquire_for(L const& length);      // time_span, std::chrono duration
//       bool try_acquire_until(L const& deadline);  // ptime, any std::chrono time point
//   };
//   using binary_semaphore = counting_semaphore<1>;
//   }
//
// Names, members and meaning are std::counting_semaphore's, so code
// switches by its namespace. What this one adds: acquire() and the timed
// forms are interruption points. While interruption is enabled,
// thread::interrupt() (or a stop of an interrupt_on_stop scope's token)
// ends a blocked acquire with thread_interrupted, having taken nothing; a
// request made while interruption is disabled leaves it blocked, and stays
// pending. A count that can be taken at once wins over a pending request,
// as a signalled handle does in interruptible_wait: such an acquire returns
// without looking at it. So does a release that woke the acquire as the
// request (or its limit) reached it: the woken acquire takes a unit that is
// still there and returns, the request pending for the thread's next
// interruption point, so that no unit is left behind with sleepers asleep.
//
// What callers may rely on:
//   - release() happens before the return of the acquire that takes what
//     it released (release/acquire on the count), so what the releaser
//     wrote before release() is seen after acquire().
//   - No release is lost and none is taken twice: each unit released is
//     taken by exactly one acquire. Not fair: an arriving thread may take
//     a unit ahead of one that sleeps.
//   - Time limits: the forms of tavrin/wait/interruptible_wait.hpp, each on
//     its clock, fixed once at the call; a limit that has passed is one
//     try_acquire().
//   - Errors: a desired count or a release that would take the count below
//     0 or above max() raises std::invalid_argument ("semaphore count out
//     of range") with the count as it was (the standard leaves this
//     undefined; the check costs nothing on the fast path, which compares
//     the count it loads anyway). Errors of the clock and of a thread's
//     first wait (std::bad_alloc, thread_resource_error) pass out, with
//     nothing taken.
//   - Destruction: the object may be destroyed as soon as no thread is
//     inside acquire() or release() on it; a release() whose unit let an
//     acquire return may still be on its way out, but never touches the
//     object again.
//
// Cost: try_acquire(), and an acquire() or release() that neither finds the
// count 0 nor has a sleeper to wake, is one atomic read-modify-write,
// inline, with no call into the library. An acquire that finds the count 0
// looks at it for a few microseconds, then parks on its thread's own
// sleeper (tavrin/sync/detail/parking.hpp); a release that finds sleepers
// wakes as many of them as it released units, oldest first, and only
// those.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/detail/parking.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

namespace detail {

// The largest count a semaphore's word holds (the count is kept doubled,
// beside the word's parking bit).
inline constexpr std::ptrdiff_t semaphore_most = PTRDIFF_MAX >> 1;

// Raises std::invalid_argument("semaphore count out of range").
[[noreturn]] TAVRIN_API void raise_semaphore_range();

}  // namespace detail

template <std::ptrdiff_t LeastMaxValue = detail::semaphore_most>
class counting_semaphore {
    static_assert(LeastMaxValue >= 0 && LeastMaxValue <= detail::semaphore_most,
                  "counting_semaphore: LeastMaxValue must lie in 0 .. semaphore_most");

public:
    static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

    constexpr explicit counting_semaphore(std::ptrdiff_t desired) : word_(checked(desired) * 2) {}
    counting_semaphore(counting_semaphore const&) = delete;
    counting_semaphore& operator=(counting_semaphore const&) = delete;

    void release(std::ptrdiff_t update = 1) {
        std::ptrdiff_t seen = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (update < 0 || (seen >> 1) > max() - update) detail::raise_semaphore_range();
            if ((seen & 1) != 0 && update > 0) {
                // Sleepers: the change is made under their bucket's lock,
                // and is the last touch of the object.
                detail::wake_end const end = detail::wake_parked(word_, &wake_for, update);
                if (end == detail::wake_end::changed) return;
                if (end == detail::wake_end::refused) detail::raise_semaphore_range();
                seen = word_.load(std::memory_order_relaxed);
                continue;
            }
            if (word_.compare_exchange_weak(seen, seen + 2 * update, std::memory_order_release,
                                            std::memory_order_relaxed))
                return;
        }
    }

    bool try_acquire() noexcept {
        std::ptrdiff_t seen = word_.load(std::memory_order_relaxed);
        while (seen >= 2) {
            if (word_.compare_exchange_weak(seen, seen - 2, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    void acquire() {
        if (!try_acquire())
            detail::park_until(detail::wait_kind::semaphore, word_, &take_unit, 0, detail::no_limit_t{});
    }

    template <detail::time_limit L>
    bool try_acquire_for(L const& length) {
        return try_acquire() ||
               detail::park_until(detail::wait_kind::semaphore, word_, &take_unit, 0, length);
    }
    template <detail::time_limit L>
    bool try_acquire_until(L const& deadline) {
        return try_acquire() ||
               detail::park_until(detail::wait_kind::semaphore, word_, &take_unit, 0, deadline);
    }

private:
    static constexpr std::ptrdiff_t checked(std::ptrdiff_t desired) {
        if (desired < 0 || desired > max()) detail::raise_semaphore_range();
        return desired;
    }

    // A waiter's test (detail/parking.hpp): a unit, when there is one.
    static bool take_unit(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t& next) noexcept {
        next = seen - 2;
        return seen >= 2;
    }
    // A release of `update` units to a word with sleepers: the units
    // counted, and as many sleepers woken, oldest first. Each woken one
    // takes a unit, or finds them taken by threads that came by and parks
    // again; one that gives up (its limit, a request) takes a unit still
    // there first. So a unit counted while sleepers are linked always has a
    // woken thread on its way to it.
    static bool wake_for(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t update,
                         detail::parked_change& change) noexcept {
        if ((seen >> 1) > max() - update) return false;
        change = {seen + 2 * update, update};
        return true;
    }

    // Bits 1 and up: the count; bit 0: sleepers are linked for the word
    // (detail/parking.hpp). A unit is taken by a compare-exchange that
    // lowers the count (acquire), given by one that raises it (release).
    std::atomic<std::ptrdiff_t> word_;
};

using binary_semaphore = counting_semaphore<1>;

}  // namespace tavrin
