#include "tavrin/wait/interruptible_wait.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/detail/wait_note.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace {

// What one wait waits for, in this order and each only when present: the
// caller's handle, the thread's interruption event. The kernel reports the
// lowest signalled position, which makes the caller's handle win over a
// request.
struct wait_set {
    platform::handle handles[2];
    std::uint32_t count = 0;
    bool has_handle = false;
    detail::thread_data_base* interruptible = nullptr;  // the record whose event is in the set
};

wait_set wait_set_for(void* handle) noexcept {
    wait_set set;
    if (handle != platform::invalid_handle()) {
        set.handles[set.count++] = handle;
        set.has_handle = true;
    }
    detail::thread_data_base* const record = detail::current_thread_record();
    if (record && record->interrupt_enabled.load(std::memory_order_relaxed)) {
        set.handles[set.count++] = record->interrupt_event;
        set.interruptible = record;
    }
    return set;
}

// What the platform's answer means: true for the caller's handle, false
// for the limit; a taken request is delivered (consumed, then raised), and
// a failed wait (a closed, null or bogus handle) raises: waiting again
// would fail at once again, spinning or reporting a timeout that did not
// happen.
bool outcome_of(wait_set const& set, std::uint32_t r) {
    if (r == platform::wait_failed) raise_error(thread_resource_error());
    if (r >= set.count) return false;
    if (set.has_handle && r == 0) return true;
    detail::deliver_interruption(*set.interruptible);
}

}  // namespace

namespace detail {

bool wait_within(void* handle, wait_limit limit) {
    (void)utc_clock_checked(limit);
    bool const sleeping = handle == platform::invalid_handle();
    wait_note const note(sleeping ? wait_kind::sleep : wait_kind::handle, sleeping ? nullptr : handle, limit);
    wait_set const set = wait_set_for(handle);
    return outcome_of(set, platform::wait_until(set.count, set.handles, limit.kernel()));
}

}  // namespace detail

namespace this_thread {

bool interruptible_wait(void* handle, detail::timeout limit) {
    return detail::wait_within(handle, detail::wait_limit::of(limit));
}

void sleep(posix_time::ptime const& deadline) {
    (void)detail::wait_within(platform::invalid_handle(), detail::wait_limit::of(deadline));
}

}  // namespace this_thread

}  // namespace tavrin
