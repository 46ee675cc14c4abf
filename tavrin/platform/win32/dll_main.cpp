// The module entry of tavrin_thread-mt.dll: forwards every loader
// notification to the current-thread context. Nothing here may wait: the
// loader lock is held.
#include <windows.h>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/loader.hpp"
#include "tavrin/platform/internal/seams.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) tavrin::platform::seams::thread_detach_delivered();
    BOOL const result = tavrin::platform::module_entry(module, reason, reserved) ? TRUE : FALSE;
    // The ending thread's own waitable timer (no wait: closing is no wait).
    if (reason == DLL_THREAD_DETACH || reason == DLL_PROCESS_DETACH) tavrin::platform::close_thread_timer();
    return result;
}
