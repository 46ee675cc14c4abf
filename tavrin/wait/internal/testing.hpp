// What tests may observe of the interruptible wait (builds with
// TAVRIN_TEST_SEAMS only): the decisions of the calling thread's last call.
#pragma once

#if defined(TAVRIN_TEST_SEAMS)

#  include <cstdint>

#  include "tavrin/platform/export.hpp"

namespace tavrin::detail::testing {

struct wait_trace {
    bool waited_for_handle;        // the caller's handle was in the array
    bool waited_for_interruption;  // the thread's interruption event was in the array
    bool timer_made;               // the thread's waitable timer was made by this call
    bool timer_in_array;           // the thread's timer was set, and the wait ran on it
    std::uint32_t passes;          // kernel waits or sleeps made
    std::uint32_t first_wait_ms;   // limit of the first one (0xFFFFFFFF: without limit)
};

// The trace of the calling thread's most recent interruptible_wait,
// complete once that call has returned or thrown.
TAVRIN_API wait_trace last_wait_trace() noexcept;

}  // namespace tavrin::detail::testing

#endif
