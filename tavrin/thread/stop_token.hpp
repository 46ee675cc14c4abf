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
// How a stop request and an interruption request relate:
//   - thread::interrupt() posts an interruption request and requests stop
//     on the thread's source; thread::request_stop(), and a request_stop()
//     on any copy of the thread's source, request stop and post one
//     interruption request. So code polling its token and code waiting in
//     the library both stop, whichever of the two is asked.
//   - A stop request is sticky, as in the standard: once made, every token
//     of the thread says stop_requested() for good, and later stop requests
//     do nothing (request_stop() returns false).
//   - An interruption request is consumed where it is delivered (the first
//     interruption point with interruption enabled throws thread_interrupted
//     and resets it). A thread that catches that thread_interrupted and goes
//     on is not interrupted again by the same stop request: its token still
//     says stop, its next library wait waits. Each interrupt() posts a new
//     interruption request; only the first stop request posts one.
//   - A stop request made before the thread's source exists is kept (in the
//     record) and applied when the source is made: the token then says stop
//     at once, and no second interruption request is posted.
//
// The other way, interrupt_on_stop, lets a std::stop_token reach the
// library's waits on any thread:
//
//   std::jthread worker([](std::stop_token st) {
//       tavrin::this_thread::interrupt_on_stop scope(st);
//       tavrin::this_thread::sleep(std::chrono::hours(1));  // ends with thread_interrupted
//   });                                                       // on worker.request_stop()
//
// While the scope lives, a stop request on its token posts an interruption
// request to the calling thread (at once, if the token has already been
// asked to stop), so every interruption point and library wait inside it
// (sleeps, condition variable waits, joins, interruptible_wait) ends with
// thread_interrupted. On a thread the library did not start, the scope gives
// the thread a record if it has none (raising std::bad_alloc or
// thread_resource_error when it cannot) and enables interruption for its
// lifetime; on a library thread the enabled state is left as it is (inside
// a disable_interruption the request waits, as any request does). Leaving
// the scope removes the callback (a callback running on another thread just
// then is waited for), and withdraws the scope's own interruption request
// if it was not delivered: later code is not interrupted by it. A request
// that merged with another one (made by interrupt() before or after it,
// not yet delivered) is left pending: that other request is real. Scopes
// nest; make and destroy one on the same thread, innermost first.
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

// The callback of an interrupt_on_stop: posts an interruption request to
// the scope's thread. Exported because this header declares it; only the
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
    // Takes the scope out, once its callback is gone: withdraws the request
    // it claimed, and puts back the thread's enabled state.
    void end_scope() noexcept;

    void* record_;                      // the calling thread's record (detail::thread_data_base)
    interrupt_on_stop* outer_;          // the scope this one is nested in, or null
    std::stop_token token_;             // the scope's token
    bool foreign_;                      // the thread was not started by the library
    bool was_enabled_;                  // the enabled state when the scope began
    std::uint32_t claimed_generation_;  // the generation of the scope's own post, once claimed
    std::atomic<bool> claimed_;         // the scope posted a request that was the only one pending
    // Last: its constructor may run the callback at once.
    std::optional<std::stop_callback<detail::scope_poster>> callback_;
};

}  // namespace tavrin::this_thread
