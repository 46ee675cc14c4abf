// The calling thread's record as inline code of the installed headers
// reads it (the interruption poll, a storage read): the current word of the platform
// (platform/detail/current_word.hpp), which the library sets to the
// thread's record when the thread starts or is adopted and clears before
// the thread gives up its record. A thread without a record reads null.
//
// Interface: a program compiled against these headers reads the word and,
// through it, fields of the record (core/detail/thread_data.hpp)
// directly: interrupt_enabled, interrupt_generation and seen_generation
// (wait/interruption.hpp), and the storage index's storage_slots and
// storage_shift and storage_multiplier with the home place of a key
// (below). Their layout and
// meaning are versioned with the library's soname and DLL version.
#pragma once

#include <cstdint>

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/detail/current_word.hpp"

namespace tavrin::detail {

// The calling thread's record, or null; takes no reference. Valid until the
// thread's end: the record outlives every read the thread makes.
inline thread_data_base* current_record_or_null() noexcept {
    return static_cast<thread_data_base*>(platform::current_word());
}

// The home place of `key` in a storage index of 2^(32 - shift) places
// hashed with `multiplier`: the top bits of the product of the key's
// address (both halves of a 64-bit one folded) and the multiplier. The
// index (storage_slots: 2^(32 - storage_shift) places, null once the
// thread's end has begun) is open-addressed with linear probing and never
// full; a free place has a null key and a null value, a used one the key's
// current value. So a probe from the home place that ends at the key's
// place or at a free one reads the value, null for a key without an entry.
inline std::uint32_t storage_home_of(void const* key, std::uint32_t multiplier,
                                     std::uint32_t shift) noexcept {
    auto const k = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(key));
    return (static_cast<std::uint32_t>(k) ^ static_cast<std::uint32_t>(k >> 32)) * multiplier >> shift;
}

}  // namespace tavrin::detail
