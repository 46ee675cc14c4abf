// tavrin::debug: what every thread of the library is doing, for whoever
// debugs a hang.
//
//   namespace debug {
//   using wait_kind = detail::wait_kind;    // running, sleep, join, condition_variable, mutex,
//                                           // semaphore, latch, barrier, future, descriptor, handle
//   enum class limit_clock { none, monotonic, utc };
//   struct thread_state;                    // one thread: who it is and what it waits on
//   struct thread_snapshot;                 // every thread at one moment
//   thread_snapshot snapshot();
//   void write_snapshot(std::ostream& out); // snapshot(), as text
//   void write_snapshot(std::ostream& out, thread_snapshot const& taken);
//   std::ostream& operator<<(std::ostream&, thread_snapshot const&);
//   char const* wait_kind_name(wait_kind) noexcept;  // "condition_variable::wait", ...
//   }
//
// A snapshot lists every live thread the library knows: each thread it
// started, from the first step of its entry routine to the last step of
// its end (exit functions and storage cleanups included), and each thread
// it adopted (one that asked for its id, named itself, stored
// thread-specific data or waited on a condition variable, say), until its
// end. A thread the library neither started nor adopted is not in it, nor
// are its waits: a wait never makes a record (call this_thread::set_name
// on such a thread to have it shown). For each: its id, the system's
// number for it, the name given by this_thread::set_name or the thread's
// attributes (the record keeps up to 63 bytes, whatever the platform's
// tools keep), whether it was adopted, what it is blocked in (or running),
// on which object, since when and until when, and its interruption flags.
//
// What callers may rely on:
//   - Taking a snapshot never stops, pauses or wakes a thread it
//     describes, and never waits for one that is blocked. A thread that
//     starts or ends meanwhile is in it whole or not at all; every entry's
//     id is a counted reference, valid for as long as the entry lives.
//   - The picture of one thread is whole: kind, object, since and limit
//     come from one wait (see core/detail/wait_record.hpp). Pictures of
//     different threads are taken one after another, not at one instant.
//   - A wait shows once it blocks: the slow path of a mutex, the sleep of
//     a condition variable, a semaphore's, latch's or barrier's park, a
//     join, a sleep, an interruptible_wait. The outermost of them is shown
//     (a join shows as a join, not as the handle wait inside it; a
//     semaphore's, latch's or barrier's limit shows once its
//     condition-variable sleep has begun). A wait
//     whose predicate is tested again after each wake-up restarts its
//     `since` with each sleep.
//   - Callable from any thread, from a watchdog, a test's failure handler,
//     or a debugger (`call tavrin::debug::write_snapshot(std::cerr)`).
//
// Errors: snapshot() and write_snapshot raise std::bad_alloc when the
// copy cannot be made, and nothing else; a snapshot whose registry stayed
// locked by a thread stopped inside it (a debugger's breakpoint) comes back
// empty with `complete` false after some hundred thousand yields.
//
// Cost: the threads pay only what their waits already note (wait_note.hpp)
// and, at start and end, one short hold of the registry's lock. The reader
// holds that lock for one walk of the list (a reference and a name copy per
// thread), then loads each thread's request word once (no kernel call).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "tavrin/core/detail/wait_record.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/thread/thread.hpp"

namespace tavrin::debug {

using wait_kind = detail::wait_kind;

// The clock a wait's limit is on.
enum class limit_clock : std::uint32_t {
    none = 0,       // no limit
    monotonic = 1,  // a length: the limit is a monotonic reading
    utc = 2,        // a UTC deadline: nanoseconds since 1970 on the wall clock
};

struct thread_state {
    thread::id id;                   // as thread::get_id and this_thread::get_id give it
    std::uint64_t os_thread_id = 0;  // the system's number (posix gettid, win32 GetCurrentThreadId)
    std::string name;                // empty when the thread was never named
    bool adopted = false;            // a thread the library did not start
    wait_kind kind = wait_kind::running;
    // What kind waits on: the variable, mutex, semaphore's or latch's
    // count, barrier's phase word, kernel handle, future's state or
    // descriptor; for a join, the joined thread's record (the number its
    // id prints). Null for running and sleep. Only an address.
    void const* object = nullptr;
    thread::id joined;          // a join's thread, when it is in the same snapshot
    std::int64_t since_ns = 0;  // the snapshot's clock (taken_at_ns) as the wait began
    limit_clock limit = limit_clock::none;
    std::int64_t limit_ns = 0;       // the limit on its clock
    std::int64_t limit_left_ns = 0;  // from when the thread was read to the limit; 0 or less: passed
    bool interruption_enabled = false;
    bool interruption_pending = false;  // a request not yet delivered
    bool stop_requested = false;        // the thread's stop was requested (stays once set)
};

struct thread_snapshot {
    // When the last thread was read, in nanoseconds on a monotonic clock as
    // the system's tick sets it (posix CLOCK_MONOTONIC_COARSE, steps of 1 to
    // 4 ms; win32 GetTickCount64, 10 to 16 ms), the clock of since_ns too:
    // taken_at_ns - since_ns is how long a wait has lasted, to a tick.
    std::int64_t taken_at_ns = 0;
    bool complete = true;               // false: the registry could not be read
    std::vector<thread_state> threads;  // oldest first
};

// Every thread the library knows, now.
TAVRIN_API thread_snapshot snapshot();

// The text form: a line of heading, then one block per thread, e.g.
//   worker-3 (tid 4711, id 0x5581c2e0, started by the library)
//     waiting 12.4 s in condition_variable::wait on 0x7ffd2c10, no limit,
//     interruption enabled, nothing pending
TAVRIN_API void write_snapshot(std::ostream& out, thread_snapshot const& taken);
TAVRIN_API void write_snapshot(std::ostream& out);

inline std::ostream& operator<<(std::ostream& out, thread_snapshot const& taken) {
    write_snapshot(out, taken);
    return out;
}

// The operation a kind stands for, as the text form names it.
TAVRIN_API char const* wait_kind_name(wait_kind kind) noexcept;

}  // namespace tavrin::debug
