// Stop tokens and interruption: the two ways of asking a thread to stop meet.
//
//   namespace tavrin::this_thread {
//   std::stop_token get_stop_token();          // the calling thread's token
//   class interrupt_on_stop {                  // a stop request on `token`
//   public:                                    // interrupts this thread
//       explicit interrupt_on_stop(std::stop_token token);
//       ~interrupt_on_stop();
//       std::stop_token const& token() const noexcept;
//   };
//   }
//   // and on tavrin::thread (thread.hpp), as on std::jthread:
//   //   get_stop_source(), get_stop_token(), request_stop()
//
// A thread started by the library has a std::stop_source of its own, made
// the first time it is asked for (through the thread object, through
// this_thread::get_stop_token, or by starting a callable whose first
// parameter is a std::stop_token, which receives the thread's token as
// std::jthread's does). A thread that never asks pays nothing for it.
//
// The one model: a thread's stop and its interruption requests are one
// state of its record, changed by atomic read-modify-write only.
//   - The stop is sticky, as in the standard: once requested, every token
//     of the thread says stop_requested() for good. It is requested by one
//     compare-and-set whatever the route (thread::request_stop(), a
//     request_stop() on any copy of the thread's source, interrupt(),
//     jthread's): exactly one request_stop() returns true, none when
//     interrupt() made the stop, and a request_stop() that returns false
//     finds every token of the source already stopped. A stop requested
//     before the thread's source exists is kept and applied when the source
//     is made, before anyone gets it.
//   - An interruption request is consumable: pending until the first
//     interruption point (or library wait) with interruption enabled
//     delivers it, consuming it and throwing thread_interrupted. Requests
//     do not queue: several made before a delivery are delivered as one.
//     interrupt() requests stop, then posts one request; the stop, made by
//     any other route, posts one. So code polling its token and code
//     waiting in the library both stop, whichever is asked, and a thread
//     that catches that thread_interrupted and goes on is not interrupted
//     again by the same stop: its token still says stop, its next library
//     wait waits.
//   - A thread that sees an interruption request a stop posted finds its
//     token stopped. The other way round holds once the request_stop()
//     that made the stop has returned: a token polled meanwhile may say
//     stop before the request is posted.
//   - A stop-aware standard wait (std::condition_variable_any::wait with
//     the token, a loop on stop_requested()) knows nothing of the library:
//     it does not consume the request the thread's stop posted. The
//     thread's first interruption point after it (a library sleep in its
//     clean-up, say) throws thread_interrupted once; later waits wait. A
//     clean-up that must not be interrupted runs under a
//     disable_interruption.
//   - The stop of an interrupt_on_stop scope's token is a level, not a
//     request: while the scope lives and its token has stopped, every
//     interruption point and library wait inside it with interruption
//     enabled ends with thread_interrupted, the third as the first. A
//     delivery there consumes a pending request with it (they are one
//     delivery), never the level. Leaving the scope ends the level and
//     leaves nothing of it behind, for nested scopes too, whichever token
//     stops first; a request that arrived while the scope lived and was
//     not delivered inside it is real and stays pending.
//
// The other way, interrupt_on_stop, lets a std::stop_token reach the
// library's waits on any thread:
//
//   std::jthread worker([](std::stop_token st) {
//       try {
//           tavrin::this_thread::interrupt_on_stop scope(st);
//           tavrin::this_thread::sleep(std::chrono::hours(1));  // ends with thread_interrupted
//       } catch (tavrin::thread_interrupted const&) {            // on worker.request_stop()
//       }  // a std::jthread's body must not let it out: std::terminate
//   });
//
// While the scope lives, a stop request on its token (at once, if the
// token has already been asked to stop) makes every interruption point and
// library wait inside it (sleeps, condition variable waits, joins,
// interruptible_wait) end with thread_interrupted, as above. On a thread
// the library did not start, the scope gives the thread a record if it has
// none (raising std::bad_alloc or thread_resource_error when it cannot) and
// enables interruption for its lifetime; on a library thread the enabled
// state is left as it is (inside a disable_interruption the waits wait, as
// with any request). Leaving the scope removes the callback (a callback
// running on another thread just then is waited for). Scopes nest; make
// and destroy one on the same thread, innermost first. Cost: entering and
// leaving is registering and removing one std::stop_callback on the token,
// plus the reference to the token's stop state that the scope keeps for
// token() (one atomic increment and decrement) and a look-up of the
// calling thread's record; the library takes no lock of its own and, past
// the thread's first scope, allocates nothing.
//
// this_thread::get_stop_token() gives, on a library thread, the thread's
// own token (also inside an interrupt_on_stop scope); on a thread the
// library did not start, the token of the innermost interrupt_on_stop scope
// alive, or else a token that never stops (stop_possible() false). The
// thread's token, once made, is made again by nothing: the first call may
// raise std::bad_alloc, later ones do not allocate.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "tavrin/platform/export.hpp"

namespace tavrin::this_thread {
class interrupt_on_stop;
}  // namespace tavrin::this_thread

namespace tavrin::detail {

// The callback of an interrupt_on_stop: claims the scope's thread (its
// token has stopped). Exported because this header declares it; only the
// library registers it.
struct TAVRIN_API scope_poster {
    this_thread::interrupt_on_stop* scope;
    void operator()() const noexcept;
};

}  // namespace tavrin::detail

namespace tavrin::this_thread {

// The calling thread's stop token; see above.
TAVRIN_API std::stop_token get_stop_token();

// While it lives, a stop request on its token interrupts the calling thread.
//
// The callback is registered and removed inline, in the caller's code: a
// ThreadSanitizer build of that code sees the stop state's own ordering
// between the registration and a request_stop on another thread. (The
// library exports both functions too.)
class TAVRIN_API interrupt_on_stop {
public:
    // The callback is registered last, once the scope is in place: it may
    // run at once, here, when the token has already been asked to stop.
    TAVRIN_INLINE_API explicit interrupt_on_stop(std::stop_token token)
        : interrupt_on_stop(std::move(token), begin_tag{}) {
        callback_.emplace(token_, detail::scope_poster{this});
    }
    // Removing the callback waits for one running on another thread, so
    // the claim end_scope reads is final.
    TAVRIN_INLINE_API ~interrupt_on_stop() {
        callback_.reset();
        end_scope();
    }

    interrupt_on_stop(interrupt_on_stop const&) = delete;
    interrupt_on_stop& operator=(interrupt_on_stop const&) = delete;

    // The token the scope watches.
    std::stop_token const& token() const noexcept { return token_; }

private:
    friend struct detail::scope_poster;

    struct begin_tag {};
    // Puts the scope in place on the calling thread, with no callback yet.
    interrupt_on_stop(std::stop_token token, begin_tag);
    // Takes the scope out, once its callback is gone: gives back its claim
    // (nothing of its stop is left), and puts back the thread's enabled
    // state.
    void end_scope() noexcept;

    void* record_;               // the calling thread's record (detail::thread_data_base)
    interrupt_on_stop* outer_;   // the scope this one is nested in, or null
    std::stop_token token_;      // the scope's token
    bool foreign_;               // the thread was not started by the library
    bool was_enabled_;           // the enabled state when the scope began
    std::atomic<bool> claimed_;  // the token stopped: the scope holds a claim on the thread
    // Last: its constructor may run the callback at once.
    std::optional<std::stop_callback<detail::scope_poster>> callback_;
};

}  // namespace tavrin::this_thread
