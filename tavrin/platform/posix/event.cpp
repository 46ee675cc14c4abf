// posix backend: events.
//
// The state is bit 0 of the object's word. Polling a manual-reset event is
// one acquire load; an auto-reset event is taken by the waiter's own
// compare-exchange 1 -> 0 (see wait.cpp), so a waiter that times out never
// swallows a set. set is a fetch-or that wakes only when the bit was clear
// and a waiter is counted; reset is a fetch-and. Neither makes a syscall
// when nobody waits.
#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform {

using seams::service;

handle create_event(bool manual_reset, bool initially_set) noexcept {
    if (seams::should_fail(service::create_event)) return nullptr;
    posix::object* o;
    handle h = posix::open_object(posix::kind::event, manual_reset ? 0x100u : 0u, 1, &o);
    if (!h) return nullptr;
    // Before the handle leaves this thread, so a relaxed store is enough:
    // whatever hands the handle to another thread (a lock, a seq_cst
    // install, a thread start) orders this store before that thread's use.
    o->word.store(initially_set ? 1u : 0u, std::memory_order_relaxed);
    seams::count_handles(1);
    return h;
}

void set_event(handle event) noexcept {
    seams::event_about_to_be_set(event);
    posix::object* o = posix::decode(event);
    if (!o || o->type() != posix::kind::event) return;
    // Wake all, even for an auto-reset event: a waiter on several objects
    // that was woken through another one may take nothing from this one,
    // and a wake-one spent on it would leave a single waiter asleep.
    // What the setter did is ordered before a wait that takes the event,
    // in a ThreadSanitizer runtime's view too (take, wait.cpp).
    sanitizer::release(o);
    if ((o->word.fetch_or(1, std::memory_order_seq_cst) & 1u) == 0) posix::wake_waiters(*o);
}

void reset_event(handle event) noexcept {
    posix::object* o = posix::decode(event);
    if (!o || o->type() != posix::kind::event) return;
    // Every change of the word is seq_cst (see object::word).
    o->word.fetch_and(~1u, std::memory_order_seq_cst);
}

}  // namespace tavrin::platform
