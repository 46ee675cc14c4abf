// win32 backend: no ThreadSanitizer runtime exists for it, so the library
// has nothing to tell one.
#include "tavrin/platform/internal/sanitizer.hpp"

namespace tavrin::platform::sanitizer {

void release(void const*) noexcept {}
void acquire(void const*) noexcept {}

}  // namespace tavrin::platform::sanitizer
