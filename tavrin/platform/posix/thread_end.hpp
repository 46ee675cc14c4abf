// posix backend, internal: the end of a thread as glibc runs it, and the
// point at which a library-started thread counts as ended.
#pragma once

namespace tavrin::platform::posix {

// Arms the end of the calling thread, which the library started: once the
// thread's C++ thread_local destructors and its pthread key destructors are
// done (see loader_posix.cpp for exactly what that covers), its
// thread-detach notification is delivered and then thread_ended(object) is
// called on it. False when the key this needs is missing or has no room
// for the thread's value: the thread then counts as registered until its
// routine returns, when the caller delivers the notification and signals
// the end itself.
bool arm_thread_end(void* object) noexcept;

// Defined beside the thread handles: marks the handle `object` as ended,
// wakes its waiters and drops the thread's reference. Called on the ending
// thread, as the last thing the library does on it.
void thread_ended(void* object) noexcept;

}  // namespace tavrin::platform::posix
