// Raw memory on the process heap: where thread records, list nodes and
// exit-function objects live, so that the library can free them with the
// heap on whichever thread drops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <utility>

#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// `size` bytes from the process heap. Raises std::bad_alloc (what():
// "bad allocation") when the heap is exhausted; never returns null. The
// size is 32-bit on every build, 64-bit ones included: what lives here
// (records, list nodes, exit functions, storage index tables) is far
// smaller, and one signature keeps the export the same on all of them.
TAVRIN_API void* allocate_raw_heap_memory(unsigned int size);

// Returns `p` to the process heap; null is handed over as well. Never raises.
TAVRIN_API void free_raw_heap_memory(void* p);

// The alignment the process heap guarantees on both platforms.
inline constexpr std::size_t raw_heap_alignment = 2 * sizeof(void*);

// A T kept as a member of an object in raw heap memory. When T needs more
// alignment than the heap gives, the member is a byte buffer with room to
// spare and T is built at the first suitably aligned address inside it, so
// the object around it needs no more than the heap's alignment and is
// allocated and freed like any other (callables and arguments of threads
// and exit functions, whatever alignment they need).
template <class T, bool = (alignof(T) > raw_heap_alignment)>
class raw_heap_member {
public:
    template <class... A>
    explicit raw_heap_member(A&&... a) : value_(std::forward<A>(a)...) {}
    T& get() noexcept { return value_; }

private:
    T value_;
};

template <class T>
class raw_heap_member<T, true> {
public:
    template <class... A>
    explicit raw_heap_member(A&&... a) {
        ::new (static_cast<void*>(place())) T(std::forward<A>(a)...);
    }
    raw_heap_member(raw_heap_member const&) = delete;
    raw_heap_member& operator=(raw_heap_member const&) = delete;
    ~raw_heap_member() { get().~T(); }
    T& get() noexcept { return *std::launder(place()); }

private:
    T* place() noexcept {
        std::uintptr_t at = reinterpret_cast<std::uintptr_t>(bytes_);
        at = (at + (alignof(T) - 1)) & ~std::uintptr_t(alignof(T) - 1);
        return reinterpret_cast<T*>(at);  // NOLINT(performance-no-int-to-ptr)
    }
    // Room for a T at an aligned address whatever the buffer's own address.
    unsigned char bytes_[sizeof(T) + alignof(T) - 1];
};

// A T built in raw heap memory. If the construction raises, the memory goes
// back to the heap before the error passes on.
template <class T, class... Args>
T* new_on_raw_heap(Args&&... args) {
    static_assert(alignof(T) <= raw_heap_alignment,
                  "the type needs more alignment than the process heap gives");
    // The heap's size argument is 32 bits wide: a larger object (a callable
    // with a huge capture) would be cut to a small block.
    static_assert(sizeof(T) <= std::numeric_limits<unsigned int>::max(),
                  "the type is larger than one raw heap block can be");
    void* memory = allocate_raw_heap_memory(static_cast<unsigned int>(sizeof(T)));
    try {
        return new (memory) T(std::forward<Args>(args)...);
    } catch (...) {
        free_raw_heap_memory(memory);
        throw;
    }
}

}  // namespace tavrin::detail
