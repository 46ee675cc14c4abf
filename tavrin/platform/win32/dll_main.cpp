// The module entry of tavrin_thread-mt.dll: forwards every loader
// notification to the current-thread context. Nothing here may wait: the
// loader lock is held.
#include <windows.h>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/loader.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/win32/thread_end.hpp"
#include "tavrin/platform/win32/thread_timer.hpp"

bool tavrin::platform::threads_outlive_process_detach() noexcept { return false; }

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    namespace win32 = tavrin::platform::win32;
    if (reason == DLL_PROCESS_ATTACH) {
        win32::make_thread_end_mark();
        win32::make_timer_slot();
    }
    if (reason == DLL_THREAD_DETACH) tavrin::platform::seams::thread_detach_delivered();
    bool const ok = tavrin::platform::module_entry(module, reason, reserved);
    // The ending thread's own waitable timer, once nothing can keep another
    // (no wait: closing is no wait); at process detach every thread's.
    if (reason == DLL_THREAD_DETACH) {
        win32::mark_thread_ended();
        win32::close_thread_timer();
    }
    if (reason == DLL_PROCESS_DETACH) {
        win32::free_thread_end_mark();
        win32::close_kept_timers();
    }
    return ok ? TRUE : FALSE;
}
