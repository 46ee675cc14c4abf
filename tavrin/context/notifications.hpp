// The loader's four notifications, exported with C linkage because the
// module's interface names them. No program needs to call them: the
// library's module entry does the same work through the library's own
// hidden functions and never calls these names, so a program that defines
// functions of the same names changes nothing in the library.
//
// Synopsis
//
//   extern "C" {
//   void on_process_enter();     // contract level: no program calls these
//   void on_thread_enter();
//   void on_process_exit();
//   void on_thread_exit();
//   }
#pragma once

#include "tavrin/platform/export.hpp"

extern "C" {
// Process attach. Does nothing; exported because the module's interface
// lists it.
TAVRIN_API void on_process_enter();
// Thread attach. Does nothing; exported because the module's interface
// lists it.
TAVRIN_API void on_thread_enter();
// Process detach, after the calling thread was cleaned. No thread is
// started afterwards. win32: frees the current-thread slot, so no
// operation that needs a record may follow. posix (delivered from exit()
// while other threads run on): the slot and every record stay.
TAVRIN_API void on_process_exit();
// Thread detach, on the ending thread: its end-of-thread cleanup.
TAVRIN_API void on_thread_exit();
}
