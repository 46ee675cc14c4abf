// win32 backend, internal: the mark a thread gets once its
// DLL_THREAD_DETACH has been handled.
//
// The loader delivers DLL_THREAD_DETACH to this DLL before the program's
// C++ thread_local destructors run (mingw runs those from the run-time's
// own thread-detach handling, later). No notification follows them, so a
// value stored from one could never be cleaned: once marked, a thread is
// refused every non-null thread-local value (tls_set returns false), and
// what would need a record raises thread_resource_error with nothing kept.
#pragma once

namespace tavrin::platform::win32 {

// At DLL_PROCESS_ATTACH and DLL_PROCESS_DETACH: the index of the mark.
// Without an index (the kernel refused one) no thread is ever marked.
void make_thread_end_mark() noexcept;
void free_thread_end_mark() noexcept;

// At DLL_THREAD_DETACH, after the thread's cleanup: marks the calling thread.
void mark_thread_ended() noexcept;

// Whether the calling thread is marked.
bool thread_has_ended() noexcept;

}  // namespace tavrin::platform::win32
