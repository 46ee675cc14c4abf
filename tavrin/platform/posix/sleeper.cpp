// posix backend: a thread's sleeper is its word alone, slept on with a
// futex (platform/internal/sleeper.hpp has the word's bits).
//
// The owner moves `parked` into the word before it sleeps and sleeps only
// while the word still holds the value with it; a poster changes the word
// first and wakes only when the value it replaced had `parked`. The kernel
// compares the word under the lock its wake takes, so a change between the
// owner's last look and its sleep makes the sleep return at once. A wake
// names the word's address only: one that comes after the owner took its
// post and left touches no memory.
#include <time.h>

#include <algorithm>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/internal/sleeper.hpp"
#include "tavrin/platform/posix/futex.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform {

namespace {

// A timed sleep goes through futex_waitv where the kernel has it: its
// timeout is not subject to the timer slack that FUTEX_WAIT_BITSET's is
// (some 50 us later). Probed once; relaxed: racing probes agree.
bool vectored() noexcept {
    static std::atomic<int> known{0};  // 0 not probed, 1 yes, 2 no
    int k = known.load(std::memory_order_relaxed);
    if (k == 0) {
        k = posix::futex::vectored_wait_available() ? 1 : 2;
        known.store(k, std::memory_order_relaxed);
    }
    return k == 1;
}

#if defined(TAVRIN_TEST_SEAMS)
// The longest sleep until a UTC limit in builds with the test seams: a
// step of the seams' clock moves no kernel timeout, so the sleep ends this
// soon and the park's look at its limit reads the stepped clock.
constexpr std::int64_t seams_utc_slice_ns = 10000000;
#endif

// One sleep on `word` while it holds `seen`, until woken or `limit` (not
// none) reaches its kernel time. A UTC limit is slept on CLOCK_REALTIME,
// which the kernel follows through steps of the wall clock (under the test
// seams, the adjusted clock's deadline moved onto the kernel's, read again
// at every pass).
void sleep_until(std::atomic<std::uint32_t>& word, std::uint32_t seen, kernel_limit limit) noexcept {
    bool const utc = limit.clock == kernel_limit::clock_kind::utc;
    std::int64_t at = limit.at;
    if (utc) {
        at = seams::kernel_utc_deadline(limit.at, [] { return posix::now_ns(CLOCK_REALTIME); });
#if defined(TAVRIN_TEST_SEAMS)
        at = std::min(at, posix::now_ns(CLOCK_REALTIME) + seams_utc_slice_ns);
#endif
    }
    if (at < 0) at = 0;  // long past: the kernel ends the sleep at once
    timespec const until{time_t(at / 1000000000), long(at % 1000000000)};
    if (vectored()) {
        futex_waitv entry = posix::futex::entry(word, seen);
        (void)posix::futex::wait_any(&entry, 1, &until, utc);
    } else {
        (void)posix::futex::wait(word, seen, &until, utc);
    }
}

// A watched thread's object, with this sleeper linked on its list of
// parked waiters for the length of a park: the object's change (the
// thread's end) pokes the sleeper under the list lock, and the unlink
// takes that lock, so no poke reaches the sleeper after the park returned.
// The object is held by a reference of its own meanwhile.
class watched_thread {
public:
    watched_thread(handle h, sleeper& self) noexcept : object_(h ? posix::retain(h) : nullptr) {
        if (!object_) return;
        if (object_->type() != posix::kind::thread) {
            posix::release(*object_);
            object_ = nullptr;
            return;
        }
        node_.poked = &self;
        std::lock_guard<std::mutex> hold(object_->lock);
        node_.next = object_->parked_head;
        if (node_.next) node_.next->prev = &node_;
        object_->parked_head = &node_;
        object_->parked.fetch_add(1, std::memory_order_seq_cst);
    }
    ~watched_thread() {
        if (!object_) return;
        {
            std::lock_guard<std::mutex> hold(object_->lock);
            if (node_.prev)
                node_.prev->next = node_.next;
            else
                object_->parked_head = node_.next;
            if (node_.next) node_.next->prev = node_.prev;
            object_->parked.fetch_sub(1, std::memory_order_seq_cst);
        }
        posix::release(*object_);
    }
    watched_thread(watched_thread const&) = delete;
    watched_thread& operator=(watched_thread const&) = delete;

