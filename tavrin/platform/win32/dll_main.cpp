// The module entry of tavrin_thread-mt.dll: forwards every loader
// notification to the current-thread context. Nothing here may wait: the
// loader lock is held.
#include <windows.h>

#include "tavrin/platform/internal/loader.hpp"
#include "tavrin/platform/internal/seams.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) tavrin::platform::seams::thread_detach_delivered();
    return tavrin::platform::module_entry(module, reason, reserved) ? TRUE : FALSE;
}
