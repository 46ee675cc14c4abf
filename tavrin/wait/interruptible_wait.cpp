#include "tavrin/wait/interruptible_wait.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace {

// The position of a kind of entry that is not in the array; results not
// below the count are never compared with positions.
constexpr std::uint32_t no_position = ~0u;

// The call's own timer: null until made, closed by the destructor on every
// way out of the call.
struct owned_timer {
    platform::handle timer = nullptr;
    ~owned_timer() { platform::close_handle(timer); }
};

}  // namespace

namespace this_thread {

// The handle array holds, in this order and each only when present: the
// caller's handle, the thread's interruption event, the timer. The kernel
// reports the lowest signalled position, which makes the caller's handle win
// over a request and a request over the timer.
bool interruptible_wait(void* handle, detail::timeout limit) {
    platform::handle handles[3];
    std::uint32_t count = 0;
    std::uint32_t handle_position = no_position;
    std::uint32_t interruption_position = no_position;
    std::uint32_t timer_position = no_position;

    if (handle != platform::invalid_handle()) {
        handle_position = count;
        handles[count++] = handle;
    }
    detail::thread_data_base* const record = detail::current_thread_record();
    if (record && record->interrupt_enabled) {
        interruption_position = count;
        handles[count++] = record->interrupt_event;
    }

    // A limit that can never pass gets no timer (a deadline without a
    // calendar date has no due time to give one); it is waited in slices
    // until the handle or a request ends the wait.
    owned_timer timer;
    if (!detail::never_reached(limit)) {
        detail::wait_slice const s = detail::remaining_slice(limit);
        if (s.has_more || s.slice_ms > detail::timer_threshold) {
            timer.timer = platform::create_timer();
            if (timer.timer && platform::set_timer(timer.timer, detail::timer_due_time(limit))) {
                timer_position = count;
                handles[count++] = timer.timer;
            }
        } else if (!limit.is_relative) {
            // Short enough to be measured with the tick count from here on.
            limit = detail::timeout(std::uint64_t(s.slice_ms));
        }
    }

    detail::wait_slice s;
    do {
        if (timer_position == no_position) s = detail::remaining_slice(limit);
        std::uint32_t const wait_ms = timer_position != no_position ? platform::infinite : s.slice_ms;
        if (count > 0) {
            std::uint32_t const r = platform::wait_any(count, handles, wait_ms);
            if (r < count) {
                if (r == handle_position) return true;
                if (r == interruption_position) detail::deliver_interruption(*record);
                return false;  // the timer
            }
            // A refusal (a closed, null or bogus handle) is no timeout:
            // waiting again would fail at once again, spinning without end
            // or reporting a timeout that did not happen. Anything else not
            // below the count (the slice ran out, an abandoned mutex) means
            // nothing was signalled.
            if (r == platform::wait_failed) raise_error(thread_resource_error());
        } else {
            platform::sleep_ms(s.slice_ms);
        }
        if (limit.is_relative) limit.span_ms -= detail::max_slice;
    } while (s.has_more);
    return false;
}

void sleep(posix_time::ptime const& deadline) {
    interruptible_wait(platform::invalid_handle(), detail::timeout(deadline));
}

}  // namespace this_thread

}  // namespace tavrin