    bool linked() const noexcept { return object_ != nullptr; }
    // The thread has ended (seq_cst, after the link: either this sees the
    // end's store, or the end's load of `parked` sees the link and pokes).
    // What the thread did is ordered before, in a ThreadSanitizer
    // runtime's view too.
    bool ended() const noexcept {
        if (object_->word.load(std::memory_order_seq_cst) == 0) return false;
        sanitizer::acquire(object_);
        return true;
    }

private:
    posix::object* object_;
    posix::park_node node_;
};

// What ends a park without a post, looked at in this order: the watched
// thread's end, the interruption event (the look takes its set), the
// limit. false when nothing does yet.
bool over(watched_thread const& thread, handle interruption, kernel_limit limit, park_end& why) noexcept {
    if (thread.linked() && thread.ended())
        why = park_end::ended;
    else if (interruption && wait_one(interruption, 0) == 0)
        why = park_end::interruption;
    else if (limit.clock != kernel_limit::clock_kind::none && ns_left(limit) <= 0)
        why = park_end::limit_passed;
    else
        return false;
    return true;
}

// How a park that `why` ends without a post ends: as `why`, unless the
// owner's unpark took a post that came meanwhile, which wins, the set of
// the interruption event the look took going back.
park_end given_up(bool took_post, park_end why, handle interruption) noexcept {
    if (!took_post) return why;
    if (why == park_end::interruption) set_event(interruption);
    return park_end::posted;
}

}  // namespace

// The word is all there is: no kernel object, and the event slot stays empty.
bool sleeper::ready() noexcept { return event_ == nullptr; }

// With an event or a thread to watch, the owner looks at them after it
// moved `parked` in and after every wake, and takes the poke bit out
// before each look: a poke that the take of the bit reads (seq_cst) comes
// after its poster's set (or the thread's end), so the look sees it; a
// poke after the take changes the word again and ends the next sleep (the
// poker wakes a parked owner).
park_end sleeper::park(kernel_limit limit, handle interruption, handle ended) noexcept {
    watched_thread const thread(ended, *this);
    if (ended && !thread.linked()) return park_end::refused;
    bool const watching = interruption || ended;
    std::uint32_t seen = word_.load(std::memory_order_seq_cst);
    for (;;) {
        if (take(seen)) return park_end::posted;
        if (watching && (seen & poked_bit)) {
            seen = word_.fetch_and(~poked_bit, std::memory_order_seq_cst) & ~poked_bit;
            continue;  // a post may have come with it
        }
        park_end why = park_end::posted;
        if (over(thread, interruption, limit, why)) return given_up(unpark(seen), why, interruption);
        if (limit.clock == kernel_limit::clock_kind::none)
            posix::futex::wait(word_, seen, nullptr);
        else
            sleep_until(word_, seen, limit);
        seen = word_.load(std::memory_order_seq_cst);
    }
}

void sleeper::post() noexcept {
    if (word_.fetch_add(post_unit, std::memory_order_seq_cst) & parked_bit) posix::futex::wake(word_, 1);
}

// A parked owner sleeps on the word; the poke bit's move from 0 to 1 is
// what changes it. One that is already set was made by an earlier poke
// that woke the owner (or found it not parked), and a watching owner takes
// the bit out before it looks at its event: no second wake is needed.
void sleeper::poke() noexcept {
    std::uint32_t const old = word_.fetch_or(poked_bit, std::memory_order_seq_cst);
    if ((old & (parked_bit | poked_bit)) == parked_bit) posix::futex::wake(word_, 1);
}

}  // namespace tavrin::platform
