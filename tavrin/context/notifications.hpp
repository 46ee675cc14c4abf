// The loader's four notifications, exported with C linkage, and the module
// entry that dispatches to them.
#pragma once

#include "tavrin/platform/export.hpp"

extern "C" {
// Process attach: nothing to do.
TAVRIN_API void on_process_enter();
// Thread attach: nothing to do.
TAVRIN_API void on_thread_enter();
// Process detach, after the calling thread was cleaned: frees the
// current-thread slot. No operation that needs a record may follow.
TAVRIN_API void on_process_exit();
// Thread detach, on the ending thread: its end-of-thread cleanup.
TAVRIN_API void on_thread_exit();
}
