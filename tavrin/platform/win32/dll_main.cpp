// The module entry of tavrin_thread-mt.dll: forwards every loader
// notification to the current-thread context. Nothing here may wait: the
// loader lock is held.
#include <windows.h>

#include "tavrin/platform/loader.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return tavrin::platform::module_entry(module, reason, reserved) ? TRUE : FALSE;
}
