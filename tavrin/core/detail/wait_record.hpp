// What a thread is blocked on, as its record keeps it for a reader on
// another thread (tavrin::debug::snapshot, tavrin/thread/debug.hpp).
//
// The record's own thread writes the fields when a blocking wait of the
// library begins and ends (detail::wait_note, tavrin/wait/detail/
// wait_note.hpp); any thread may read them. Every field is an atomic,
// framed by `sequence`, so a reader never races the writer and can tell a
// whole picture from a torn one:
//   writer: sequence odd (relaxed), each field (release), sequence even
//           again (release).
//   reader: sequence (acquire), each field (acquire), sequence again
//           (relaxed); the picture is whole when both readings are the
//           same even number.
// A reader that loads any field of a later change synchronises with that
// field's release store, which comes after the odd count: its second
// reading, after that load, sees the odd count or a later one and tells
// the picture torn. Its first reading, by acquire, sees every field of the
// change whose even count it read. (Stores with release rather than a
// fence pair: ThreadSanitizer sees them; on x86 both are plain moves.)
// The writer is one thread, so nothing else orders.
//
// Cost: a wait that blocks stores seven words and reads the coarse
// monotonic clock once (no kernel call) as it begins, and stores four
// words as it ends.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::detail {

// The operation a thread is blocked in. Kept in the record as a number:
// values are never reused for another meaning.
enum class wait_kind : std::uint32_t {
    running = 0,             // not blocked in any wait of the library
    sleep = 1,               // this_thread::sleep and its std names
    join = 2,                // join or timed_join; object: the joined thread's record
    condition_variable = 3,  // a wait of condition_variable; object: the variable
    mutex = 4,               // a mutex's slow path (lock or timed try); object: the mutex
    semaphore = 5,           // acquire of a counting or binary semaphore; object: its count
    latch = 6,               // latch::wait and arrive_and_wait; object: its count
    barrier = 7,             // a barrier's wait; object: its phase word
    future = 8,              // a wait for a future's value; object: its shared state
    descriptor = 9,          // a wait on a file descriptor or socket; object: its value
    handle = 10,             // interruptible_wait on a kernel handle; object: the handle
};

// The picture. Zero (running, nothing) in a new record.
struct wait_record {
    std::atomic<std::uint32_t> sequence{0};  // odd while the owner writes
    std::atomic<std::uint32_t> kind{0};      // a wait_kind
    // wait_flag_limit_inside: the wait inside this one fills in the limit.
    std::atomic<std::uint32_t> flags{0};
    std::atomic<std::uint32_t> limit_clock{0};  // a platform::kernel_limit::clock_kind
    std::atomic<void const*> object{nullptr};   // what the kind says; never dereferenced by a reader
    std::atomic<std::int64_t> since{0};         // platform::coarse_monotonic_ns() as the wait began
    std::atomic<std::int64_t> limit_at{0};      // the limit on limit_clock's clock
};

inline constexpr std::uint32_t wait_flag_limit_inside = 1u;

}  // namespace tavrin::detail
