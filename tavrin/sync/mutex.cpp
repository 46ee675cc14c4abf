// The lock word's slow path: where a thread that must wait for the lock
// sleeps, and how an unlock that found sleepers wakes one.
//
// A thread with a record parks on its own sleeper (never watching its
// interruption event: taking a lock is no interruption point), queued on
// the waiter list of the lock word's bucket. The buckets are one table for
// the process, keyed by the word's address, so an unlocker touches the
// mutex by its exchange alone: a program may destroy the mutex as soon as
// the unlock that let the last waiter in has exchanged. A thread without a
// record, or whose sleeper cannot be made ready (win32: its event refused),
// sleeps on the word itself (platform::wait_on_word), queued all the same.
//
// The handshake. A waiter links its entry and exchanges 2 into the word
// under the bucket's lock; the unlocker exchanges 0 out of the word first
// and only then takes the bucket's lock and looks for the word's first
// entry. So either the unlock's exchange comes before the waiter's (which
// then takes out the 0, and the lock), or the unlocker's look comes after
// the waiter's link and finds it, or an entry before it. The unlocker
// unlinks a sleeper's entry and posts its sleeper (holding a reference to
// its record for the post); an entry of a word sleeper stays linked and the
// unlocker wakes the word, whose sleep compares the word with 2. Entries
// are woken oldest first, so word sleepers are not passed over.
//
// A waiter takes exactly the posts unlocks made for it: one it is still
// owed when it leaves is waited for, and one it took beyond them belongs
// to another wait of the thread and is given back. A timed waiter whose
// limit passed unlinks itself; one that an unlocker had already chosen
// tries the word once more, so the unlock's wake is not lost.
#include "tavrin/sync/mutex.hpp"

#include <cstdint>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/internal/waiter_buckets.hpp"
#include "tavrin/wait/detail/wait_note.hpp"

namespace tavrin::detail {

namespace {

// How often a thread that finds the lock held looks again before it
// sleeps: a holder inside a short critical section often lets go within
// this, and a sleep costs two kernel calls (the sleep and the wake).
constexpr int spin_rounds = 8;

// A waiting thread's entry, on its stack while it waits. All fields but
// `word` and `record` change under the bucket's lock.
struct waiter {
    void const* word;
    thread_data_base* record;  // null: sleeps on the word
    waiter* next;
    bool linked;
};

// A bucket of the mutexes' table of waiter lists.
struct bucket : waiter_bucket<waiter> {
    void unlink(waiter& w) noexcept {
        waiter* prev = nullptr;
        for (waiter* at = head; at; prev = at, at = at->next) {
            if (at != &w) continue;
            unlink_after(prev, w);
            return;
        }
        w.linked = false;
    }
    waiter* first_of(void const* word) const noexcept {
        waiter* at = head;
        while (at && at->word != word)
            at = at->next;
        return at;
    }
};

constinit waiter_table<bucket> table;

bucket& bucket_of(void const* word) noexcept { return table.of(word); }

// The record whose sleeper the calling thread parks on, or null (it sleeps
// on the word).
thread_data_base* parking_record() noexcept {
    thread_data_base* const record = current_thread_record();
    return record && sleeper_of(*record).ready() ? record : nullptr;
}

// One waiting thread's stay in the queue of `word` until it takes the lock
// or `limit` passes (none: until it takes it). A sleeper's posts are
// counted both ways: `owed_` the unlocks that chose this entry (it finds
// itself unlinked), `taken_` the posts its parks took. Leaving, it waits
// for a post still owed (on its way from an unlocker) and gives back every
// post it took beyond them (another wait's), so it takes exactly the posts
// made for it.
class queued_wait {
public:
    queued_wait(std::atomic<std::uint32_t>& word, thread_data_base* record) noexcept
        : word_(word), b_(bucket_of(&word)), self_{&word, record, nullptr, false} {}
    queued_wait(queued_wait const&) = delete;
    queued_wait& operator=(queued_wait const&) = delete;

    // True when the lock was taken, false when the limit passed first.
    bool run(platform::kernel_limit limit) noexcept {
        bool const limited = limit.clock != platform::kernel_limit::clock_kind::none;
        for (;;) {
            if (try_once()) return done(true);
            if (limited && platform::ns_left(limit) <= 0) return done(give_up());
            sleep(limit);
        }
    }

private:
    // Under the bucket's lock: linked (again, after an unlock chose this
    // entry), then the exchange.
    bool try_once() noexcept {
        b_.acquire();
        if (!self_.linked) {
            if (queued_) ++owed_;
            b_.link(self_);
            queued_ = true;
        }
        bool const taken = word_.exchange(2, std::memory_order_acquire) == 0;
        if (taken) b_.unlink(self_);
        b_.release();
        return taken;
    }
    void sleep(platform::kernel_limit limit) noexcept {
        if (self_.record) {
            if (sleeper_of(*self_.record).park(limit, nullptr) == platform::park_end::posted) ++taken_;
        } else if (limit.clock == platform::kernel_limit::clock_kind::none) {
            platform::wait_on_word(&word_, 2, platform::infinite);
        } else {
            platform::wait_on_word_until(&word_, 2, limit);
        }
    }
    // The limit passed: a linked entry leaves; one an unlocker chose
    // tries the word once more, so that unlock's wake is not lost.
    bool give_up() noexcept {
        b_.acquire();
        bool const chosen = !self_.linked;
        if (chosen)
            ++owed_;
        else
            b_.unlink(self_);
        b_.release();
        return chosen && word_.exchange(2, std::memory_order_acquire) == 0;
    }
    bool done(bool taken) noexcept {
        if (!self_.record) return taken;
        platform::sleeper sleeper = sleeper_of(*self_.record);
        for (; taken_ < owed_; ++taken_) {
            while (sleeper.park(wait_limit::none().kernel(), nullptr) != platform::park_end::posted) {
            }
        }
        for (; taken_ > owed_; --taken_)
            sleeper.post();
        return taken;
    }

    std::atomic<std::uint32_t>& word_;
    bucket& b_;
    waiter self_;
    bool queued_ = false;  // linked at least once
    std::uint32_t owed_ = 0;
    std::uint32_t taken_ = 0;
};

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
    queued_wait w(word_, parking_record());
    (void)w.run(wait_limit::none().kernel());
}

// The limit is looked at again, on its own clock, after every sleep; each
// sleep ends at the limit (a UTC one following steps of the wall clock).
// Giving up leaves a 2 behind: the next unlock then looks in vain once.
bool lock_word::try_lock_contended(wait_limit limit) {
    platform::kernel_limit const until = utc_clock_checked(limit).kernel();
    if (word_.exchange(2, std::memory_order_acquire) == 0) return true;
    if (!limit.is_none() && platform::ns_left(until) <= 0) return false;
    wait_note const note(wait_kind::mutex, this, limit);
    queued_wait w(word_, parking_record());
    return w.run(until);
}

// After the exchange that found 2: only the bucket is touched from here on.
void lock_word::wake_one() noexcept {
    bucket& b = bucket_of(&word_);
    b.acquire();
    waiter* const w = b.first_of(&word_);
    thread_data_base* record = nullptr;
    if (w && w->record) {
        record = w->record;
        b.unlink(*w);
        retain_record(record);  // its thread waits for the post, so the record lives
    }
    b.release();
    if (record) {
        sleeper_of(*record).post();
        release_record(record);
    } else {
        platform::wake_word(&word_, true);
    }
}

}  // namespace tavrin::detail
