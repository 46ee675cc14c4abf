#include "tavrin/context/internal/run_once.hpp"

#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

namespace {

// Gives back the caller's registration; the last one out closes the event
// if the phase was already once_done before its subtraction.
void leave(once_state& state) noexcept {
    bool const seen_done = state.phase.load() == once_done;
    if (state.participants.fetch_sub(1) == 1 && seen_done) {
        platform::close_handle(state.done_event.exchange(nullptr));
    }
}

}  // namespace

// How the words are used:
//
// Every thread that enters here (past the one-read done path) registers in
// `participants` before anything else and gives its own registration back
// when it leaves, on every way out. A thread touches `done_event` only
// while registered, and the event is closed only by a thread that read the
// phase as once_done just before its subtraction brought the count to 0. Then
// no thread is left that could touch the event, and every thread that
// registers later reads the phase after that subtraction and so sees
// once_done: it never looks at the event. (A last thread out that read
// another phase leaves the event installed: the thread that completes the
// function later closes it, or, if nobody ever does, the state's owner.)
//
// A waiter sleeps only after a failed compare-exchange of the phase that
// comes after it knew the event; the runner whose phase value it saw looks
// at `done_event` only after replacing that value, so it sees the event and
// sets it. So completing never needs to make an event (it cannot be
// refused one after the function ran: completion is final), and a waiter
// refused an event leaves and raises with nothing changed but its own
// registration given back. The event is manual-reset: a set stays until a
// new run resets it, which can only happen after the phase went back to 0.
//
// With full ordering on every change, these arguments hold in the single
// total order of the state's operations.
void run_once_slow(once_state& state, void (*function)(void*), void* context) {
    if (state.phase.load() == once_done) return;
    state.participants.fetch_add(1);
    void* event = nullptr;

    for (;;) {
        if (state.phase.load() == once_done) break;
        std::uint32_t expected = 0;
        if (!state.phase.compare_exchange_strong(expected, once_running)) {
            // Another thread runs the function. Know the event first, then
            // look at the phase again before any wait.
            if (event) {
                platform::wait_one(event, platform::infinite);
                continue;
            }
            event = installed_event_or_null(state.done_event, true);
            if (!event) {
                leave(state);
                raise_error(thread_resource_error());
            }
            continue;
        }

        // This thread runs the function. Waiters block until the run ends.
        if (void* e = state.done_event.load()) platform::reset_event(e);
        try {
            function(context);
        } catch (...) {
            state.failures.fetch_add(1);
            state.phase.exchange(0);
            // Still registered: the event cannot have been closed.
            if (void* e = state.done_event.load()) platform::set_event(e);
            leave(state);
            throw;
        }
        state.phase.exchange(once_done);
        if (void* e = state.done_event.load()) platform::set_event(e);
        break;
    }
    leave(state);
}

}  // namespace tavrin::detail
