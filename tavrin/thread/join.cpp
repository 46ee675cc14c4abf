// Joining, identity and remote interruption: what one thread applies to
// another through a `thread` object.
//
// Every operation starts from get_thread_info(), a counted copy of the
// record pointer read under record_lock; the copy keeps the record alive
// until the operation ends, on every way out, and the lock is never held
// across a wait.
#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/internal/stop_state.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_note.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace {

// A thread waiting for its own end would wait forever.
void refuse_joining_oneself(detail::thread_data_base const* record) {
    if (record == detail::current_thread_record()) raise_error(thread_resource_error());
}

}  // namespace

// With no limit the wait returns only when the handle is signalled. If it
// raises (an interruption), the object keeps its thread for a later join.
void thread::join_no_limit() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    if (!info) return;
    refuse_joining_oneself(info.get());
    detail::wait_note const note(detail::wait_kind::join, info.get());
    (void)detail::wait_for_end(info->kernel_handle, detail::wait_limit::none());
    release_handle();
}

void thread::join() { join_no_limit(); }

bool thread::timed_join(posix_time::ptime const& deadline) {
    return join_limited(detail::wait_limit::of(deadline));
}

bool thread::join_limited(detail::wait_limit limit) {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    if (!info) return true;
    refuse_joining_oneself(info.get());
    detail::wait_note const note(detail::wait_kind::join, info.get(), limit);
    if (!detail::wait_for_end(info->kernel_handle, limit)) return false;
    release_handle();
    return true;
}

// The one join the library makes of its own, for jthread and thread_group.
// Disabling interruption makes the wait no interruption point, so it
// cannot raise for a request; the own thread is let go before it could
// raise for joining itself.
void thread::join_or_let_go() noexcept {
    bool own = false;
    {
        intrusive_ptr<detail::thread_data_base> const info = record_without_failing();
        if (!info) return;
        own = info.get() == detail::current_thread_record();
    }
    if (own) {
        release_handle();
        return;
    }
    this_thread::disable_interruption no_interruption;
    join();
}

void thread::interrupt() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    if (info) detail::interrupt_and_request_stop(*info);
}

bool thread::interruption_requested() const {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    return info && detail::request_pending(*info);
}

thread::id thread::get_id() const { return id(get_thread_info().get()); }

// other's id is taken first, then this object's.
bool thread::operator==(thread const& other) const {
    id const theirs = other.get_id();
    return get_id() == theirs;
}

bool thread::operator!=(thread const& other) const { return !(*this == other); }

namespace this_thread {

thread::id get_id() { return thread::id(detail::current_or_adopted_record()); }

}  // namespace this_thread

void thread::sleep(posix_time::ptime const& deadline) { this_thread::sleep(deadline); }

}  // namespace tavrin
