#include "tavrin/context/notifications.hpp"

#include "tavrin/context/internal/current_thread.hpp"

extern "C" {

void on_process_enter() {}

void on_thread_enter() {}

// The index is withdrawn before it is freed, so a thread still running
// (posix delivers this while other threads run) reads 0, not a reused index.
void on_process_exit() {
    std::uint32_t slot = tavrin::detail::current_thread_slot.exchange(0);
    if (slot != 0) tavrin::platform::tls_free(slot);
}

void on_thread_exit() { tavrin::detail::thread_end_cleanup(); }
}
