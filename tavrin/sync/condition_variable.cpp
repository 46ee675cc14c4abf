// The condition variable's queue and its hand-over.
//
// Design. Every waiting thread parks on its own sleeper (one per thread,
// platform/internal/sleeper.hpp), and nothing else: the object keeps a
// queue of the threads waiting on it, oldest first, under a small internal
// lock; notify_one chooses the oldest entry that is still waiting,
// notify_all every such entry, and each chosen thread gets one post on its
// sleeper. So a notify wakes exactly the threads it chose, and no thread
// that waits elsewhere is ever touched. While interruption is enabled the
// park watches the thread's interruption event, and a request ends it
// (detail::post_interruption sets the event and pokes the sleeper),
// whatever the thread waits for; a stale set of the event ends nothing.
//
// The hand-over rule. Each entry ends either notified or leaving, never
// both (settle). A notifier chooses under lock_: it unlinks and uncounts
// the entry, so its waiter never has to touch the object again, and a
// program may destroy the object as soon as the notify returns; it also
// takes a reference to the waiter's record, which the poster of the entry
// drops after its post, so the post never reaches a sleeper (on win32 an
// event) that is gone. The posts are made outside lock_. A waiter whose
// limit passed or that was interrupted first marks itself leaving: no
// notify will choose it, so a notify_one goes on to the next entry; it
// unlinks itself under lock_ and uncounts itself last, and the destructor
// waits for that.
//
// One order for what ends a wait, decided after the park returns: the
// post, when a notify chose the entry, is kept (the wait returns as
// notified, and a request that came with it stays pending for the
// thread's next interruption point); otherwise a pending request is
// delivered, or the limit reported. A waiter that finds itself notified as
// it gives up parks again for its post, which is on its way, so every post
// is taken by the wait it was made for and no post is left to end a later
// wait.
#include "tavrin/sync/condition_variable.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/wait/detail/wait_note.hpp"
#include "tavrin/wait/internal/interruption.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin {
namespace {

// The one transition of a waiting entry (condition_variable::phase), to
// notified or leaving; false when the other one came first.
template <class Waiter, class Phase>
bool settle(Waiter& w, Phase to) noexcept {
    Phase from = Phase::waiting;
    return w.state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

// Posts a chosen entry's sleeper and drops the reference to its record
// that the notifier took. The record is read first: the entry may be gone
// once its waiter took the post.
template <class Waiter>
void post_to(Waiter& w) noexcept {
    detail::thread_data_base* const record = w.record;
    detail::sleeper_of(*record).post();
    detail::release_record(record);
}

// A notified waiter's duty once it took its post: the waiters below it in
// the notify's tree. Both places are read before the first post. The post
// that this waiter took (acquire) was made after the notifier wrote the
// places (release, down the tree from parent to child).
template <class Waiter>
void relay(Waiter& self) noexcept {
    Waiter* const first = self.relay[0];
    Waiter* const second = self.relay[1];
    if (first) post_to(*first);
    if (second) post_to(*second);
}

// Parks until the post a notify made for this entry has been taken, then
// relays: the post is counted on the sleeper or on its way, and nothing
// else is taken for it.
template <class Waiter>
void take_post(Waiter& self, platform::sleeper sleeper) noexcept {
    while (sleeper.park(detail::wait_limit::none().kernel(), nullptr) != platform::park_end::posted) {
    }
    relay(self);
}

}  // namespace

void condition_variable::enqueue(waiter& self) {
    detail::thread_data_base* record = detail::current_or_adopted_record();
    if (!detail::sleeper_of(*record).ready()) raise_error(thread_resource_error());
    self.record = record;
    std::lock_guard<mutex> hold(lock_);
    self.next = nullptr;
    self.prev = tail_;
    if (tail_)
        tail_->next = &self;
    else
        head_ = &self;
    tail_ = &self;
    self.linked = true;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
}

// The waiter never parked; a notify that chose it meanwhile has posted it
// (or will): that post is taken here, so no later wait of the thread finds
// it, and the notify is spent on this wait.
void condition_variable::withdraw(waiter& self) noexcept { (void)leave(self); }

// Under lock_.
void condition_variable::unlink(waiter& w) noexcept {
    if (w.prev)
        w.prev->next = w.next;
    else
        head_ = w.next;
    if (w.next)
        w.next->prev = w.prev;
    else
        tail_ = w.prev;
    w.linked = false;
}

bool condition_variable::leave(waiter& self) noexcept {
    if (settle(self, phase::leaving)) {
        {
            std::lock_guard<mutex> hold(lock_);
            if (self.linked) unlink(self);
        }
        // The last touch of the object: once the count is down, the
        // destructor may end it. The wake names the word's address only.
        if (waiters_.fetch_sub(1, std::memory_order_seq_cst) == (retiring | 1u))
            platform::wake_word(&waiters_, true);
        return true;
    }
    take_post(self, detail::sleeper_of(*self.record));
    return false;
}

void condition_variable::wake(bool all) noexcept {
    // The chosen waiters, in the order chosen (through `next`), as a
    // binary tree: the i-th posts the (2i+1)-th and (2i+2)-th (relay).
    // `parent` is the first whose relay has a free place.
    waiter* root = nullptr;
    waiter* last = nullptr;
    waiter* parent = nullptr;
    unsigned place = 0;
    {
        std::lock_guard<mutex> hold(lock_);
        std::uint32_t chosen = 0;  // uncounted at once, still under lock_
        for (waiter* w = head_; w;) {
            waiter* const next = w->next;
            // A leaving entry stays linked until its waiter unlinks it.
            if (!settle(*w, phase::notified)) {
                w = next;
                continue;
            }
            unlink(*w);
            ++chosen;
            // The waiter waits for its post, so its record is there to be
            // referenced; the reference goes with the post.
            detail::retain_record(w->record);
            w->next = nullptr;
            w->relay[0] = w->relay[1] = nullptr;
            if (!root) {
                root = parent = w;
            } else {
                last->next = w;
                parent->relay[place] = w;
                if (++place == 2) {
                    place = 0;
                    parent = parent->next;
                }
            }
            last = w;
            if (!all) break;
            w = next;
        }
        if (chosen == 0) return;
        waiters_.fetch_sub(chosen, std::memory_order_seq_cst);
        platform::seams::condition_waiters_chosen();
    }
    post_to(*root);  // `root` may be gone from here on
}

void condition_variable::retire() noexcept {
    // A waiter still asleep here is an error of the caller; notified, it
    // leaves without touching the object, rather than using freed memory.
    wake(true);
    std::uint32_t seen = waiters_.load(std::memory_order_seq_cst);
    while ((seen & ~retiring) != 0) {
        if (!(seen & retiring)) {
            if (!waiters_.compare_exchange_weak(seen, seen | retiring, std::memory_order_seq_cst)) continue;
            seen |= retiring;
        }
        platform::wait_on_word(&waiters_, seen, platform::infinite);
        seen = waiters_.load(std::memory_order_seq_cst);
    }
}

// The blocking step of every wait: a park on the thread's sleeper, which
// watches the thread's interruption event while interruption is enabled,
// and what ended it decides the wait. true: a notify chose this entry. A
// park that took a set of the event with nothing pending (a stale set)
// parks again to the same limit. A request found as a notify chose the
// entry stays pending, with the event's set given back for the thread's
// next wait.
bool condition_variable::sleep(waiter& self, detail::wait_limit limit) {
    detail::wait_note const note(detail::wait_kind::condition_variable, this, limit);
    detail::thread_data_base& record = *self.record;
    platform::handle const watch = record.interrupt_enabled ? record.interrupt_event : nullptr;
    for (;;) {
        switch (detail::sleeper_of(record).park(limit.kernel(), watch)) {
            case platform::park_end::posted:
                relay(self);
                return true;
            case platform::park_end::limit_passed:
                return !leave(self);
            case platform::park_end::interruption:
                if (!detail::request_pending(record)) {
                    detail::drop_stale_signal(record);
                    break;
                }
                if (leave(self)) detail::deliver_after_wake(record);
                detail::hand_back_set(record);
                return true;
            case platform::park_end::ended:
            case platform::park_end::refused:
                return true;  // only a park that watches a thread ends so
        }
    }
}

}  // namespace tavrin
