// Where the semaphores, the latch and the barrier put their waiting
// threads: a fixed table of buckets shared by every object of the process,
// each a mutex and a condition variable, so that a wait on any of them is
// a condition-variable wait (an interruption point, with every limit form)
// and a waker never touches the object it woke after its own last atomic
// step on the object's word.
//
// The protocol between a waiter and a waker, on one atomic word of the
// object (its value in bits 1 and up, bit 0 "threads may be parked"):
//   waiter: under its bucket's lock, links an entry for the word and sets
//           bit 0 by a read-modify-write, then tests its condition on the
//           word and sleeps on the bucket's condition variable until the
//           condition holds (each wake-up tests it again under the lock).
//           Leaving, still under the lock, it unlinks its entry and, when
//           no other entry for the word is left, clears bit 0.
//   waker:  changes the word by one read-modify-write; only when that saw
//           bit 0 does it take and drop the bucket's lock and notify_all
//           the bucket's condition variable.
// Both sides' read-modify-writes on the word are ordered in its
// modification order: a waker that came first is seen by the waiter's test;
// one that came later sees bit 0 and, by taking the bucket's lock, waits
// until the waiter sleeps on the condition variable, where the notify finds
// it. No wake-up is lost. The waker's last touch of the object is its
// read-modify-write: once a waiter can see the change, the waker only
// touches the bucket, which lives as long as the process, so the object
// may be destroyed as soon as a wait on it has returned.
//
// Objects whose words share a bucket wake each other's waiters; each looks
// at its own word again and sleeps on. The table has 256 buckets.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <type_traits>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/time/special_kind.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"
#include "tavrin/wait/detail/wait_note.hpp"

namespace tavrin::detail {

// A parked waiter's entry, on its stack for the length of its wait.
struct parked_entry {
    void const* word;
    parked_entry* next;
};

struct alignas(64) parking_bucket {
    mutex lock;
    condition_variable woken;
    parked_entry* parked = nullptr;  // under lock: the waiters of every word here
};

// The bucket of `word`.
TAVRIN_API parking_bucket& parking_bucket_of(void const* word) noexcept;
// Under the bucket's lock: links `self`; unlinks it, true when no other
// entry for the same word is left.
TAVRIN_API void link_parked(parking_bucket& b, parked_entry& self) noexcept;
TAVRIN_API bool unlink_parked(parking_bucket& b, parked_entry& self) noexcept;
// The waker's side, after its read-modify-write saw bit 0: wakes every
// waiter parked in `word`'s bucket. Touches only the bucket.
TAVRIN_API void unpark_all(void const* word) noexcept;

// Before a waiter parks: looks at `word` while it still holds `seen`, for
// a few microseconds at most (a bounded spin with the processor's pause,
// when the process has another processor that can change the word, then a
// few yields), so that a partner that answers at once is met without a
// kernel wait on either side. Returns as soon as the word changed, or when
// the look is over; the caller tests its condition again either way.
TAVRIN_API void look_while_unchanged(std::atomic<std::ptrdiff_t> const& word, std::ptrdiff_t seen) noexcept;

// "No limit" for park_until.
struct no_limit_t {};

// Parks the calling thread on `word` until `ready()` (tested under the
// bucket's lock) is true, or `limit` passes, or an interruption request
// reaches it (thread_interrupted, from the condition variable's wait).
// True when ready() held; false when the limit passed first. `limit` is
// no_limit_t or any limit form of the waits; `kind` is what a snapshot
// says the thread waits in, on `word`.
template <class Word, class Ready, class Limit>
bool park_until(wait_kind kind, std::atomic<Word>& word, Ready ready, Limit const& limit) {
    // The condition-variable wait inside gives the limit, in its terms.
    wait_note const note(kind, &word, limit_inside_t{});
    parking_bucket& b = parking_bucket_of(&word);
    std::unique_lock<mutex> held(b.lock);
    parked_entry self{&word, nullptr};
    link_parked(b, self);
    struct leave {
        parking_bucket& b;
        parked_entry& self;
        std::atomic<Word>& word;
        ~leave() {
            if (unlink_parked(b, self)) word.fetch_and(~Word(1), std::memory_order_relaxed);
        }
    } const on_exit{b, self, word};
    // Relaxed: the word's modification order alone orders this against a
    // waker's read-modify-write (see above); ready() does its own acquire.
    word.fetch_or(Word(1), std::memory_order_relaxed);
    if constexpr (std::is_same_v<Limit, no_limit_t>) {
        b.woken.wait(held, ready);
        return true;
    } else if constexpr (std::is_same_v<Limit, posix_time::special_kind>) {
        return b.woken.wait_until(held, posix_time::ptime(limit), ready);
    } else if constexpr (std::is_same_v<Limit, posix_time::time_span> || is_duration<Limit>::value) {
        return b.woken.wait_for(held, limit, ready);
    } else {
        return b.woken.wait_until(held, limit, ready);
    }
}

}  // namespace tavrin::detail
