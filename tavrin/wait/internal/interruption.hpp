// How the library delivers an interruption request (internal).
#pragma once

#include "tavrin/core/thread_data.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/kernel.hpp"

namespace tavrin::detail {

// Consumes the calling thread's pending request, then throws. The reset
// comes first so that the request is gone by the time any handler runs; a
// request that arrives between the caller's poll and this reset is consumed
// with it (requests do not queue). Thrown directly: thread_interrupted is
// the one exception that does not travel through raise_error.
[[noreturn]] inline void deliver_interruption(thread_data_base& own_record) {
    platform::reset_event(own_record.interrupt_event);
    throw thread_interrupted();
}

// Whether an interruption request is pending on `record`: a zero-time poll
// of its event, a failing poll counting as none.
inline bool request_pending(thread_data_base const& record) noexcept {
    return platform::wait_one(record.interrupt_event, 0) == 0;
}

}  // namespace tavrin::detail
