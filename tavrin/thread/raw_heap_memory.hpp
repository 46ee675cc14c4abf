// Raw memory on the process heap: where thread records, list nodes and
// exit-function objects live, so that the library can free them with the
// heap on whichever thread drops them.
#pragma once

#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// `size` bytes from the process heap. Raises std::bad_alloc (what():
// "bad allocation") when the heap is exhausted; never returns null.
TAVRIN_API void* allocate_raw_heap_memory(unsigned int size);

// Returns `p` to the process heap; null is handed over as well. Never raises.
TAVRIN_API void free_raw_heap_memory(void* p);

}  // namespace tavrin::detail
