// How the library posts and delivers an interruption request (internal).
//
// A thread's requests are its record's interrupt_state word (see
// thread_data_base): bit 0 a consumable request, the bits above the claims
// of its stopped interrupt_on_stop scopes. The word is the truth; the
// interruption event, an auto-reset event that only the owner waits on,
// is the kernel's wake for the owner's waits, and the generation counter
// lets the own thread tell "nothing new since I last looked" without
// reading the word.
//
// The rule, checked by tools/models/stop_state.pml:
//   - any thread adds to the word by one seq_cst read-modify-write, then
//     sets the event, increments the generation and wakes the owner where
//     it sleeps on one word (announce_request), so that what it added is
//     seen by the owner's inline check once the call returns;
//   - the owner alone takes it back to 0 (delivering bit 0, ending its last
//     claim), and then only remembers the generation it read before its
//     change: no reset, no second look. A set left in the event (the
//     request was delivered by a poll, or its set came after the take) is
//     stale: the owner's next wait takes it, finds the word 0 and waits on;
//   - a wait that took the event's set and returns with the word still
//     not 0 (a claim that a delivery leaves, a request it does not deliver)
//     gives the set back (hand_back_set), so that the next wait wakes too:
//     a word that is not 0 always has its set in the event, or in the hands
//     of the owner's wait that took it;
//   - a delivery takes bit 0 only: while a claim is held every delivery
//     leaves the word nonzero and the generation unremembered, so every
//     interruption point and wait that follows delivers again.
// A ThreadSanitizer runtime in the process is told of the ordering: each
// add releases at the word, and a look that finds it nonzero acquires
// there, so what the poster did happens before the delivery.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/core/internal/descriptor_waker.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin::detail {

// The bits of thread_data_base::interrupt_state.
inline constexpr std::uint32_t pending_request = 1;  // a consumable request
inline constexpr std::uint32_t scope_claim = 2;      // one stopped scope

// Tells the owner that its word gained a request: the set, then the increment, which
// is a seq_cst read-modify-write, so an owner whose acquire load sees the
// new count also sees the word's change. Then a poke of the record's
// sleeper: an owner parked there and watching its interruption event (a
// sleep or a condition_variable wait with interruption enabled) ends its
// park and looks, whatever it waits for (see platform/internal/sleeper.hpp);
// an owner waiting on descriptors is poked through its descriptor waker
// (see thread_data_base::descriptor_waiting).
inline void announce_request(thread_data_base& record) noexcept {
    platform::set_event(record.interrupt_event);
    (void)record.interrupt_generation.fetch_add(1, std::memory_order_seq_cst);
    sleeper_of(record).poke();
    if (record.descriptor_waiting.load(std::memory_order_seq_cst) != 0) poke_descriptor_waker(record);
}

// Posts a consumable request to `record`, from any thread. It merges with
// one already pending (requests do not queue).
inline void post_interruption(thread_data_base& record) noexcept {
    platform::sanitizer::release(&record.interrupt_state);
    record.interrupt_state.fetch_or(pending_request, std::memory_order_seq_cst);
    announce_request(record);
}

// A scope's claim: its token has stopped. From any thread (the scope's
// callback runs where the stop is requested).
inline void claim_for_scope(thread_data_base& record) noexcept {
    platform::sanitizer::release(&record.interrupt_state);
    record.interrupt_state.fetch_add(scope_claim, std::memory_order_seq_cst);
    announce_request(record);
}

// The owner took its word to 0 by its own read-modify-write after reading
// `generation`: every change counted in it came before the read, hence
// before the take, so none of them is pending. The event is left as it is:
// a set still in it is stale and costs the next wait one wake.
inline void settle(thread_data_base& own_record, std::uint32_t generation) noexcept {
    own_record.seen_generation = generation;
}

// The owner's wait took the event's set and returns with the word not 0:
// the set goes back, so the owner's next wait ends too.
inline void hand_back_set(thread_data_base& own_record) noexcept {
    platform::set_event(own_record.interrupt_event);
}

// The scope's claim ends, on the owner as its scope ends: nothing of it is
// left. A request posted meanwhile stays.
inline void release_scope_claim(thread_data_base& own_record) noexcept {
    std::uint32_t const generation = own_record.interrupt_generation.load(std::memory_order_acquire);
    if (own_record.interrupt_state.fetch_sub(scope_claim, std::memory_order_seq_cst) == scope_claim)
        settle(own_record, generation);
}

// Takes the calling thread's consumable request, if any: what the word held
// before (0: nothing to deliver; above pending_request: claims, which
// stay). A request that arrives after the take is a new one.
inline std::uint32_t take_request(thread_data_base& own_record) noexcept {
    std::uint32_t const generation = own_record.interrupt_generation.load(std::memory_order_acquire);
    std::uint32_t const was =
        own_record.interrupt_state.fetch_and(~pending_request, std::memory_order_seq_cst);
    if (was == 0) return 0;
    platform::sanitizer::acquire(&own_record.interrupt_state);
    if (was == pending_request) settle(own_record, generation);
    return was;
}

// Consumes the calling thread's pending request, then throws; called once
// a look found one pending (only the owner takes it away, so it still is).
// The take comes first so that the request is gone by the time any handler
// runs. Thrown directly: thread_interrupted is the one exception that does
// not travel through raise_error.
[[noreturn]] inline void deliver_interruption(thread_data_base& own_record) {
    (void)take_request(own_record);
    throw thread_interrupted();
}

// The same from a wait that took the event's set: a claim that stays gets
// the set back first.
[[noreturn]] inline void deliver_after_wake(thread_data_base& own_record) {
    if ((take_request(own_record) & ~pending_request) != 0) hand_back_set(own_record);
    throw thread_interrupted();
}

// The owner's wait took a set of its event and found nothing to deliver (a
// set that came after the owner's last look, or one a poll's delivery left
// behind): the set is gone with the wake, and with the word still 0 the
// generation read before the look is remembered.
inline void drop_stale_signal(thread_data_base& own_record) noexcept {
    std::uint32_t const generation = own_record.interrupt_generation.load(std::memory_order_acquire);
    if (own_record.interrupt_state.load(std::memory_order_seq_cst) == 0) settle(own_record, generation);
}

// Whether an interruption request is pending on `record`, asked from any
// thread: one load of its word.
inline bool request_pending(thread_data_base const& record) noexcept {
    if (record.interrupt_state.load(std::memory_order_seq_cst) == 0) return false;
    platform::sanitizer::acquire(&record.interrupt_state);
    return true;
}

// How a wait of wait_or_request ended.
enum class wait_end { handle, limit, request };

// detail::wait_within (interruptible_wait.hpp) without the delivery: the
// calling thread's pending request, with interruption enabled, ends the
// wait as `request` and stays pending (the interruption event set again).
// Raises thread_resource_error on a failed wait.
wait_end wait_or_request(void* handle, wait_limit limit);

// A join's wait, by the calling thread: true once the thread of
// `thread_handle` has ended, false when `limit` passed first; a pending
// request, with interruption enabled, is delivered (consumed and raised),
// but the thread's end wins over it. A thread with a record parks on its
// sleeper; one without waits on the handle in the kernel. Raises
// thread_resource_error when the handle is no thread's.
bool wait_for_end(void* thread_handle, wait_limit limit);

// The same question asked by the record's own thread is nothing_new, then
// poll_own_request (wait/interruption.hpp). A pending request is not
// consumed, so it is polled again at every look until it is delivered.
// (interruption_requested asks so.)

}  // namespace tavrin::detail
