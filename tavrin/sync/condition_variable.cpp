// The condition variable's queue and its one blocking step.
//
// Design. Every waiting thread sleeps on one word of its own alone: a wait
// without a limit on its record's wake word (platform::wait_on_word), one
// within a limit on its auto-reset wake event (one per thread record, made
// at the thread's first wait) in the platform's wait within the limit. An
// interruption request reaches the sleeper through the same word: a thread
// with interruption enabled flags its record while it sleeps here, and a
// post wakes the flagged word after it counted its request
// (thread_data_base::wake_on_interrupt). On win32 every wait sleeps on
// the wake event and the interruption event together instead, one request
// (platform::sleep_watches_interruption). The object keeps a queue of the
// threads waiting on it, oldest first, under a small internal lock;
// notify_one chooses the oldest entry that is not leaving, notify_all every
// such entry. So a notify wakes exactly the threads it chose, and no
// thread that waits elsewhere is ever touched.
//
// The hand-over rule. Each entry ends either notified or leaving, never
// both, by compare-exchange of its phase (see the header). A notifier
// chooses under lock_: it unlinks and uncounts the entry, so its waiter
// never has to touch the object again, and a program may destroy the
// object as soon as the notify returns. The notifier reads all it needs of
// an entry before its compare-exchange (the entry may be gone right after
// one that took out looking); it releases, outside lock_, only an entry
// that it took out of sleeping, whose waiter then waits for that release
// before it leaves. A waiter whose limit passed or that was interrupted
// first marks itself leaving: no notify will choose it, so a notify_one
// goes on to the next entry; it unlinks itself under lock_ and uncounts
// itself last, and the destructor waits for that. A waiter that finds
// itself notified as it gives up waits for its release and returns as
// notified: the notify counts, and a request that came with it stays
// pending for the thread's next interruption point. Sets of the wake
// event that no release made (a post's that came after the wake, the
// release's own set after an earlier wake) stay in the event; the next
// wait of the thread wakes for them, finds its phase unchanged and sleeps
// again. The wake word needs no such care: its release is a bit that the
// waiter always waits for and clears, and a post only moves the other
// bits, which a sleep compares afresh each time.
#include "tavrin/sync/condition_variable.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/wait/detail/wait_note.hpp"
#include "tavrin/wait/internal/interruption.hpp"
#include "tavrin/wait/interruptible_wait.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin {
namespace {

// The rounds a waiter looks at its phase before it sleeps: the platform's
// wake_spin_rounds when another processor can run the notifier meanwhile,
// none when the process runs on one processor, where looking only holds
// up the partner it waits for. The affinity set is read again once a
// second at most (it is a kernel call); relaxed: a stale answer costs one
// wait a look it did not need, or a kernel wait a look would have saved.
std::uint32_t look_rounds() noexcept {
    if constexpr (platform::wake_spin_rounds == 0) {
        return 0;
    } else {
        static std::atomic<std::uint32_t> rounds{0};
        static std::atomic<std::uint32_t> checked_at{0};  // tick count of the last reading, odd; 0: none
        std::uint32_t const now = platform::tick_count() | 1u;
        std::uint32_t last = checked_at.load(std::memory_order_relaxed);
        if ((last == 0 || now - last > 1000) &&
            checked_at.compare_exchange_strong(last, now, std::memory_order_relaxed))
            rounds.store(platform::usable_processor_count() > 1 ? platform::wake_spin_rounds : 0,
                         std::memory_order_relaxed);
        return rounds.load(std::memory_order_relaxed);
    }
}

// The times a waiter on a process with one processor gives it up before it
// sleeps (win32, where a kernel wait and a set each cost a server round
// trip under wine, against a yield that costs a system call).
constexpr int one_processor_yields = 2;

// Hands a chosen sleeper its part of the notify. One that sleeps on its
// record's wake word gets bit 0 of it, then the wake: it does not return
// before it saw the bit, so the record is there for the fetch_or, and the
// wake names the word's address only. Otherwise released, then its event
// set: the entry may be gone once its phase says released (its waiter may
// have woken for another reason and found it), so the event is read first.
template <class Waiter>
void release(Waiter& w, std::uint32_t released) noexcept {
    if (std::atomic<std::uint32_t>* const word = w.word) {
        word->fetch_or(1, std::memory_order_release);
        platform::wake_word(word, false);
        return;
    }
    void* const event = w.wake_event;
    w.phase.store(released, std::memory_order_release);
    platform::set_event(event);
}

// A released sleeper's duty: the sleepers below it in the notify's tree.
// Both places are read before the first release, since the entry may be
// gone once its relay ends.
template <class Waiter>
void relay(Waiter& self, std::uint32_t released) noexcept {
    Waiter* const first = self.relay[0];
    Waiter* const second = self.relay[1];
    if (first) release(*first, released);
    if (second) release(*second, released);
}

// A notified sleeper's wait for its release, then its relay. The acquire
// load that sees the release also sees the relay places, written before
// the notifier released the root and passed down the tree by each release
// (release/acquire, from parent to child).
template <class Waiter>
void await_release(Waiter& self, std::uint32_t released) noexcept {
    if (std::atomic<std::uint32_t>* const word = self.word) {
        for (std::uint32_t seen; ((seen = word->load(std::memory_order_acquire)) & 1u) == 0;)
            platform::wait_on_word(word, seen, platform::infinite);
        word->fetch_and(~1u, std::memory_order_relaxed);  // the next wait starts clear
    } else {
        while (self.phase.load(std::memory_order_acquire) != released)
            platform::wait_one(self.wake_event, platform::infinite);
    }
    relay(self, released);
}

// After a wake of the event: true when this entry was released (it has
// relayed then) or notified (it waited for its release and relayed); false
// while it still sleeps, when the set was a post's or one left over from
// an earlier wait of the thread.
template <class Waiter>
bool took_release(Waiter& self, std::uint32_t notified, std::uint32_t released) noexcept {
    std::uint32_t const seen = self.phase.load(std::memory_order_acquire);
    if (seen == released) {
        relay(self, released);
        return true;
    }
    if (seen != notified) return false;
    await_release(self, released);  // the set was an earlier one; this entry's is on its way
    return true;
}

// The own thread's side of a sleep on one word with interruption enabled
// (see thread_data_base::wake_on_interrupt): it says so to the posts
// before it looks for a request, so a post that its look misses wakes the
// word it sleeps on (`how`: 1 the wake event, 2 the wake word). Nothing
// for a thread without a record or with interruption disabled.
class request_watch {
public:
    explicit request_watch(std::uint32_t how) noexcept {
        detail::thread_data_base* const record = detail::current_thread_record();
        if (!record || !record->interrupt_enabled.load(std::memory_order_relaxed)) return;
        record_ = record;
        record->wake_on_interrupt.store(how, std::memory_order_seq_cst);
        (void)record->interrupt_generation.load(std::memory_order_seq_cst);
    }
    ~request_watch() {
        if (record_) record_->wake_on_interrupt.store(0, std::memory_order_release);
    }
    request_watch(request_watch const&) = delete;
    request_watch& operator=(request_watch const&) = delete;

