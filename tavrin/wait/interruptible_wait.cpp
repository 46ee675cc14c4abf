#include "tavrin/wait/interruptible_wait.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/record_sleeper.hpp"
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

wait_set wait_set_for(void* handle, detail::thread_data_base* record) noexcept {
    wait_set set;
    if (handle != platform::invalid_handle()) {
        set.handles[set.count++] = handle;
        set.has_handle = true;
    }
    if (record && record->interrupt_enabled.load(std::memory_order_relaxed)) {
        set.handles[set.count++] = record->interrupt_event;
        set.interruptible = record;
    }
    return set;
}

// The kernel wait and what its answer means: the caller's handle, the
// limit, or a request pending (not consumed); a failed wait (a closed,
// null or bogus handle) raises: waiting again would fail at once again,
// spinning or reporting a timeout that did not happen. The interruption
// event set with nothing pending (a post's set that came after the
// thread's last look) is put right and waited past, to the same limit.
detail::wait_end wait_on(wait_set const& set, detail::wait_limit limit) {
    for (;;) {
        std::uint32_t const r = platform::wait_until(set.count, set.handles, limit.kernel());
        if (r == platform::wait_failed) raise_error(thread_resource_error());
        if (r >= set.count) return detail::wait_end::limit;
        if (set.has_handle && r == 0) return detail::wait_end::handle;
        if (detail::request_pending(*set.interruptible)) return detail::wait_end::request;
        detail::drop_stale_signal(*set.interruptible);
    }
}

// A sleep (no handle), or a join (`ended` the thread's handle), of a
// thread with a record: parks on the thread's sleeper until the limit,
// watching the interruption event while interruption is enabled, and
// decides after each park, in this order: the watched thread's end ends
// the wait as `handle`, before a request; the watched event's set taken
// with a request pending ends it as `request` (not consumed); taken with
// nothing pending (a post's set that came after the thread's last look,
// or one a poll's delivery left) the park goes on; a passed limit ends it
// as `limit`; a post, which no wait of the thread made for a sleep or a
// join, is taken and the park goes on to the same limit. A handle that is
// no thread's raises thread_resource_error. false when the sleeper could
// not be made ready (win32: its event refused): the wait is then a kernel
// wait, as for a thread without a record.
bool park_parked(detail::thread_data_base& record, detail::wait_limit limit, void* ended,
                 detail::wait_end& end) {
    platform::sleeper sleeper = detail::sleeper_of(record);
    if (!sleeper.ready()) return false;
    platform::handle const watch = record.interrupt_enabled ? record.interrupt_event : nullptr;
    for (;;) {
        switch (sleeper.park(limit.kernel(), watch, ended)) {
            case platform::park_end::posted:
                break;
            case platform::park_end::ended:
                end = detail::wait_end::handle;
                return true;
            case platform::park_end::refused:
                raise_error(thread_resource_error());
            case platform::park_end::limit_passed:
                end = detail::wait_end::limit;
                return true;
            case platform::park_end::interruption:
                if (detail::request_pending(record)) {
                    end = detail::wait_end::request;
                    return true;
                }
                detail::drop_stale_signal(record);
                break;
        }
    }
}

// The wait for `handle` within `limit`, or the sleep when there is none,
// of the thread whose record (or null) is `record`: what ended it.
detail::wait_end wait_or_sleep(void* handle, detail::wait_limit limit, detail::thread_data_base* record) {
    detail::wait_end end = detail::wait_end::limit;
    if (handle == platform::invalid_handle() && record && park_parked(*record, limit, nullptr, end))
        return end;
    return wait_on(wait_set_for(handle, record), limit);
}

}  // namespace

namespace detail {

bool limit_passed(wait_limit const& limit) noexcept {
    return !limit.is_none() && platform::ns_left(limit.kernel()) <= 0;
}

// A request is delivered: consumed, then raised. The wait that found it
// took the event's set (deliver_after_wake).
bool wait_within(void* handle, wait_limit limit) {
    (void)utc_clock_checked(limit);
    thread_data_base* const record = current_thread_record();
    bool const sleeping = handle == platform::invalid_handle();
    wait_note const note(sleeping ? wait_kind::sleep : wait_kind::handle, sleeping ? nullptr : handle, limit);
    wait_end const end = wait_or_sleep(handle, limit, record);
    if (end == wait_end::request) deliver_after_wake(*record);
    return end == wait_end::handle;
}

// The request stays pending: the set the wait took goes back.
wait_end wait_or_request(void* handle, wait_limit limit) {
    thread_data_base* const record = current_thread_record();
    wait_end const end = wait_or_sleep(handle, limit, record);
    if (end == wait_end::request) hand_back_set(*record);
    return end;
}

bool wait_for_end(void* thread_handle, wait_limit limit) {
    (void)utc_clock_checked(limit);
    thread_data_base* const record = current_thread_record();
    wait_end end = wait_end::limit;
    if (!record || !park_parked(*record, limit, thread_handle, end))
        end = wait_on(wait_set_for(thread_handle, record), limit);
    if (end == wait_end::request) deliver_after_wake(*record);
    return end == wait_end::handle;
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
