// tavrin::barrier: the standard's reusable phase barrier, whose waits are
// interruption points.
//
// Synopsis
//
//   namespace tavrin {
//   template <class CompletionFunction = implementation's empty completion>
//   class barrier {
//   public:
//       class arrival_token;                       // movable
//       static constexpr std::ptrdiff_t max() noexcept;
//       constexpr explicit barrier(std::ptrdiff_t expected, CompletionFunction f = CompletionFunction());
//       [[nodiscard]] arrival_token arrive(std::ptrdiff_t update = 1);
//       void wait(arrival_token&& arrival) const;
//       void arrive_and_wait();
//       void arrive_and_drop();
//   };
//   }
//
// Names, members and meaning are std::barrier's: each phase waits for the
// expected number of arrivals, then runs the completion once, on the thread
// whose arrival completed the phase, before any waiter of the phase is let
// go; arrive_and_drop lowers the expected count of the phases after.
//
// What this one adds: wait() and arrive_and_wait() are interruption points.
// While interruption is enabled, thread::interrupt() (or a stop of an
// interrupt_on_stop scope's token) ends a blocked wait with
// thread_interrupted. What an interrupted waiter leaves behind: its
// arrival, which stays counted, so the phase completes without it waiting
// (the completion runs, the others are let go); it takes part in the next
// phase only by arriving again. A phase that has completed wins over a
// pending request: such a wait returns without looking at it.
//
// What callers may rely on:
//   - Every arrival of a phase happens before the completion of the phase,
//     and the completion before the return of every wait of the phase.
//   - Errors: an expected count below 0 or above max(), an arrive whose
//     update is below 1 or more than the phase still expects, and an
//     arrive_and_drop when no further arrivals are expected, raise
//     std::invalid_argument ("barrier count out of range") with the counts
//     as they were (the standard leaves this undefined; the check compares
//     what the arrival's read-modify-write returns, at no cost).
//   - Destruction: the object may be destroyed as soon as no thread is
//     inside one of its members; the arrival that completed the last phase
//     may still be on its way out, but never touches the object again.
//
// Cost: an arrival that does not complete its phase is one atomic
// read-modify-write; the one that does also stores the next phase's count
// and advances the phase (one compare-exchange, under the parking bucket's
// lock while threads sleep, whom it then wakes). A wait that finds its
// phase still running looks at it for a few microseconds, then parks on its
// thread's own sleeper (detail/parking.hpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/detail/parking.hpp"

namespace tavrin {

namespace detail {
// Raises std::invalid_argument("barrier count out of range").
[[noreturn]] TAVRIN_API void raise_barrier_range();

// The completion of a barrier<>: nothing.
struct empty_completion {
    void operator()() noexcept {}
};
}  // namespace detail

template <class CompletionFunction = detail::empty_completion>
class barrier {
    static_assert(std::is_nothrow_invocable_v<CompletionFunction&>,
                  "barrier: the completion must be invocable as an lvalue without throwing");

public:
    // The phase an arrival belongs to, for wait().
    class arrival_token {
    public:
        arrival_token(arrival_token&&) noexcept = default;
        arrival_token& operator=(arrival_token&&) noexcept = default;

    private:
        friend class barrier;
        explicit arrival_token(std::ptrdiff_t phase) noexcept : phase_(phase) {}
        std::ptrdiff_t phase_;
    };

    static constexpr std::ptrdiff_t max() noexcept { return PTRDIFF_MAX; }

    constexpr explicit barrier(std::ptrdiff_t expected, CompletionFunction f = CompletionFunction())
        : expected_(checked(expected)), remaining_(expected), completion_(std::move(f)) {}
    barrier(barrier const&) = delete;
    barrier& operator=(barrier const&) = delete;

    [[nodiscard]] arrival_token arrive(std::ptrdiff_t update = 1) {
        // The phase cannot move on before this arrival is counted.
        std::ptrdiff_t const phase = phase_word_.load(std::memory_order_relaxed) >> 1;
        if (update < 1) detail::raise_barrier_range();
        std::ptrdiff_t const left = remaining_.fetch_sub(update, std::memory_order_acq_rel);
        if (left < update) {
            remaining_.fetch_add(update, std::memory_order_relaxed);
            detail::raise_barrier_range();
        }
        if (left == update) complete_phase();
        return arrival_token(phase);
    }

    void wait(arrival_token&& arrival) const {
        if (phase_word_.load(std::memory_order_acquire) >> 1 != arrival.phase_) return;
        detail::park_until(detail::wait_kind::barrier, phase_word_, &moved_on, arrival.phase_,
                           detail::no_limit_t{});
    }

    void arrive_and_wait() { wait(arrive()); }

    void arrive_and_drop() {
        if (expected_.fetch_sub(1, std::memory_order_relaxed) < 1) {
            expected_.fetch_add(1, std::memory_order_relaxed);
            detail::raise_barrier_range();
        }
        (void)arrive();
    }

private:
    static constexpr std::ptrdiff_t checked(std::ptrdiff_t expected) {
        if (expected < 0) detail::raise_barrier_range();
        return expected;
    }

    // On the thread whose arrival brought remaining_ to 0: every other
    // arrival of the phase happened before (acq_rel on remaining_), and no
    // arrival of the next phase can come before the phase moves on.
    void complete_phase() {
        completion_();
        remaining_.store(expected_.load(std::memory_order_relaxed), std::memory_order_relaxed);
        // The last touch of the object: from here on only the bucket. The
        // release orders the completion and the new count before any
        // return of a wait of the phase, and before the next arrivals.
        std::ptrdiff_t seen = phase_word_.load(std::memory_order_relaxed);
        for (;;) {
            if ((seen & 1) != 0) {
                // Sleepers: the change is made under their bucket's lock.
                if (detail::wake_parked(phase_word_, &next_phase, 0) == detail::wake_end::changed) return;
                seen = phase_word_.load(std::memory_order_relaxed);
                continue;
            }
            if (phase_word_.compare_exchange_weak(seen, advanced(seen), std::memory_order_release,
                                                  std::memory_order_relaxed))
                return;
        }
    }

    // The phase word with the next phase number, which wraps.
    static constexpr std::ptrdiff_t advanced(std::ptrdiff_t seen) noexcept {
        return std::ptrdiff_t(std::uintptr_t(seen) + 2);
    }
    // A waiter's test (detail/parking.hpp): the phase moved on from its
    // own; takes nothing.
    static bool moved_on(std::ptrdiff_t seen, std::ptrdiff_t phase, std::ptrdiff_t& next) noexcept {
        next = seen;
        return seen >> 1 != phase;
    }
    // The phase moves on while sleepers are linked: all of them are ready
    // (each waits for the phase of its arrival, which is this one).
    static bool next_phase(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t,
                           detail::parked_change& change) noexcept {
        change = {advanced(seen), PTRDIFF_MAX};
        return true;
    }

    // expected_: the arrivals each phase from the next on expects (lowered
    // by arrive_and_drop). remaining_: the arrivals the current phase still
    // expects. phase_word_: bits 1 and up the phase number (it wraps),
    // bit 0 sleepers are linked for it (detail/parking.hpp).
    std::atomic<std::ptrdiff_t> expected_;
    std::atomic<std::ptrdiff_t> remaining_;
    mutable std::atomic<std::ptrdiff_t> phase_word_{0};
    [[no_unique_address]] CompletionFunction completion_;
};

}  // namespace tavrin