    // The own thread's poll: the generations, and the event only when they
    // moved (no kernel call otherwise).
    bool pending() const noexcept {
        return record_ && !detail::nothing_new(*record_) && detail::poll_own_request(*record_);
    }
    [[noreturn]] void deliver() const { detail::deliver_interruption(*record_); }

private:
    detail::thread_data_base* record_ = nullptr;
};

// A pending request ends the wait: raised when this waiter left the queue
// itself; when a notify chose it first, the notify counts and the request
// stays pending for the thread's next interruption point.
template <class Leave>
bool end_for_request(request_watch const& watch, Leave leave) {
    if (leave()) watch.deliver();
    return true;
}

// The sleep on the record's wake word (a wait without a limit). The word
// is read before each look, so a release or a post after it changes the
// word and ends (or forbids) the sleep on it.
template <class Waiter, class Leave>
bool sleep_on_word(Waiter& self, request_watch const& watch, Leave leave, std::uint32_t released) {
    std::atomic<std::uint32_t>* const word = self.word;
    for (;;) {
        std::uint32_t const seen = word->load(std::memory_order_acquire);
        if (seen & 1u) {
            await_release(self, released);
            return true;
        }
        if (watch.pending()) return end_for_request(watch, leave);
        platform::wait_on_word(word, seen, platform::infinite);
    }
}

// The sleep on the wake event alone, within the limit.
template <class Waiter, class Leave>
bool sleep_on_event(Waiter& self, detail::wait_limit limit, request_watch const& watch, Leave leave,
                    std::uint32_t notified, std::uint32_t released) {
    for (;;) {
        if (watch.pending()) return end_for_request(watch, leave);
        std::uint32_t const r = platform::wait_until(1, &self.wake_event, limit.kernel());
        if (r == platform::wait_failed) {
            if (leave()) raise_error(thread_resource_error());
            return true;
        }
        if (r != 0) return !leave();  // the limit passed
        if (took_release(self, notified, released)) return true;
    }
}

// The sleep where the kernel wait watches the interruption event too
// (platform::sleep_watches_interruption): the wake event and that event,
// within the limit, in detail::wait_within, whose delivery of a request
// comes out here as thread_interrupted.
template <class Waiter, class Leave>
bool sleep_watching_requests(Waiter& self, detail::wait_limit limit, Leave leave, std::uint32_t notified,
                             std::uint32_t released) {
    for (;;) {
        bool woken;
        try {
            woken = detail::wait_within(self.wake_event, limit);
        } catch (thread_interrupted const&) {
            if (leave()) throw;
            // A notify chose this waiter before the request was taken: the
            // notify counts, and the request waits for the next
            // interruption point.
            if (detail::thread_data_base* record = detail::current_thread_record())
                detail::post_interruption(*record);
            return true;
        } catch (...) {
            if (leave()) throw;
            return true;
        }
        if (!woken) return !leave();
        if (took_release(self, notified, released)) return true;
    }
}

}  // namespace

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
    self.linked = true;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
}

