#include "tavrin/thread/detail/record_lock.hpp"

#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace tavrin::detail {

using namespace record_lock_bits;

record_lock::~record_lock() { platform::close_handle(wake_event.exchange(nullptr)); }

// Why the orderings are safe:
//
// A waiter is counted (step 2) before it sleeps, and an unlocker looks at
// the count only after it has released the lock (its fetch-add), so a
// waiter either finds the lock free when it registers, or is seen by the
// unlock that follows. The auto-reset event remembers a set that comes
// before the wait, so a wake is never lost between registering and
// sleeping.
//
// The event is installed before the waiter's registering compare-exchange,
// and the unlocker's fetch-add reads that registration (or a later value),
// so the unlocker also sees the installed event: it never finds a counted
// waiter without one. A thread that cannot get the event never registers;
// it only retries step 1 after a short sleep, which changes nothing while
// the lock is held, so it cannot strand a waiter or the wake-pending bit.
//
// wake_pending_bit lets one woken waiter at a time through: an unlock that
// finds it set (a woken waiter has not yet looked) sets no event, and the
// waiter clears it when it re-examines the word (step 6), so the event is
// set at most once per woken waiter and never accumulates wakes for
// threads that are not waiting. It is set only just before a set of the
// event, which cannot fail, so a woken waiter always follows it.
//
// Entered after step 1 (the bit test-and-set) found the lock held.
bool record_lock::lock_slow(bool may_give_up) noexcept {
    // The event before any registration (see above); without one, only
    // step 1 is tried again.
    void* event = nullptr;
    while (!(event = installed_event_or_null(wake_event, false))) {
        if (may_give_up) return false;
        platform::sleep_ms(1);
        if ((state.fetch_or(locked_bit) & locked_bit) == 0) return true;
    }

    // 2. Register as a waiter, or take the lock if it came free meanwhile.
    std::uint32_t snapshot = state.load();
    for (;;) {
        std::uint32_t wanted = (snapshot & locked_bit) ? snapshot + 1 : (snapshot | locked_bit);
        if (state.compare_exchange_strong(snapshot, wanted)) break;
    }
    // 3. The replaced value had the lock free: it is ours, unregistered.
    if ((snapshot & locked_bit) == 0) return true;

    // 4. This thread is a counted waiter from here on.
    for (;;) {
        // 5.
        platform::wait_one(event, platform::infinite);
        // 6. Claim: the first guess assumes the unlock that woke us left
        // wake_pending set and the lock free.
        std::uint32_t guess = (snapshot & waiter_mask) | wake_pending_bit;
        for (;;) {
            std::uint32_t wanted = (guess & locked_bit) ? guess : ((guess - 1) | locked_bit);
            wanted &= ~wake_pending_bit;
            if (state.compare_exchange_strong(guess, wanted)) break;
        }
        // 7. Someone else holds the lock again: stay counted, wait again.
        snapshot = guess;
        if ((snapshot & locked_bit) == 0) return true;
    }
}

void record_lock::lock() {
    // 1. Fast path: bit test-and-set.
    if ((state.fetch_or(locked_bit) & locked_bit) == 0) return;
    if (!lock_slow(true)) raise_error(thread_resource_error());
}

void record_lock::lock_without_failing() noexcept {
    if ((state.fetch_or(locked_bit) & locked_bit) == 0) return;
    lock_slow(false);
}

void record_lock::unlock() noexcept {
    // 1. Clears locked_bit (which is set): adding bit 31 cannot carry into
    // the other bits.
    std::uint32_t before = state.fetch_add(locked_bit);
    // 2. A woken waiter has yet to look: it will find the lock free.
    if (before & wake_pending_bit) return;
    // 3. Nobody waits.
    if (before == locked_bit) return;
    // 4. Only one unlock sets the event per woken waiter.
    if (state.fetch_or(wake_pending_bit) & wake_pending_bit) return;
    // 5. A counted waiter made sure of the event before counting itself.
    platform::set_event(wake_event.load());
}

record_lock_holder::~record_lock_holder() {
    if (owns) target->record_lock.unlock();
}

void record_lock_holder::lock() {
    if (owns) raise_error(lock_error());
    target->record_lock.lock();
    owns = true;
}

}  // namespace tavrin::detail
