#include "tavrin/sync/mutex.hpp"

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/detail/wait_note.hpp"

namespace tavrin::detail {

namespace {

// How often a thread that finds the lock held looks again before it
// sleeps: a holder inside a short critical section often lets go within
// this, and a sleep costs two kernel calls (the sleep and the wake).
constexpr int spin_rounds = 8;

}  // namespace

void lock_word::lock_contended() noexcept {
    for (int i = 0; i < spin_rounds; ++i) {
        // Relaxed look and relaxed failure: neither takes the lock, so
        // neither has anything to order; only the compare-exchange that
        // takes out a 0 acquires, pairing with the unlock's release.
        std::uint32_t seen = word_.load(std::memory_order_relaxed);
        if (seen == 0) {
            if (word_.compare_exchange_weak(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
                return;
        } else if (seen == 2) {
            break;  // sleepers already: join them rather than spin
        }
        platform::spin_pause();
    }
    // From here on the word says "a thread may sleep": taking the lock
    // leaves 2, so the holder's unlock wakes the next sleeper.
    wait_note const note(wait_kind::mutex, this);
    while (word_.exchange(2, std::memory_order_acquire) != 0)
        platform::wait_on_word(&word_, 2, platform::infinite);
}

bool lock_word::try_lock_contended(wait_limit limit) {
    platform::kernel_limit const until = utc_clock_checked(limit).kernel();
    wait_note const note(wait_kind::mutex, this, limit);
    while (word_.exchange(2, std::memory_order_acquire) != 0) {
        // The limit is looked at again, on its own clock, after every
        // sleep; each sleep ends at the limit (a UTC one following steps
        // of the wall clock). Giving up leaves a 2 behind: the next unlock
        // then wakes in vain once.
        if (!limit.is_none() && platform::ns_left(until) <= 0) return false;
        platform::wait_on_word_until(&word_, 2, until);
    }
    return true;
}

void lock_word::wake_one() noexcept { platform::wake_word(&word_, false); }

}  // namespace tavrin::detail
