// The decisions of the calling thread's last interruptible wait, read off
// the kernel calls it made (recorded by the platform's seams) rather than
// noted inside the wait: which handles its first kernel wait was given,
// whether it made a timer and waited on it, how many waits or sleeps it
// took. Built only with TAVRIN_TEST_SEAMS.
#include "tavrin/wait/internal/testing.hpp"

#if defined(TAVRIN_TEST_SEAMS)

#  include "tavrin/context/internal/current_thread.hpp"
#  include "tavrin/testing/test_seams.hpp"

namespace tavrin::detail::testing {

wait_trace last_wait_trace() noexcept {
    platform::testing::wait_calls const calls = platform::testing::last_wait_calls();
    // The interruption event stays the record's for the thread's life, so
    // it is the one the wait put in its array.
    thread_data_base const* const record = current_thread_record();
    wait_trace trace{};
    for (std::uint32_t i = 0; i < calls.first_count; ++i) {
        void* const h = calls.first_handles[i];
        if (calls.timer && h == calls.timer) continue;
        if (record && h == record->interrupt_event)
            trace.waited_for_interruption = true;
        else
            trace.waited_for_handle = true;
    }
    trace.timer_made = calls.timer_requested && calls.timer != nullptr;
    trace.timer_in_array = calls.timer_waited;
    trace.passes = calls.passes;
    trace.first_wait_ms = calls.first_ms;
    return trace;
}

}  // namespace tavrin::detail::testing

#endif
