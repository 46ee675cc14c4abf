// The small lock inside every `thread` object that keeps its record
// pointer consistent while one thread copies it and another detaches or
// joins.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// state: bit 31 (locked_bit) the lock is held; bit 30 (wake_pending_bit) an
// unlock has woken a waiter that has not yet looked at the word again; bits
// 0..29 the number of threads waiting for the lock. Zero in a new object.
//
// wake_event: an auto-reset event, not signalled when made; null until a
// thread first has to wait, then installed by compare-exchange from null
// (a thread that loses the race closes its own and uses the winner's).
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

    // Both raise thread_resource_error when the wake event is needed and
    // cannot be made.
    void lock();
    void unlock();

private:
    void* get_wake_event();
};

// Holds a record_lock for a scope. Locking it again while it holds the lock
// raises lock_error.
class TAVRIN_API record_lock_holder {
public:
    explicit record_lock_holder(record_lock& l) noexcept : lock_(&l) {}
    record_lock_holder(record_lock_holder const&) = delete;
    record_lock_holder& operator=(record_lock_holder const&) = delete;
    ~record_lock_holder() {
        if (owns) lock_->unlock();
    }

    void lock();

    record_lock* lock_;
    bool owns = false;
};

}  // namespace tavrin::detail
