// Where the semaphores, the latch, the barrier and the futures' states put
// their waiting threads: each waiter parks on its own thread's sleeper
// (platform/internal/sleeper.hpp), with an entry in one waiter list of a
// fixed table of buckets shared by every object of the process, keyed by
// the address of the object's word. A wait is an interruption point with
// every limit form, and a waker never touches the object after its last
// atomic step on the object's word.
//
// The word: the object's value in bits 1 and up, bit 0 "entries of the
// word are linked". Bit 0 is set and cleared only under the bucket's lock,
// so there it says exactly whether entries of the word are linked; every
// change of the word is a read-modify-write (a compare-exchange loop where
// the new value depends on the old), and the fast paths expect bit 0
// clear, so a change that would make a waiter ready while entries are
// linked is made under the lock.
//
//   waiter: tests the word (park_take) and, while it must wait, looks at it
//           for some microseconds (rounds of a yield and a few pauses; no
//           pauses while the look would crowd the processors, the rest of a
//           round's pauses left out once entries are linked). Then, under
//           the lock, one compare-exchange either takes what it waits for
//           (a unit) or sets bit 0, and in the second case it links its
//           entry and parks on its sleeper, watching its interruption event
//           while interruption is enabled. What ended the park is decided
//           afterwards. A post means a waker chose the entry (unlinked it):
//           the waiter posts the two entries below its own in the waker's
//           tree, tests the word again outside the lock and, when a thread
//           that came by took the unit first, goes round again within its
//           limit. Its limit passed or a request came: under the lock it
//           finds itself still linked (it unlinks itself, clears bit 0 when
//           no entry of the word is left, and ends with nothing taken: the
//           limit reported, the request delivered) or chosen meanwhile (it
//           waits for the post on its way, relays, and takes what is there:
//           then it returns as woken, a request pending for the thread's
//           next interruption point).
//   waker:  a fast compare-exchange that finds bit 0 clear is the whole
//           change. One that finds it set calls wake_parked, which under
//           the lock (looking at bit 0 again there) changes the word by one
//           compare-exchange that also decides how many of the word's
//           entries it wakes (park_decide: a release of n wakes up to n,
//           oldest first; a latch at 0, a barrier's next phase, a ready
//           future wake all), leaving bit 0 set only when entries stay
//           linked. That is its last touch of the object: it then unlinks
//           the chosen entries, takes a reference to each one's thread
//           record, lets the lock go and posts the first (each woken waiter
//           posts the next two, a tree, so a wake of many is spread over
//           the woken threads), touching only the bucket, the entries (each
//           on the stack of a thread that cannot leave before its post) and
//           the records.
// A waiter's compare-exchange and a waker's slow one are ordered by the
// lock; a fast change that came before the waiter's is seen by it, and one
// after it finds bit 0 set. No wake-up is lost, and the object may be
// destroyed as soon as a wait it ended has returned.
//
// A semaphore's units stay in the word: a release of n wakes n sleepers
// and counts n units, which a thread that comes by may take first. While
// entries are linked a unit is counted only with a woken thread on its way
// to it (a waiter links only when the count is 0); that thread takes a
// unit, or finds none and parks again, or gives up and still takes one
// that is there: no unit is left counted while sleepers sleep on
// (tools/models/parking_word.pml checks this handshake).
//
// Objects whose words share a bucket share its lock and list, nothing
// else: a waker looks only at its own word's entries. The table has 256
// buckets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "tavrin/platform/export.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/time/special_kind.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"
#include "tavrin/wait/detail/wait_note.hpp"

namespace tavrin::detail {

// What a waiter waits for, as a test of the word's value `seen` (bit 0
// included): false while it must wait; otherwise true, with `next` the
// value the word takes as the wait ends (`seen` less a unit for a
// semaphore, `seen` itself when the wait takes nothing). `arg` is the
// wait's own (a barrier's phase).
using park_take = bool (*)(std::ptrdiff_t seen, std::ptrdiff_t arg, std::ptrdiff_t& next) noexcept;

// A waker's change of a word that has entries: `next` its new value (bit 0
// is the waker's to set), `ready` how many of the word's entries it wakes,
// oldest first (PTRDIFF_MAX: all).
struct parked_change {
    std::ptrdiff_t next;
    std::ptrdiff_t ready;
};
// Decides the change from the word's value `seen` (bit 0 set) and the
// number of its entries; false: the change is refused (out of range), and
// nothing is done.
using park_decide = bool (*)(std::ptrdiff_t seen, std::ptrdiff_t parked, std::ptrdiff_t arg,
                             parked_change& change) noexcept;

// How a waker's slow path ended.
enum class wake_end : std::uint8_t {
    changed,  // the word changed, the chosen entries posted
    again,    // bit 0 was clear under the lock: nothing done, look again
    refused,  // the decision refused the change: nothing done
};

// The waker's side, after its look at the word saw bit 0 (see above).
TAVRIN_API wake_end wake_parked(std::atomic<std::ptrdiff_t>& word, park_decide decide,
                                std::ptrdiff_t arg) noexcept;

// The waiter's side: waits until `take` lets it through (true), `limit`
// passes (false; null: no limit) or an interruption request ends the wait
// (thread_interrupted, with nothing taken). (A pointer, so that the call
// of a wait without a limit, inline in the objects' members, stays short.) `kind` is what a snapshot says
// the thread waits in, on `word`. Gives the calling thread a record if it
// has none; that and the clock's errors pass out before anything is taken.
TAVRIN_API bool park_on(wait_kind kind, std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg,
                        wait_limit const* limit);

// "No limit" for park_until.
struct no_limit_t {};

// park_on with any limit form of the waits: a time point of a foreign clock
// is waited as lengths until that clock has reached it.
template <class Limit>
bool park_until(wait_kind kind, std::atomic<std::ptrdiff_t>& word, park_take take, std::ptrdiff_t arg,
                Limit const& limit) {
    if constexpr (std::is_same_v<Limit, no_limit_t>) {
        return park_on(kind, word, take, arg, nullptr);
    } else {
        return within(limit, [&](wait_limit l) { return park_on(kind, word, take, arg, &l); });
    }
}

}  // namespace tavrin::detail
