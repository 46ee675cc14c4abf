// posix backend, internal: the per-thread block behind tls_get/tls_set and
// the delivery of the thread-detach notification.
#pragma once

#include <cstdint>

namespace tavrin::platform::posix {

inline constexpr std::uint32_t tls_slot_count = 64;

// One per thread, zero at thread start. Read and written by its own thread;
// `values` of a newly handed-out index is also cleared by tls_alloc under
// the registry lock (no thread may use an index before it is handed out).
struct thread_block {
    void* values[tls_slot_count];
    // The thread stored a non-null value: it is in the registry and its
    // thread-detach notification is due when it ends.
    bool registered;
    // The block is on the registry's list (prev/next are valid).
    bool linked;
    // The thread-end key's destructor has run: the thread is in glibc's
    // rounds of key destructors (its thread_local destructors are done).
    bool ending;
    // Rounds of key destructors seen so far. Once the thread is ending the
    // key is armed again in every round, so this counts every later round.
    std::uint8_t detach_rounds;
    thread_block* prev;
    thread_block* next;
};

// Initial-exec model: one read relative to the thread pointer, no call to
// the dynamic TLS resolver, which keeps tls_get as cheap as a load.
extern constinit thread_local thread_block current_block __attribute__((tls_model("initial-exec")));

// Puts the calling thread in the registry and arranges its thread-detach
// notification. False, with nothing changed, when the thread is too late
// in glibc's rounds of key destructors for a notification to be sure to
// follow.
bool register_current_thread() noexcept;

// Clears `index` in every registered thread's block.
void clear_tls_index_everywhere(std::uint32_t index) noexcept;

// Delivers the thread-detach notification on the calling thread now, if it
// is due (a library-started thread does this before its handle is
// signalled).
void deliver_thread_detach() noexcept;

}  // namespace tavrin::platform::posix
