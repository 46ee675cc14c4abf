// How the library posts and delivers an interruption request (internal).
//
// A request is the record's interruption event being set; the record's
// generation counter lets its own thread tell "nothing new since I last
// looked" without a kernel call (see thread_data_base for the protocol and
// why the set comes before the increment).
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/core/internal/descriptor_waker.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin::detail {

// Records a request on `record`, from any thread: the set, then the
// increment. The increment is a seq_cst read-modify-write, so an owner whose
// acquire load sees the new count also sees the event set. Both happen
// under the record's post_lock (see withdraw_own_request); the owner's
// poll never takes it. An owner asleep in a condition_variable wait sleeps
// on one word of its own alone, so the post wakes that word too, and an
// owner in a wait on descriptors is poked through its descriptor waker (see
// thread_data_base::wake_on_interrupt). Returns the generation before the
// increment.
inline std::uint32_t post_interruption(thread_data_base& record) noexcept {
    while (record.post_lock.exchange(1, std::memory_order_acquire) != 0)
        platform::yield_processor();
    platform::set_event(record.interrupt_event);
    std::uint32_t const before = record.interrupt_generation.fetch_add(1, std::memory_order_seq_cst);
    record.post_lock.store(0, std::memory_order_release);
    switch (record.wake_on_interrupt.load(std::memory_order_seq_cst)) {
        case 1:
            platform::set_event(record.wake_event);
            break;
        case 2:
            record.wake_word.fetch_add(2, std::memory_order_seq_cst);
            platform::wake_word(&record.wake_word, false);
            break;
        case 3:
            poke_descriptor_waker(record);
            break;
        default:
            break;
    }
    return before;
}

// Withdraws, on the record's own thread, its pending request counted as
// `generation`, which the caller claimed when it was posted (no request
// was pending then, and no other post was counted between): if no post
// has been counted since, the request is consumed as a delivery would
// consume it, but nothing is thrown; otherwise nothing changes (the
// request merged with a real one). Under the post_lock, so no post is
// between its set and its count: the reset wipes only the claimed set.
TAVRIN_TEST_API void withdraw_own_request(thread_data_base& own_record, std::uint32_t generation) noexcept;

// Consumes the calling thread's pending request, then throws. The reset
// comes first so that the request is gone by the time any handler runs; a
// request that arrives between the caller's poll and this reset is consumed
// with it (requests do not queue). The generation is read before the reset:
// every request it counts was set before, so the reset consumed it.
// Thrown directly: thread_interrupted is the one exception that does not
// travel through raise_error.
[[noreturn]] inline void deliver_interruption(thread_data_base& own_record) {
    std::uint32_t const generation = own_record.interrupt_generation.load(std::memory_order_acquire);
    platform::reset_event(own_record.interrupt_event);
    own_record.seen_generation = generation;
    throw thread_interrupted();
}

// Whether an interruption request is pending on `record`, asked from any
// thread: a zero-time poll of its event, a failing poll counting as none.
inline bool request_pending(thread_data_base const& record) noexcept {
    return platform::wait_one(record.interrupt_event, 0) == 0;
}

// The same question asked by the record's own thread is nothing_new, then
// poll_own_request (wait/interruption.hpp). A pending request is not
// consumed, so it is polled again at every look until it is delivered.
// (interruption_requested asks so.)

}  // namespace tavrin::detail
