// The stop state of a record (internal): a thread's std::stop_source and
// how stop requests and interruption requests of the thread are posted.
#pragma once

#include <cstdint>
#include <stop_token>

#include "tavrin/core/detail/thread_data.hpp"

namespace tavrin::detail {

// A thread's stop source, with a callback on it that posts one interruption
// request when stop is first requested through a copy of the source (unless
// the library made the stop request itself and posted already).
class thread_stop_state final : public stop_state_base {
public:
    explicit thread_stop_state(thread_data_base& record);

    std::stop_source source;

private:
    struct on_stop {
        thread_data_base* record;
        void operator()() const noexcept;
    };
    std::stop_callback<on_stop> callback_;
};

// The record's stop state, made and installed if it has none yet. Raises
// std::bad_alloc when it cannot be made.
thread_stop_state& stop_state_of(thread_data_base& record);

// thread::interrupt: posts an interruption request and requests stop.
void interrupt_and_request_stop(thread_data_base& record) noexcept;

// thread::request_stop: requests stop; the first stop request posts an
// interruption request. True when this call made the stop request.
bool request_stop_of(thread_data_base& record) noexcept;

// Whether the record is that of a thread the library started (its handle
// was stored before the thread ran); adopted records have none.
bool started_by_library(thread_data_base const& record) noexcept;

}  // namespace tavrin::detail
