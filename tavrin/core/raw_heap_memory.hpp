// Raw memory on the process heap: where thread records, list nodes and
// exit-function objects live, so that the library can free them with the
// heap on whichever thread drops them.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// `size` bytes from the process heap. Raises std::bad_alloc (what():
// "bad allocation") when the heap is exhausted; never returns null.
TAVRIN_API void* allocate_raw_heap_memory(unsigned int size);

// Returns `p` to the process heap; null is handed over as well. Never raises.
TAVRIN_API void free_raw_heap_memory(void* p);

// The alignment the process heap guarantees on both platforms.
inline constexpr std::size_t raw_heap_alignment = 2 * sizeof(void*);

// A T built in raw heap memory. If the construction raises, the memory goes
// back to the heap before the error passes on.
template <class T, class... Args>
T* new_on_raw_heap(Args&&... args) {
    static_assert(alignof(T) <= raw_heap_alignment,
                  "the type needs more alignment than the process heap gives");
    void* memory = allocate_raw_heap_memory(static_cast<unsigned int>(sizeof(T)));
    try {
        return new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        free_raw_heap_memory(memory);
        throw;
    }
}

}  // namespace tavrin::detail
