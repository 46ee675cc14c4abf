// The descriptor waker of a record's thread (internal): made by the thread
// at its first wait on descriptors, poked by posts while it waits there,
// closed at its end. See thread_data_base::descriptor_waker.
#pragma once

#include <atomic>

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

// Runs `step` under the record's descriptor_lock.
template <class Step>
void under_waker_lock(thread_data_base& record, Step step) noexcept {
    while (record.descriptor_lock.exchange(1, std::memory_order_acquire) != 0)
        platform::yield_processor();
    step();
    record.descriptor_lock.store(0, std::memory_order_release);
}

// The calling thread's waker, made now if it has none; -1 when the kernel
// refuses one. On the record's own thread.
inline int own_descriptor_waker(thread_data_base& own_record) noexcept {
    int waker = own_record.descriptor_waker.load(std::memory_order_relaxed);
    if (waker >= 0) return waker;
    waker = platform::create_waker();
    if (waker >= 0)
        under_waker_lock(own_record,
                         [&] { own_record.descriptor_waker.store(waker, std::memory_order_relaxed); });
    return waker;
}

// Pokes the waker of `record`'s thread, if it still has one; any thread.
inline void poke_descriptor_waker(thread_data_base& record) noexcept {
    under_waker_lock(record, [&] {
        int const waker = record.descriptor_waker.load(std::memory_order_relaxed);
        if (waker >= 0) platform::poke_waker(waker);
    });
}

// Closes the calling thread's waker at its end: taken out under the
// descriptor_lock, so no post pokes it after (nor a descriptor that reuses its
// number), and closed after.
inline void close_own_descriptor_waker(thread_data_base& own_record) noexcept {
    int waker = -1;
    under_waker_lock(own_record,
                     [&] { waker = own_record.descriptor_waker.exchange(-1, std::memory_order_relaxed); });
    platform::close_waker(waker);
}

}  // namespace tavrin::detail
