// The tables of waiter lists that the mutex's slow path and the parking
// of the semaphores, the latch, the barrier and the futures keep: each
// entry a waiting thread's, on its stack, keyed by the address of the word
// it waits on; the table a fixed array of buckets, each a lock and a list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

// One bucket: its lock (0 free, 1 held, 2 held and a thread may sleep on
// it; held for a few instructions at a time) and its entries, oldest
// first. `Waiter` has `next` and `linked`, both changed under the lock.
template <class Waiter>
struct alignas(64) waiter_bucket {
    std::atomic<std::uint32_t> lock{0};
    Waiter* head = nullptr;
    Waiter* tail = nullptr;

    void acquire() noexcept {
        std::uint32_t free = 0;
        if (lock.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        while (lock.exchange(2, std::memory_order_acquire) != 0)
            platform::wait_on_word(&lock, 2, platform::infinite);
    }
    void release() noexcept {
        if (lock.exchange(0, std::memory_order_release) == 2) platform::wake_word(&lock, false);
    }
    void link(Waiter& w) noexcept {
        w.next = nullptr;
        if (tail)
            tail->next = &w;
        else
            head = &w;
        tail = &w;
        w.linked = true;
    }
    // Unlinks `w`, whose predecessor is `prev` (null: the head).
    void unlink_after(Waiter* prev, Waiter& w) noexcept {
        if (prev)
            prev->next = w.next;
        else
            head = w.next;
        if (tail == &w) tail = prev;
        w.linked = false;
    }
};

inline constexpr std::size_t waiter_bucket_count = 256;  // a power of two

// Made at compile time and never destroyed: a thread may still wait in one
// while the process exits (a detached thread blocked for good).
template <class Bucket>
union waiter_table {
    Bucket buckets[waiter_bucket_count];
    constexpr waiter_table() : buckets() {}
    ~waiter_table() {}

    Bucket& of(void const* word) noexcept {
        // Words of distinct objects lie at least a word apart; the
        // multiplier spreads neighbouring objects over the table.
        std::uintptr_t const a = reinterpret_cast<std::uintptr_t>(word) >> 2;
        std::uint64_t const h = std::uint64_t(a) * 0x9E3779B97F4A7C15ull;
        return buckets[(h >> 56) & (waiter_bucket_count - 1)];
    }
};

}  // namespace tavrin::detail
