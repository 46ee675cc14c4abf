// The index of a record's storage entries by key (internal). See
// thread_data_base for its layout and invariant.
#pragma once

#include "tavrin/core/detail/thread_data.hpp"

namespace tavrin::detail {

// Gives up the index of the calling thread's record when its end begins:
// from then on lookups walk storage_list, which the end-of-thread cleanup
// empties entry by entry. Frees a table of its own; never raises.
void close_storage_index(thread_data_base& own_record) noexcept;

}  // namespace tavrin::detail
