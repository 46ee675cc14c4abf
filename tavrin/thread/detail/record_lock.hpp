// The small lock inside every `thread` object that keeps its record
// pointer consistent while one thread copies it and another detaches or
// joins.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/export.hpp"

namespace tavrin {
class thread;
}  // namespace tavrin

namespace tavrin::detail {

// state: bit 31 (locked_bit) the lock is held; bit 30 (wake_pending_bit) an
// unlock has woken a waiter that has not yet looked at the word again; bits
// 0..29 the number of threads waiting for the lock. Zero in a new object.
//
// wake_event: an auto-reset event, not signalled when made; null until a
// thread first has to wait, then installed by compare-exchange from null
// (a thread that loses the race closes its own and uses the winner's).
// A thread makes sure of the event before it counts itself as a waiter, so
// while any waiter is counted the event exists: unlock never has to make
// one and cannot fail, and a refused event leaves no trace in `state`.
//
// Every change of `state` is a read-modify-write with full ordering, so a
// thread that takes the lock sees everything the previous holder wrote
// under it. The lock is not fair: an arriving thread may take it ahead of a
// woken waiter, which then waits again. It is never held across a wait.
namespace record_lock_bits {
inline constexpr std::uint32_t locked_bit = 0x80000000u;
inline constexpr std::uint32_t wake_pending_bit = 0x40000000u;
inline constexpr std::uint32_t waiter_mask = 0x3FFFFFFFu;
}  // namespace record_lock_bits

class TAVRIN_API record_lock {
public:
    std::atomic<std::uint32_t> state{0};
    std::atomic<void*> wake_event{nullptr};

    record_lock() noexcept = default;
    record_lock(record_lock const&) = delete;
    record_lock& operator=(record_lock const&) = delete;
    // Takes out wake_event by exchange with null and closes it if made.
    ~record_lock();

    // Takes the lock. Raises thread_resource_error when it has to wait and
    // the wake event cannot be made; the lock is then as if this call had
    // never been made.
    void lock();
    // Takes the lock and never fails: while the wake event cannot be made,
    // it looks at the lock again after short sleeps until it finds it free.
    void lock_without_failing() noexcept;
    // Never fails (see wake_event above).
    void unlock() noexcept;

private:
    // Takes the lock once the fast path found it held; false (nothing
    // taken, nothing counted) when the wake event cannot be made and
    // `may_give_up`.
    bool lock_slow(bool may_give_up) noexcept;
};

// Holds the record_lock of a `thread` object for a scope: its two fields
// are the object whose lock it manages and whether it holds that lock.
// Locking it again while it holds the lock raises lock_error; locking
// raises thread_resource_error as record_lock::lock does. Ending it never
// fails.
class TAVRIN_API record_lock_holder {
public:
    explicit record_lock_holder(thread const& t) noexcept : target(&t) {}
    record_lock_holder(record_lock_holder const&) = delete;
    record_lock_holder& operator=(record_lock_holder const&) = delete;
    // Unlocks when it holds the lock.
    ~record_lock_holder();

    void lock();

    thread const* target;
    bool owns = false;
};

}  // namespace tavrin::detail
