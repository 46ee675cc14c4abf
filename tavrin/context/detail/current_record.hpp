// The calling thread's record as inline code of the installed headers
// reads it (the interruption poll): the current word of the platform
// (platform/detail/current_word.hpp), which the library sets to the
// thread's record when the thread starts or is adopted and clears before
// the thread gives up its record. A thread without a record reads null.
//
// Interface: a program compiled against these headers reads the word and,
// through it, the record's fields interrupt_enabled, interrupt_generation
// and seen_generation (core/detail/thread_data.hpp) directly. Their layout
// and meaning are versioned with the library's soname and DLL version.
#pragma once

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/detail/current_word.hpp"

namespace tavrin::detail {

// The calling thread's record, or null; takes no reference. Valid until the
// thread's end: the record outlives every read the thread makes.
inline thread_data_base* current_record_or_null() noexcept {
    return static_cast<thread_data_base*>(platform::current_word());
}

}  // namespace tavrin::detail
