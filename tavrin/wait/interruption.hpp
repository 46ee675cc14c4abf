// Interruption control of the calling thread.
//
// Synopsis
//
//   namespace tavrin::this_thread {
//   bool interruption_enabled() noexcept;
//   bool interruption_requested() noexcept;
//   void interruption_point();
//   class disable_interruption;    // disable_interruption() noexcept; ~disable_interruption();
//   class restore_interruption;    // explicit restore_interruption(disable_interruption&) noexcept;
//   }
//
// Another thread asks a thread to stop with thread::interrupt(), which
// posts an interruption request to the target. The target sees the request
// only at an interruption point (interruption_point(), interruptible_wait(),
// join, timed_join, sleep, every condition_variable wait) and only while
// interruption is enabled for it; it then consumes the request and throws
// thread_interrupted. (Inside an interrupt_on_stop scope whose token has
// stopped every interruption point delivers: tavrin/thread/stop_token.hpp.)
// Requests do not queue: several made before one is consumed are delivered
// as one. A request made while interruption is disabled stays pending until
// the first interruption point after it is enabled again.
// What the interrupter did before interrupt() (or before the stop request
// that posted the request) happens before the catch of the
// thread_interrupted it causes, and before an interruption_requested()
// that sees the request; a ThreadSanitizer build is told so too.
//
// Threads the library starts begin with interruption enabled; a thread the
// library did not start has it disabled once it has a record, and a thread
// without a record has neither a pending request nor interruption enabled.
// Nothing here gives a thread a record.
//
// The enabled state is a plain per-thread flag: the scope objects below
// switch it off and back on without a counter. A disable_interruption saves
// the state it found and writes it back when it ends, so only the outermost
// of nested scopes turns interruption on again.
//
// The check for "nothing pending" is inline: it reads the calling thread's
// record through the current word (context/detail/current_record.hpp), then
// the record's two generations and, when they differ, its enabled flag, and
// calls into the library only when both say a request may be delivered
// (interruption_requested asks the generations alone). That data is interface,
// versioned with the soname and DLL version:
//   - current word: null, or the calling thread's record;
//   - interrupt_enabled: a byte the thread alone writes;
//   - interrupt_generation: a 32-bit count that an interrupter increments
//     (seq_cst) after it has posted its request; read with acquire;
//   - seen_generation: the thread's own last count whose requests it knows
//     to be consumed or absent. Equal counts mean nothing is pending.
// The cost for a user's code is that of reading the word
// (platform/detail/current_word.hpp): one load in an executable; in a
// user's shared library one descriptor call with -mtls-dialect=gnu2 (x86;
// aarch64 by default), one __tls_get_addr call with x86's default model.
#pragma once

#include <atomic>

#include "tavrin/context/detail/current_record.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// True when the record's own thread may answer "nothing pending" without
// the kernel: no request counted since its last look that found none.
inline bool nothing_new(thread_data_base const& own_record) noexcept {
    return own_record.interrupt_generation.load(std::memory_order_acquire) == own_record.seen_generation;
}

// When something is new: loads the record's request word and, finding it
// 0, remembers the generation read before the load. True when a request is
// pending (it is not consumed). Called by the record's own thread.
TAVRIN_API bool poll_own_request(thread_data_base& own_record) noexcept;

// The same, delivering a pending request (consumes it and throws
// thread_interrupted). Called by the record's own thread with
// interruption enabled.
TAVRIN_API void poll_and_deliver(thread_data_base& own_record);

}  // namespace tavrin::detail

namespace tavrin::this_thread {

// True when the calling thread has a record with interruption enabled.
TAVRIN_API bool interruption_enabled() noexcept;

// True when an interruption request is pending for the calling thread,
// whether or not interruption is enabled; does not consume it. (Inline;
// the library exports the same function too.)
TAVRIN_INLINE_API inline bool interruption_requested() noexcept {
    detail::thread_data_base* const record = detail::current_record_or_null();
    if (record != nullptr) [[likely]] {
        if (!detail::nothing_new(*record)) [[unlikely]]
            return detail::poll_own_request(*record);
    }
    return false;
}

// Throws thread_interrupted, after consuming the request, when a request is
// pending and interruption is enabled; otherwise returns. No lock, no
// allocation, no kernel call and no call into the library when nothing is
// pending. (Inline; the library exports the same function too.)
TAVRIN_INLINE_API inline void interruption_point() {
    detail::thread_data_base* const record = detail::current_record_or_null();
    // The generations first: on a thread with nothing pending that is the
    // answer, whether interruption is enabled or not.
    if (record != nullptr) [[likely]] {
        if (!detail::nothing_new(*record)) [[unlikely]] {
            if (record->interrupt_enabled.load(std::memory_order_relaxed)) detail::poll_and_deliver(*record);
        }
    }
}

// Switches interruption off for the calling thread for the life of the
// object, and puts back the state it found when it ends. Made and destroyed
// on one thread.
class TAVRIN_API disable_interruption {
public:
    disable_interruption() noexcept;
    ~disable_interruption();

    disable_interruption(disable_interruption const&) = delete;
    disable_interruption& operator=(disable_interruption const&) = delete;

private:
    friend class restore_interruption;
    bool was_enabled_;  // the calling thread's state when the scope began
};

// Inside a disable_interruption scope, switches interruption back on for
// the life of the object if it was on when that scope began, and off again
// when it ends. Make it on the thread that made `scope`, while `scope` lives.
class TAVRIN_API restore_interruption {
public:
    explicit restore_interruption(disable_interruption& scope) noexcept;
    ~restore_interruption();

    restore_interruption(restore_interruption const&) = delete;
    restore_interruption& operator=(restore_interruption const&) = delete;
};

}  // namespace tavrin::this_thread
