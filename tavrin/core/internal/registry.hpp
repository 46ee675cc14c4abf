// The registry of live records: every record whose thread runs, started by
// the library or adopted, on one list, so that a reader on any thread can
// say what each thread is doing (tavrin::debug::snapshot).
//
// A thread enters the registry itself, as its record is put in its slot
// (started: first thing in thread_entry; adopted: once the slot holds the
// new record), and leaves it as the last step of its end-of-thread cleanup,
// just before it gives up its reference; the record's destructor leaves it
// too, for a record whose thread never ran that cleanup. While a record
// is linked its thread holds a reference, so the count is above 0.
//
// One lock, a word taken by exchange, guards the list and the registry_*
// fields of every record. It is held for a few instructions by a thread
// entering or leaving, and by a reader for one walk of the list (a
// reference and a copy of the name per record); never across user code,
// an allocation or a wait. A reader takes a reference only while the count
// is not 0 (compare-exchange), so it never revives a record being
// destroyed; it reads what the record's thread is waiting on after the
// lock is let go, holding its reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavrin/core/detail/thread_data.hpp"

namespace tavrin::detail {

// registry_state: bit 0 linked, bit 1 adopted (not started by the library).
inline constexpr std::uint32_t registry_linked = 1u;
inline constexpr std::uint32_t registry_adopted = 2u;

// The longest name a record keeps, in bytes (UTF-8; a longer one is cut
// before the sequence that would not fit whole).
inline constexpr std::size_t registry_name_limit = 63;

// On the record's own thread: links it, with the thread's system id.
void enter_registry(thread_data_base& own, bool adopted) noexcept;
// Unlinks the record if it is linked; any thread.
void leave_registry(thread_data_base& record) noexcept;
// Gives the record `name` (empty: no name), replacing the one it had.
// Raises std::bad_alloc when the copy cannot be made; the record keeps
// its old name then.
void name_record(thread_data_base& record, std::string_view name);

// One linked record as a walk found it: a reference taken, what the
// registry keeps of it copied.
struct registry_entry {
    thread_data_base* record;
    std::uint64_t os_thread_id;
    bool adopted;
    char name[registry_name_limit + 1];
};

inline constexpr std::size_t registry_busy = ~std::size_t{0};

// Copies again, under the registry's lock, the name of each of the `n`
// entries' records (each referenced by its entry): a reader that looked at
// a record's wait after the walk pairs it with a name no older than the
// wait. false, with the names as they were, when the registry stayed
// locked (as collect_registry gives up then).
bool copy_names(registry_entry* entries, std::size_t n) noexcept;

// The number of linked records now; registry_busy as collect_registry.
std::size_t registry_size() noexcept;

// Walks the list once, under the lock: when the linked records fit in
// `capacity`, fills `out` with them, oldest first, each with one reference
// taken (the caller drops it with release_record), and returns their
// number; otherwise takes nothing and returns the number linked, for a
// retry with more room. registry_busy when the lock stays held for some
// hundred thousand yields (a holder stopped by a debugger).
std::size_t collect_registry(registry_entry* out, std::size_t capacity) noexcept;

}  // namespace tavrin::detail
