// What the library tells a ThreadSanitizer runtime in the process about
// the orderings it makes itself (internal).
//
// The shipped library is not instrumented, so a user's -fsanitize=thread
// build sees nothing of what happens inside it: a set of an event, the end
// of a thread, a wait that sees either. Where such an ordering is made, the
// library tells the runtime itself, through the runtime's own interface,
// when a runtime is in the process (posix: found by weak references, null
// without one; win32 has none, and there both calls do nothing). Each call
// costs a test of a constant address without a runtime.
#pragma once

namespace tavrin::platform::sanitizer {

// What the calling thread did before this call happens before whatever
// follows a later acquire of the same sync object, on any thread.
void release(void const* sync) noexcept;
// The calling thread takes in what every release of `sync` so far released.
void acquire(void const* sync) noexcept;

}  // namespace tavrin::platform::sanitizer
