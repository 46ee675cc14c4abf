// win32 backend: a thread's sleeper is its word and one auto-reset event
// (platform/internal/sleeper.hpp has the word's bits).
//
// The owner moves `parked` into the word before it waits on the event; a
// poster changes the word first and sets the event only when the value it
// replaced had `parked`. A set that the owner no longer waits for (it took
// the post from the word and left first) stays in the event and ends the
// owner's next kernel wait early; the owner then finds the word unchanged
// and waits again. The poster's caller keeps the event alive until the set
// returns, so the set never lands on a handle the owner closed.
//
// Before it moves `parked` in, a park looks at the word for a while: a
// kernel wait and a set each cost a kernel transition (under wine a server
// round trip of tens of microseconds), which a short look often saves on
// both sides. 500 rounds of spin_pause are some 15 microseconds: long
// enough for a partner that is awake to answer. A park that watches the
// interruption event also ends its look on a poke, whose set its kernel
// wait then finds at once, so an interruption is not held up by the look.
// A process on one processor does not spin (the partner cannot run
// meanwhile); it gives the processor up twice instead, so that a partner
// made ready by this thread's last post runs now and may post back before
// this thread sleeps.
#include <windows.h>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/sleeper.hpp"

namespace tavrin::platform {

namespace {

constexpr std::uint32_t spin_rounds = 500;
constexpr int one_processor_yields = 2;

// spin_rounds when another processor can run the poster meanwhile, 0 on
// one processor. The affinity set is read again once a second at most (it
// is a kernel call); relaxed: a stale answer costs one park a look it did
// not need, or a kernel wait a look would have saved.
std::uint32_t look_rounds() noexcept {
    static std::atomic<std::uint32_t> rounds{0};
    static std::atomic<std::uint32_t> checked_at{0};  // tick count of the last reading, odd; 0: none
    std::uint32_t const now = tick_count() | 1u;
    std::uint32_t last = checked_at.load(std::memory_order_relaxed);
    if ((last == 0 || now - last > 1000) &&
        checked_at.compare_exchange_strong(last, now, std::memory_order_relaxed))
        rounds.store(usable_processor_count() > 1 ? spin_rounds : 0, std::memory_order_relaxed);
    return rounds.load(std::memory_order_relaxed);
}

// Whether the look can stop: a post is counted, or a park that watches the
// interruption event finds a poke that no such look took out yet (its
// event's set came first, so the kernel wait that follows ends at once,
// unless a wait on a caller's handle took that set). The poke is taken
// out: the park's kernel wait looks at the event for it. Relaxed loads:
// the take and the wait that follow order.
bool answered(std::atomic<std::uint32_t>& word, std::uint32_t poke) noexcept {
    std::uint32_t const w = word.load(std::memory_order_relaxed);
    if (w >= sleeper::post_unit) return true;
    if ((w & poke) == 0) return false;
    (void)word.fetch_and(~sleeper::poked_bit, std::memory_order_seq_cst);
    return true;
}

// The look before a park commits: true as soon as it can stop.
bool looked(std::atomic<std::uint32_t>& word, bool watching) noexcept {
    std::uint32_t const poke = watching ? sleeper::poked_bit : 0u;
    std::uint32_t const rounds = look_rounds();
    for (std::uint32_t i = 0; i < rounds; ++i) {
        if (answered(word, poke)) return true;
        spin_pause();
    }
    if (rounds != 0) return false;
    for (int i = 0; i < one_processor_yields; ++i) {
        if (answered(word, poke)) return true;
        yield_processor();
    }
    return false;
}

}  // namespace

bool sleeper::ready() noexcept {
    if (!event_) event_ = create_event(false, false);
    return event_ != nullptr;
}

// The kernel wait is on a watched thread's handle, the sleeper's event
// and, when the park watches one, the interruption event, in that order
// (the lower position wins, and only the object at that position has its
// set taken: both events are auto-reset, a thread handle stays signalled).
// A set of the interruption event taken when a post came after all goes
// back. A join has nothing to meet by looking at the word first: a park
// that watches a thread does not spin.
park_end sleeper::park(kernel_limit limit, handle interruption, handle ended) noexcept {
    if (!ended) (void)looked(word_, interruption != nullptr);
    handle handles[3];
    std::uint32_t count = 0;
    if (ended) handles[count++] = ended;
    std::uint32_t const own = count;
    handles[count++] = event_;
    if (interruption) handles[count++] = interruption;
    // What a kernel wait's answer other than the own event ends the park
    // with, unless a post came meanwhile. A thread handle that cannot be
    // waited on fails at once again: the caller hears so.
    auto why = [&](std::uint32_t r) noexcept {
        if (r == wait_timeout) return park_end::limit_passed;
        if (r >= count) return park_end::refused;
        return ended && r == 0 ? park_end::ended : park_end::interruption;
    };
    std::uint32_t seen = word_.load(std::memory_order_seq_cst);
    for (;;) {
        if (take(seen)) return park_end::posted;
        std::uint32_t const r = wait_until(count, handles, limit);
        // The events alone cannot fail while they live: without a thread
        // handle, give the processor up rather than spin, and look again.
        if (r == own || (r >= count && r != wait_timeout && !ended)) {
            if (r != own) Sleep(1);
            seen = word_.load(std::memory_order_seq_cst);
            continue;
        }
        park_end const end = why(r);
        if (!unpark(word_.load(std::memory_order_seq_cst))) return end;
        if (end == park_end::interruption) set_event(interruption);
        return park_end::posted;
    }
}

void sleeper::post() noexcept {
    if (word_.fetch_add(post_unit, std::memory_order_seq_cst) & parked_bit) set_event(event_);
}

// A watching park has the interruption event in its kernel wait, whose set
// came before this: the poke only marks the word, which ends the look of a
// park that watches.
void sleeper::poke() noexcept { word_.fetch_or(poked_bit, std::memory_order_seq_cst); }

}  // namespace tavrin::platform
