// The condition variable's queue and its one blocking step.
//
// Design. Every waiting thread sleeps on its own auto-reset wake event
// (one per thread record, made at the thread's first wait), together with
// its interruption event, in the library's one wait, detail::wait_within. The object
// keeps a queue of the threads waiting on it, oldest first, under a small
// internal lock; notify_one takes the oldest entry off and sets its event,
// notify_all takes them all. So a notify wakes exactly the threads it took
// off, and no thread that waits elsewhere is ever touched.
//
// The hand-over rule. An entry is taken off the queue either by a notify
// or by its own waiter (after a timeout or an interruption), never both,
// decided under lock_. A notify sets the entry's event once, and only if
// the waiter has committed to sleeping (the entry's phase, see the
// header); a waiter that has not yet committed sees the notify in the
// phase and returns without a kernel wait. A waiter that committed and
// then finds it was taken off by a notify knows that exactly one set of
// its event is on its way, and consumes it before it leaves, so the next
// wait of that thread never sees a stale set. A notifier reads all it needs
// of an entry (the next entry, the event) before it sets the event: the
// set can end the wait and the entry with it. The event itself belongs to
// the waiting thread's record, which outlives the wait.
#include "tavrin/sync/condition_variable.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/interruptible_wait.hpp"

namespace tavrin {

void condition_variable::enqueue(waiter& self) {
    detail::thread_data_base* record = detail::current_or_adopted_record();
    if (!record->wake_event) record->wake_event = detail::make_event(false, false);
    self.wake_event = record->wake_event;
    std::lock_guard<mutex> hold(lock_);
    self.next = nullptr;
    self.prev = tail_;
    if (tail_)
        tail_->next = &self;
    else
        head_ = &self;
    tail_ = &self;
    self.queued = true;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
}

bool condition_variable::withdraw(waiter& self) noexcept {
    std::lock_guard<mutex> hold(lock_);
    if (!self.queued) return false;
    if (self.prev)
        self.prev->next = self.next;
    else
        head_ = self.next;
    if (self.next)
        self.next->prev = self.prev;
    else
        tail_ = self.prev;
    self.queued = false;
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

void condition_variable::wake(bool all) noexcept {
    waiter* taken;
    {
        std::lock_guard<mutex> hold(lock_);
        taken = head_;
        if (!taken) return;
        if (all) {
            head_ = tail_ = nullptr;
            waiters_.store(0, std::memory_order_seq_cst);
            for (waiter* w = taken; w; w = w->next)
                w->queued = false;
        } else {
            head_ = taken->next;
            if (head_)
                head_->prev = nullptr;
            else
                tail_ = nullptr;
            taken->next = nullptr;
            taken->queued = false;
            taken->by_one = true;
            waiters_.fetch_sub(1, std::memory_order_seq_cst);
        }
    }
    // Outside the lock: a waiter that times out meanwhile finds itself off
    // the queue and waits for its set, which comes next.
    while (taken) {
        waiter* const next = taken->next;
        void* const event = taken->wake_event;
        // `taken` may be gone once the exchange is done.
        if (taken->phase.exchange(2, std::memory_order_acq_rel) == 1) platform::set_event(event);
        taken = next;
    }
}

// The blocking step of every wait: the thread's wake event and its
// interruption event, within the limit, in detail::wait_within. true: a
// notify took this entry off the queue.
bool condition_variable::sleep(waiter& self, detail::wait_limit limit) {
    // Interrupted (or the clock failed): the error leaves through this
    // guard's destructor, without a catch and a second throw. If a notify
    // took the entry off first, its set is on the way: consume it, and hand
    // a notify_one on to another waiter, since this one will not act on it.
    struct leave_on_error {
        condition_variable& cv;
        waiter& self;
        bool armed = true;
        ~leave_on_error() {
            if (!armed || cv.withdraw(self)) return;
            platform::wait_one(self.wake_event, platform::infinite);
            if (self.by_one) cv.notify_one();
        }
    } guard{*this, self, false};
    // Look at the phase for a while first: a notify that lands meanwhile
    // needs no kernel call on either side.
    for (std::uint32_t i = 0; i < platform::wake_spin_rounds; ++i) {
        if (self.phase.load(std::memory_order_acquire) == 2) return true;
        platform::spin_pause();
    }
    std::uint32_t looking = 0;
    if (!self.phase.compare_exchange_strong(looking, 1, std::memory_order_acq_rel)) return true;
    guard.armed = true;
    bool const notified = detail::wait_within(self.wake_event, limit);
    guard.armed = false;
    if (notified) return true;
    if (withdraw(self)) return false;
    // The limit passed as a notify took the entry off: the notify counts.
    platform::wait_one(self.wake_event, platform::infinite);
    return true;
}

}  // namespace tavrin
