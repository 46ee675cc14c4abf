// The current-thread slot: how a thread finds its own record, how a thread
// the library did not start gets one, and the end-of-thread cleanup.
//
// Internal to the library. Every thread's slot value is null or its record;
// a non-null value stands for one reference to the record, given up by
// thread_end_cleanup.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/context/detail/current_record.hpp"
#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

// The thread-local-storage index of the slot; 0 while no slot exists
// (before the first thread needs one, and again after process detach).
// Written under slot_once before its phase becomes done, so a thread that
// returned from run_once(slot_once, ...) sees the index.
extern std::atomic<std::uint32_t> current_thread_slot;
extern once_state slot_once;

// Allocates the slot's index. Never stores 0 (the kernel may hand out index
// 0, which means "no slot" here: it is exchanged for another and freed) nor
// the out-of-indexes value (raises thread_resource_error instead, leaving
// slot_once ready for a retry).
void create_current_thread_slot();

// Makes sure the slot exists; raises what create_current_thread_slot raises.
inline void ensure_current_thread_slot() { run_once(slot_once, create_current_thread_slot); }

// The calling thread's record, or null. Never creates the slot or a record
// and takes no reference: one read of the index, one read of the current
// word. Null once process detach has withdrawn the slot (win32). Inline
// code of the installed headers (current_record_or_null) reads the word
// alone, which names a live record or nothing: nothing gives up a slot's
// reference without clearing the word.
inline thread_data_base* current_thread_record() noexcept {
    std::uint32_t slot = current_thread_slot.load(std::memory_order_acquire);
    return slot == 0 ? nullptr : current_record_or_null();
}

// The calling thread's record, adopting the thread (a record with
// interruption disabled, owned by its slot) if it has none. Takes no
// reference of its own. Raises std::bad_alloc or thread_resource_error
// (also when the module has already been detached from the process); it
// returns a record whenever it returns.
thread_data_base* current_or_adopted_record();

// The end of a thread: runs its exit functions and storage cleanups until
// both lists are empty, clears the slot and gives up the slot's reference.
// Does nothing on a thread without a record. If entries raise, all the
// others still run and everything is freed; the first error is raised
// afterwards.
void thread_end_cleanup();

// Process detach. Where other threads may still run library code after it
// (posix: exit() delivers it while they run on), the slot and every
// record stay: each thread's storage, exit functions and adoption keep
// working until the process is gone. Otherwise the slot's index is
// withdrawn, then freed, so no thread can read a reused index. Either way
// no thread is started afterwards (process_detached).
void free_current_thread_slot() noexcept;

// Set by process detach, for good.
extern std::atomic<bool> process_detached;

// The routine every library-started thread runs (argument: its record,
// whose reference for the thread start_thread has already taken).
unsigned TAVRIN_THREAD_CALL thread_entry(void* record);

}  // namespace tavrin::detail