void condition_variable::withdraw(waiter& self) noexcept {
    // A notifier that takes the entry out of looking has unlinked and
    // uncounted it, and touches it no more; the object is then not this
    // waiter's to touch either.
    std::uint32_t expected = looking;
    if (!self.phase.compare_exchange_strong(expected, leaving, std::memory_order_acq_rel)) return;
    {
        std::lock_guard<mutex> hold(lock_);
        if (self.linked) unlink(self);
    }
    if (waiters_.fetch_sub(1, std::memory_order_seq_cst) == (retiring | 1u))
        platform::wake_word(&waiters_, true);
}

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
    std::uint32_t expected = sleeping;
    if (self.phase.compare_exchange_strong(expected, leaving, std::memory_order_acq_rel)) {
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
    // Notified: the notifier took out sleeping, so the entry is released
    // soon, and with it comes this waiter's part of the notify's tree.
    await_release(self, released);
    return false;
}

void condition_variable::wake(bool all) noexcept {
    // The chosen sleepers, in the order chosen (through `next`), as a
    // binary tree: the i-th wakes the (2i+1)-th and (2i+2)-th (relay).
    // `parent` is the first whose relay has a free place.
    waiter* root = nullptr;
    waiter* last = nullptr;
    waiter* parent = nullptr;
    unsigned place = 0;
    {
        std::lock_guard<mutex> hold(lock_);
        std::uint32_t chosen = 0;  // uncounted at once, still under lock_
        for (waiter* w = head_; w;) {
            std::uint32_t seen = w->phase.load(std::memory_order_acquire);
            waiter* const next = w->next;
            if (seen == leaving) {  // its waiter unlinks it
                w = next;
                continue;
            }
            unlink(*w);
            while (seen != leaving &&
                   !w->phase.compare_exchange_weak(seen, notified, std::memory_order_acq_rel)) {
            }
            if (seen == leaving) {
                // Its waiter gave up meanwhile and waits for lock_ to find
                // the entry unlinked; it is still counted, by itself.
                w = next;
                continue;
            }
            // From here `w` may be gone unless its waiter sleeps.
            ++chosen;
            if (seen == sleeping) {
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
            }
            if (!all) break;
            w = next;
        }
        if (chosen == 0) return;
        waiters_.fetch_sub(chosen, std::memory_order_seq_cst);
        platform::seams::condition_waiters_chosen();
    }
    if (root) release(*root, released);  // `root` may be gone from here on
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

// The blocking step of every wait: the thread's wake word (no limit) or
// its wake event (within the limit), or where the kernel wait watches the
// interruption event too (platform::sleep_watches_interruption), the wake
// event and that event. true: a notify chose this entry.
bool condition_variable::sleep(waiter& self, detail::wait_limit limit) {
    // Look at the phase for a while first: a notify that lands meanwhile
    // needs no kernel call on either side. With another processor free the
    // look spins; on one processor it gives the processor up twice
    // instead, so that a partner made ready by this thread's last notify
    // runs now and may notify back before this thread commits.
    std::uint32_t const rounds = look_rounds();
    for (std::uint32_t i = 0; i < rounds; ++i) {
        if (self.phase.load(std::memory_order_acquire) == notified) return true;
        platform::spin_pause();
    }
    if (platform::wake_spin_rounds != 0 && rounds == 0) {
        for (int i = 0; i < one_processor_yields; ++i) {
            if (self.phase.load(std::memory_order_acquire) == notified) return true;
            platform::yield_processor();
        }
    }
    detail::wait_note const note(detail::wait_kind::condition_variable, this, limit);
    auto const leave_queue = [this, &self] { return leave(self); };
    if constexpr (platform::sleep_watches_interruption) {
        std::uint32_t expected = looking;
        if (!self.phase.compare_exchange_strong(expected, sleeping, std::memory_order_acq_rel)) return true;
        return sleep_watching_requests(self, limit, leave_queue, notified, released);
    }
    // Before the entry can be taken out of sleeping: the notifier's
    // compare-exchange that does so reads it after this one's.
    if (limit.is_none()) self.word = &detail::current_or_adopted_record()->wake_word;
    std::uint32_t expected = looking;
    if (!self.phase.compare_exchange_strong(expected, sleeping, std::memory_order_acq_rel)) return true;
    request_watch const watch(self.word ? 2 : 1);
    if (self.word) return sleep_on_word(self, watch, leave_queue, released);
    return sleep_on_event(self, limit, watch, leave_queue, notified, released);
}

}  // namespace tavrin
