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
// Another thread asks a thread to stop with thread::interrupt(), which sets
// the target's interruption event. The target sees the request only at an
// interruption point (interruption_point(), interruptible_wait(), join,
// timed_join, sleep, every condition_variable wait) and only while interruption is enabled for it; it then
// consumes the request (the event is reset) and throws thread_interrupted.
// Requests do not queue: several made before one is consumed are delivered
// as one. A request made while interruption is disabled stays pending until
// the first interruption point after it is enabled again.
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
#pragma once

#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin::this_thread {

// True when the calling thread has a record with interruption enabled.
TAVRIN_API bool interruption_enabled() noexcept;

// True when an interruption request is pending for the calling thread,
// whether or not interruption is enabled; does not consume it.
TAVRIN_API bool interruption_requested() noexcept;

// Throws thread_interrupted, after consuming the request, when a request is
// pending and interruption is enabled; otherwise returns. No lock, no
// allocation and no kernel call when nothing is pending.
TAVRIN_API void interruption_point();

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
