// The sleeper of a thread record (internal).
#pragma once

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/internal/sleeper.hpp"

namespace tavrin::detail {

// The record's sleeper: its wake_word and wake_event. Parked on by the
// record's own thread only; posted to and poked by any thread that holds
// a reference to the record for the length of the call.
inline platform::sleeper sleeper_of(thread_data_base& record) noexcept {
    return platform::sleeper(record.wake_word, record.wake_event);
}

}  // namespace tavrin::detail
