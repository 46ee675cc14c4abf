// The loader's notifications, as the platform delivers them.
//
// The backend calls module_entry: on win32 from DllMain; on posix when the
// shared object is loaded and unloaded, and on every ending thread that
// stored a thread-local value through tls_set (threads the library did not
// start included). The current-thread context defines module_entry and
// decides what each notification does.
#pragma once

#include <cstdint>

namespace tavrin::platform {

enum class loader_reason : std::uint32_t {
    process_detach = 0,
    process_attach = 1,
    thread_attach = 2,
    thread_detach = 3,
};

// Whether threads other than the detaching one may still run library code
// after the process-detach notification: posix delivers it from exit()
// while the others run on until the process is gone; on win32 the process
// has ended them (ExitProcess) or must have (FreeLibrary, after which the
// library's code is gone).
bool threads_outlive_process_detach() noexcept;

// Defined by the library's current-thread context (tavrin/context/).
// Returns true, as a module entry must; `reason` may carry any value.
bool module_entry(void* module, std::uint32_t reason, void* reserved) noexcept;

}  // namespace tavrin::platform
