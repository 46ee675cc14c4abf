// One thread's sleeper: the one thing a library wait blocks its thread on.
//
// A thread parks on its own sleeper, and other threads post to it (a
// notify that chose the thread) or poke it (an interruption request). The
// waits above the platform keep their own queues and decide what a wake
// means after park returns; none of them knows how the thread sleeps.
//
// The state is one 32-bit word, kept in the thread's record for as long as
// the record lives, and on win32 one auto-reset event beside it (posix
// sleeps on the word itself, with a futex):
//
//   word: bit 0 poked (a poke came that no watching park has looked at
//         yet), bit 1 parked (the owner is inside park and may be asleep in
//         the kernel: a post must wake it), bits 2..31 the posts not yet
//         taken, counted in units of 4. Zero in a new record.
//
// Posts are counted, so a wake the kernel makes for no reason, or a set of
// the event that a park did not wait for, is no special case: park returns
// `posted` only when it took one post off the count, and otherwise looks
// and sleeps again. Every change of the word is a seq_cst read-modify-
// write: a poster's change and the owner's move of `parked` are ordered in
// the word's modification order, so either the poster sees `parked` and
// wakes the owner, or the owner's move sees the post and does not sleep
// (tools/models/sleeper_park.pml checks this handshake, and the poke's).
//
// An interruption request is an event set (the thread's auto-reset
// interruption event) and then a poke. A park that watches that event
// ends when it is set, taking the set: posix looks at it (a take) after it
// moved `parked` in and after every wake, and a poke wakes the parked
// owner; win32 waits on it in the same kernel wait as its own event, so a
// poke needs no set of its own. A park that took the set and then finds a
// post ends `posted` and sets the event again: the set stays for whoever
// looks next.
//
// A park may watch a thread handle too (a join): it ends when that
// thread has ended, which wins over a request (a post still comes first).
// posix links
// the sleeper on the handle's object, whose end pokes every sleeper
// linked there under the object's lock (a park unlinks before it returns, so the
// poke never reaches a sleeper that left); win32 puts the handle first in
// its kernel wait.
//
// Lifetime: park may return as soon as the post is counted, before the
// poster's wake has reached the kernel; the caller of post and poke keeps
// the sleeper alive (its record referenced) until they return, so a wake
// never lands on a kernel object its owner has closed.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin::platform {

// What ended a park.
enum class park_end : std::uint8_t {
    posted,        // one post was taken off the count
    limit_passed,  // the limit passed on its own clock (never before it)
    interruption,  // the watched event was found set (its set taken)
    ended,         // the watched thread has ended
    refused,       // the watched thread handle is no open thread handle
};

class sleeper {
public:
    static constexpr std::uint32_t poked_bit = 1u;
    static constexpr std::uint32_t parked_bit = 2u;
    static constexpr std::uint32_t post_unit = 4u;

    // The sleeper whose state is `word` and `event` (the fields of a thread
    // record). Building one touches neither.
    sleeper(std::atomic<std::uint32_t>& word, handle& event) noexcept : word_(word), event_(event) {}

    // The owner's first step before its first park: makes the kernel object
    // its backend sleeps on, if it needs one and has none yet (win32: the
    // event). false when the kernel refused it; nothing else fails.
    TAVRIN_TEST_API bool ready() noexcept;

    // The owner only, after ready(). Takes one post if one is counted;
    // otherwise, when `interruption` is an event (auto-reset, waited on by
    // the owner alone) and it is set, ends with `interruption` and takes
    // the set; otherwise sleeps until one of those comes or `limit` passes
    // (a limit already passed is one look). A post wins over a set event,
    // which it leaves set. With `ended` a thread handle, it also ends when
    // that thread has ended, which wins over a set event (left set then;
    // `refused` when `ended` is no open handle; posix also refuses one of
    // another kind). Never throws. On win32 a park that watches no thread
    // may first spin for a while (see the backend).
    TAVRIN_TEST_API park_end park(kernel_limit limit, handle interruption, handle ended = nullptr) noexcept;

    // Any thread, with the sleeper kept alive until the call returns. One
    // post more on the count, and a wake when the owner is parked.
    TAVRIN_TEST_API void post() noexcept;
    // Any thread, likewise, after it set the event a park may watch: marks
    // a poke, and makes a parked owner that watches look at the event
    // again. Pokes do not count: several before a park are one.
    TAVRIN_TEST_API void poke() noexcept;

private:
    // One look at the word, shared by both backends: takes a post,
    // clearing `parked` with it (true); otherwise moves `parked` in if it
    // is not there yet, and returns false with `seen` the word's value
    // (`parked` in it) for the owner to sleep on. A failed compare-exchange
    // reads the word afresh and looks again. seq_cst, as every change of
    // the word is; taking a post acquires what its poster wrote before it
    // (a notifier's hand-over).
    bool take(std::uint32_t& seen) noexcept {
        for (;;) {
            if (seen >= post_unit) {
                if (word_.compare_exchange_weak(seen, (seen - post_unit) & ~parked_bit,
                                                std::memory_order_seq_cst))
                    return true;
            } else if (!(seen & parked_bit)) {
                if (word_.compare_exchange_weak(seen, seen | parked_bit, std::memory_order_seq_cst)) {
                    seen |= parked_bit;
                    return false;
                }
            } else {
                return false;
            }
        }
    }
    // The owner gives up without a post (its limit passed, or the watched
    // event is set): `parked` out, unless a post came meanwhile, which is
    // then taken instead (true).
    bool unpark(std::uint32_t seen) noexcept {
        for (;;) {
            if (seen >= post_unit) return take(seen);
            if (word_.compare_exchange_weak(seen, seen & ~parked_bit, std::memory_order_seq_cst))
                return false;
        }
    }

    std::atomic<std::uint32_t>& word_;
    handle& event_;  // win32: made by ready(), closed with the record; posix: unused
};

}  // namespace tavrin::platform
