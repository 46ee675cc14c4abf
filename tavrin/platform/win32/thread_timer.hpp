// win32 backend, internal: the waitable timer a thread keeps for its UTC
// waits (win32/thread_timer.cpp), from its first wait that needs one
// until its DLL_THREAD_DETACH, or until the DLL's process detach when the
// thread outlives the DLL (FreeLibrary). A thread whose DLL_THREAD_DETACH
// has come keeps none: no notification follows, so a wait it makes then
// (from a thread_local destructor) closes the timer it made itself.
#pragma once

#include "tavrin/platform/detail/kernel.hpp"

namespace tavrin::platform::win32 {

// At DLL_PROCESS_ATTACH: the TLS index of the kept timers. Without one
// (the kernel refused it) no thread keeps a timer.
void make_timer_slot() noexcept;

// The calling thread's kept timer; null when it keeps none,
// invalid_handle() when the kernel refused it one (its UTC waits are then
// waited as lengths).
handle kept_timer() noexcept;

// Keeps `timer`, which the calling thread made and keeps none yet; false
// when it cannot be kept (the thread's detach has come, the process's,
// or no memory for it), and then the caller closes it after its wait.
bool keep_timer(handle timer) noexcept;

// The kernel refused the calling thread a timer: its later waits make
// none (nothing is kept on a thread that can keep nothing).
void keep_refusal() noexcept;

// At DLL_THREAD_DETACH, after the thread is marked ended: closes the
// calling thread's kept timer.
void close_thread_timer() noexcept;

// At DLL_PROCESS_DETACH: closes the timers every thread still keeps and
// frees the TLS index; later waits close the timers they make.
void close_kept_timers() noexcept;

}  // namespace tavrin::platform::win32
