// What tests may reach of the current-thread context (builds with
// TAVRIN_TEST_SEAMS only).
#pragma once

#if defined(TAVRIN_TEST_SEAMS)

#  include <cstdint>

#  include "tavrin/platform/export.hpp"

namespace tavrin::detail {
class thread_data_base;
}

namespace tavrin::detail::testing {

// The slot's index choice run against the given allocator and release.
TAVRIN_API std::uint32_t obtain_slot_index(std::uint32_t (*allocate)() noexcept,
                                           void (*release)(std::uint32_t) noexcept);
// current_thread_record() and current_or_adopted_record() of the caller.
TAVRIN_API thread_data_base* current_record() noexcept;
TAVRIN_API thread_data_base* current_or_adopted();
// The slot's index, 0 while none exists.
TAVRIN_API std::uint32_t slot_index() noexcept;
// The calling thread's end-of-thread cleanup, run now, as its thread-end
// notification would run it; what it raises reaches the caller.
TAVRIN_API void end_current_thread();

}  // namespace tavrin::detail::testing

#endif
