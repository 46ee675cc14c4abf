/*
 * Passes raw memory requests to the platform heap, turning a null allocation result into an
 * exception.
 */
#include "tavrin/core/detail/raw_heap_memory.hpp"

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

void* allocate_raw_heap_memory(unsigned int size) {
    void* p = platform::heap_alloc(size);
    if (!p) raise_error(bad_allocation());
    // Reached only with a non-null p, since raise_error never returns.
    return p;
}

void free_raw_heap_memory(void* p) { platform::heap_free(p); }

}  // namespace tavrin::detail
