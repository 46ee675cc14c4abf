// posix backend, internal: the per-thread block behind tls_get/tls_set and
// the delivery of the thread-detach notification.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavrin::platform::posix {

inline constexpr std::uint32_t tls_slot_count = 64;

// One per thread, zero at thread start, read and written by its own thread
// alone: no other thread ever touches a thread's block, so a block whose
// thread ended without a word (in the last of glibc's rounds of key
// destructors, say) is simply gone with its thread, and the memory that the
// next thread gets in its place starts from zero.
//
// A value counts only under the generation of its index that it was stored
// under: tls_alloc starts a new generation of the index it hands out, so
// what any thread stored under an earlier hand-out of the index reads as
// null, as a new index must read on every thread, without clearing other
// threads' blocks.
struct thread_block {
    void* values[tls_slot_count];
    std::uint32_t generations[tls_slot_count];  // of values[i], see index_generations
    // The thread stored a non-null value: its thread-detach notification is
    // due when it ends.
    bool registered;
    // The thread-end key's destructor has run: the thread is in glibc's
    // rounds of key destructors (its thread_local destructors are done).
    bool ending;
    // Rounds of key destructors seen so far. Once the thread is ending the
    // key is armed again in every round, so this counts every later round.
    std::uint8_t detach_rounds;
};

// The current generation of each index: incremented each time tls_alloc
// hands the index out (a count that wraps after 2^32 hand-outs of one
// index; only a value left from exactly that many hand-outs ago could then
// read as current). A thread uses an index only after learning of it from
// the thread that allocated it, which orders the increment before any
// use: relaxed loads see it.
extern std::atomic<std::uint32_t> index_generations[tls_slot_count];

// Reached through a TLS descriptor, as all of the library's thread-local
// data (platform/detail/current_word.hpp): the library takes no static TLS
// of its own, so it loads by dlopen beside other libraries. The hot
// lookups read the current word, not this block.
extern constinit thread_local thread_block current_block;

// Arranges the calling thread's thread-detach notification. False, with nothing changed, when the thread is
// too late in glibc's rounds of key destructors for a notification to be sure to follow.
bool register_current_thread() noexcept;

// Delivers the thread-detach notification on the calling thread now, if it
// is due (a library-started thread does this before its handle is
// signalled).
void deliver_thread_detach() noexcept;

}  // namespace tavrin::platform::posix
