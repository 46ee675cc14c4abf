#include "tavrin/context/internal/run_once.hpp"

#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/platform/kernel.hpp"

namespace tavrin::detail {

namespace {

// The state's event, made and installed by compare-exchange from null if
// there is none yet; a thread that loses the race closes its own.
void* install_done_event(once_state& state) {
    void* made = make_event(true, false);
    void* expected = nullptr;
    if (state.done_event.compare_exchange_strong(expected, made)) return made;
    platform::close_handle(made);
    return expected;
}

}  // namespace

// How the words are used:
//
// A thread that cannot run the function registers itself in `participants`
// before it looks for the event, and the completing thread reads
// `participants` only after `phase` has become once_done. So either the
// completer sees the registration (and makes and sets the event if nobody
// made one), or the registrant sees once_done when it reads the phase
// again after registering. With full ordering on every change, no waiter
// sleeps on an event that will never be set.
//
// Registrations are given back in one subtraction by each leaving thread;
// the completer also removes those of the threads whose runs raised (they
// leave by the error, without subtracting). Whoever brings the count to 0
// is the last thread that could touch the event, and closes it.
void run_once_slow(once_state& state, void (*function)(void*), void* context) {
    bool registered = false;
    void* event = nullptr;
    std::int32_t failures_seen = 0;

    for (;;) {
        // 1.
        if (state.phase.load() == once_done) break;
        // 2.
        std::uint32_t expected = 0;
        if (!state.phase.compare_exchange_strong(expected, once_running)) {
            if (registered) {
                platform::wait_one(event, platform::infinite);
                continue;
            }
            state.participants.fetch_add(1);
            registered = true;
            if (state.phase.load() == once_done) break;
            event = state.done_event.load();
            if (event) {
                platform::wait_one(event, platform::infinite);
                continue;
            }
            event = install_done_event(state);
            continue;  // the phase is looked at again before any wait
        }

        // 3. This thread runs the function.
        try {
            if (!event) event = state.done_event.load();
            if (event) platform::reset_event(event);
            function(context);
            if (!registered) {
                state.participants.fetch_add(1);
                registered = true;
            }
            state.phase.exchange(once_done);
            if (event) {
                platform::set_event(event);
            } else if (state.participants.load() > 1) {
                event = install_done_event(state);
                platform::set_event(event);
            }
            failures_seen = state.failures.load();
        } catch (...) {
            if (registered) state.failures.fetch_add(1);
            state.phase.exchange(0);
            if (!event) event = state.done_event.load();
            if (event) platform::set_event(event);
            throw;
        }
        break;
    }

    // 4. Leave.
    if (!registered) return;
    std::int32_t leaving = 1 + failures_seen;
    if (state.participants.fetch_sub(leaving) == leaving) {
        platform::close_handle(state.done_event.exchange(nullptr));
    }
}

}  // namespace tavrin::detail
