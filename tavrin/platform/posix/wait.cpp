// posix backend: waiting for one or any of several objects.
//
// A wait looks at its objects from position 0 up and takes the first that
// is signalled, so the lowest position wins and only that object is
// consumed. A zero limit returns after that one look. Otherwise the waiter
// counts itself on every object, looks again, and sleeps on the words it
// saw until the earliest of its deadline and any armed timer's due time;
// after every wake it looks again from 0, whatever woke it. Objects change
// their word before they look for waiters, and a counted waiter looks with
// seq_cst loads (see blocking_wait::run), so no wake is lost between the
// look and the sleep.
//
// Two ways to sleep on several words:
//   - futex_waitv, when the kernel has it;
//   - otherwise the waiter parks on a word of its own, registered on each
//     object's list of parked waiters; a changing object stores to it and
//     wakes it. A single object needs neither: FUTEX_WAIT_BITSET on its word.
// The way is chosen by what the kernel offers. Builds with the test seams
// only also read TAVRIN_WAIT_FALLBACK: 1 in the environment when the
// library is loaded forces the second way, so that it can be tested on any
// kernel. The shipped library reads no environment.
#include <sched.h>

#if defined(TAVRIN_TEST_SEAMS)
#  include <cstdlib>
#  include <cstring>
#endif

#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform {

namespace {

using posix::kind;
using posix::object;

enum class sleep_path : int { unknown = 0, vectored = 1, parked = 2 };

// Chosen once (at load, or by the first wait if that comes first; racing
// choosers reach the same answer); relaxed: it guards no other data.
std::atomic<int> chosen_path{int(sleep_path::unknown)};

sleep_path choose_path() noexcept {
    int p = chosen_path.load(std::memory_order_relaxed);
    if (p != int(sleep_path::unknown)) return sleep_path(p);
    bool fallback = !posix::futex::vectored_wait_available();
#if defined(TAVRIN_TEST_SEAMS)
    char const* forced = std::getenv("TAVRIN_WAIT_FALLBACK");
    fallback = fallback || (forced && std::strcmp(forced, "1") == 0);
#endif
    sleep_path chosen = fallback ? sleep_path::parked : sleep_path::vectored;
    chosen_path.store(int(chosen), std::memory_order_relaxed);
    return chosen;
}

__attribute__((constructor)) void choose_path_at_load() noexcept { choose_path(); }

// What one look at an object found.
struct look {
    std::uint32_t seen;                     // its word before the look
    std::int64_t due = posix::no_deadline;  // an armed timer's due time, on its clock
    bool realtime = false;                  // `due` is on CLOCK_REALTIME, not CLOCK_MONOTONIC
};

// Whether `o` is signalled, taking it if so (consuming an auto-reset event
// or a timer). Every look at `word` is seq_cst, which a blocking waiter
// needs after it counted itself (see blocking_wait::run); seq_cst also
// gives the acquire that taking an object needs.
bool take_signalled(object& o, look& l) noexcept {
    l.due = posix::no_deadline;  // a due time seen at an earlier look may be gone
    l.realtime = false;
    switch (o.type()) {
        case kind::event:
            if (o.manual_reset()) {
                l.seen = o.word.load(std::memory_order_seq_cst);
                return (l.seen & 1u) != 0;
            } else {
                std::uint32_t expected = 1;
                if (o.word.compare_exchange_strong(expected, 0, std::memory_order_seq_cst,
                                                   std::memory_order_seq_cst))
                    return true;
                l.seen = expected;
                return false;
            }
        case kind::thread:
            l.seen = o.word.load(std::memory_order_seq_cst);
            return l.seen != 0;
        case kind::timer: {
            // The sequence first: an arming after this load changes it.
            l.seen = o.word.load(std::memory_order_seq_cst);
            std::lock_guard<std::mutex> hold(o.lock);
            if (!o.armed) return false;
            l.realtime = o.due_realtime;
            if (o.due_ns <= posix::now_ns(l.realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC)) {
                o.armed = false;
                return true;
            }
            l.due = o.due_ns;
            return false;
        }
        default:
            // A handle racing its close may decode to an object being
            // recycled: it is never signalled. Relaxed: the value is only
            // what the kernel compares before sleeping, and it compares
            // the current one.
            l.seen = o.word.load(std::memory_order_relaxed);
            return false;
    }
}

// Takes `o` if it is signalled, as above. A ThreadSanitizer runtime is told
// of the acquire: what the set of an event or the end of a thread released
// at the object happens before the taker's return.
bool take(object& o, look& l) noexcept {
    bool const taken = take_signalled(o, l);
    if (taken) sanitizer::acquire(&o);
    return taken;
}

// Undoes a take of `o`: an auto-reset event is set again and a timer armed
// again at the due time it had, each waking its waiters as a set or an
// arming does. A manual-reset event or a thread handle was not consumed.
void give_back(object& o) noexcept {
    switch (o.type()) {
        case kind::event:
            if (!o.manual_reset() && (o.word.fetch_or(1, std::memory_order_seq_cst) & 1u) == 0)
                posix::wake_waiters(o);
            return;
        case kind::timer: {
            std::lock_guard<std::mutex> hold(o.lock);
            o.armed = true;
        }
            o.word.fetch_add(1, std::memory_order_seq_cst);
            posix::wake_waiters(o);
            return;
        default:
            return;
    }
}

// The position a look from 0 that has just taken the object at `i` reports.
// A look is not one atomic step: objects at lower positions may have been
// signalled after the look passed them and before it reached `i` (set
// first, and still set). The lowest of those wins, as it would in a single
// step, and the object at `i` is given back, so that another waiter of it
// (or this waiter's next look) still finds its signal: neither a set nor an
// arming is swallowed by a waiter that reports another object.
std::uint32_t lowest_taken(std::uint32_t i, object* const* objects, look* looks) noexcept {
    for (std::uint32_t j = 0; j < i; ++j) {
        if (take(*objects[j], looks[j])) {
            give_back(*objects[i]);
            return j;
        }
    }
    return i;
}

timespec to_timespec(std::int64_t ns) noexcept {
    return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// When a blocked wait gives up: `at` on CLOCK_MONOTONIC (no_deadline:
// never), or a UTC time (nanoseconds since 1970), which the kernel's
// CLOCK_REALTIME follows through steps of the wall clock.
struct give_up_at {
    std::int64_t at;
    bool utc;

    static give_up_at never() noexcept { return {posix::no_deadline, false}; }
    clockid_t clock() const noexcept { return utc ? CLOCK_REALTIME : CLOCK_MONOTONIC; }
    // `at` on the kernel's clock (a UTC time of the test seams' adjusted
    // clock is moved onto the kernel's own).
    std::int64_t kernel_time() const noexcept {
        return utc ? seams::kernel_utc_deadline(at, [] { return posix::now_ns(CLOCK_REALTIME); }) : at;
    }
};

// The caller's objects and what it registered on them.
class blocking_wait {
public:
    blocking_wait(std::uint32_t count, object* const* objects, sleep_path path) noexcept
        : count_(count),
          objects_(objects),
          parked_(count > 1 && path == sleep_path::parked),
          vectored_(path == sleep_path::vectored) {}

    ~blocking_wait() { withdraw(); }

    // Why no wake is lost, in the C++ memory model (not only on x86).
    //
    // A changer runs C: a seq_cst change of `word` (set, arm, end), then
    // K: seq_cst loads of `waiters` and `parked`, and wakes when they are
    // not 0. This waiter runs E: a seq_cst increment of one of those counts
    // (enroll), then looks at `word` with L: seq_cst loads (an auto-reset
    // event: a compare-exchange seq_cst on success and on failure; see
    // take). All of these are in the single total order S of seq_cst
    // operations, which agrees with each thread's order of them and with
    // every object's modification order.
    //
    // Suppose L missed C (read a value of `word` older than C: L is
    // coherence-ordered before C). Both are seq_cst, so L precedes C in S;
    // E is sequenced before L and C before K, hence E < L < C < K in S. K
    // is a seq_cst load and E a seq_cst write of the count, so K cannot
    // read a value older than E (that would put K before E in S): K sees
    // this waiter counted and the changer wakes it. With an acquire look
    // instead, L would be outside S and could read the old word while K
    // reads the old count (the store-buffer pattern), which weakly ordered
    // processors do show. (Not a fence between E and L: ThreadSanitizer
    // does not model fences, and a seq_cst load costs what an acquire load
    // does on x86.)
    //
    // The park word adds one more pair. The changer exchanges 1 into it
    // (X, seq_cst, after C) and wakes only if it took out a 2; the waiter
    // clears it (Z: seq_cst store of 0) before each look and moves it
    // 0 -> 2 (P, seq_cst) before it sleeps. If X comes before Z in the
    // word's modification order, then C < X < Z < L in S and L sees C, as
    // above; if X comes after Z, either P reads X's 1 and the waiter looks
    // again, or X takes out P's 2 and wakes the sleeper. The kernel's
    // compare of the slept-on value closes the window between the last
    // look and the sleep.
    //
    std::uint32_t run(give_up_at deadline) noexcept {
        for (;;) {
            if (parked_) park_.signal.store(0, std::memory_order_seq_cst);
            // Read again at every pass: under the test seams a step of the
            // library's wall clock moves a UTC deadline's kernel time.
            std::int64_t const until = deadline.kernel_time();
            std::int64_t wake_by = deadline.utc ? posix::no_deadline : until;  // monotonic
            std::int64_t wake_by_real = deadline.utc ? until : posix::no_deadline;
            for (std::uint32_t i = 0; i < count_; ++i) {
                if (take(*objects_[i], looks_[i])) return lowest_taken(i, objects_, looks_);
                std::int64_t& earliest = looks_[i].realtime ? wake_by_real : wake_by;
                if (looks_[i].due < earliest) earliest = looks_[i].due;
            }
            if (!registered_) {
                // Counted from here on; the next look is the one that counts.
                enroll();
                continue;
            }
            if (until != posix::no_deadline && posix::now_ns(deadline.clock()) >= until) return wait_timeout;
            sleep(wake_by, wake_by_real);
        }
    }

private:
    void withdraw() noexcept {
        if (!registered_) return;
        registered_ = false;
        for (std::uint32_t i = 0; i < count_; ++i) {
            object& o = *objects_[i];
            if (parked_) {
                std::lock_guard<std::mutex> hold(o.lock);
                posix::park_node& n = nodes_[i];
                if (n.prev)
                    n.prev->next = n.next;
                else
                    o.parked_head = n.next;
                if (n.next) n.next->prev = n.prev;
                o.parked.fetch_sub(1, std::memory_order_seq_cst);
            } else {
                o.waiters.fetch_sub(1, std::memory_order_seq_cst);
            }
        }
    }

    void enroll() noexcept {
        for (std::uint32_t i = 0; i < count_; ++i) {
            object& o = *objects_[i];
            if (parked_) {
                std::lock_guard<std::mutex> hold(o.lock);
                posix::park_node& n = nodes_[i];
                n.owner = &park_;
                n.prev = nullptr;
                n.next = o.parked_head;
                if (n.next) n.next->prev = &n;
                o.parked_head = &n;
                o.parked.fetch_add(1, std::memory_order_seq_cst);
            } else {
                o.waiters.fetch_add(1, std::memory_order_seq_cst);
            }
        }
        registered_ = true;
    }

    // Sleeps until woken, or until the earlier of a monotonic and a realtime
    // time. The kernel takes one clock per sleep: a realtime time alone is
    // slept on CLOCK_REALTIME, so that the kernel follows steps of the wall
    // clock; with both, the one nearer now (a step after that choice is
    // noticed at the monotonic time, the next look).
    void sleep(std::int64_t wake_by, std::int64_t wake_by_real) noexcept {
        bool realtime = false;
        if (wake_by_real != posix::no_deadline) {
            realtime = wake_by == posix::no_deadline || wake_by_real - posix::now_ns(CLOCK_REALTIME) <
                                                            wake_by - posix::now_ns(CLOCK_MONOTONIC);
            if (realtime) wake_by = wake_by_real;
        }
        timespec limit;
        timespec const* until = nullptr;
        if (wake_by != posix::no_deadline) {
            limit = to_timespec(wake_by);
            until = &limit;
        }
        if (count_ == 1 && (!vectored_ || !until)) {
            posix::futex::wait(objects_[0]->word, looks_[0].seen, until, realtime);
        } else if (parked_) {
            std::uint32_t looking = 0;
            if (park_.signal.compare_exchange_strong(looking, 2, std::memory_order_seq_cst))
                posix::futex::wait(park_.signal, 2, until, realtime);
        } else {
            futex_waitv entries[3];
            for (std::uint32_t i = 0; i < count_; ++i)
                entries[i] = posix::futex::entry(objects_[i]->word, looks_[i].seen);
            int error = posix::futex::wait_any(entries, count_, until, realtime);
            if (error != 0 && error != EAGAIN && error != ETIMEDOUT && error != EINTR) {
                // The kernel stopped taking the call (a filter installed
                // after the probe): park instead, now and from now on.
                chosen_path.store(int(sleep_path::parked), std::memory_order_relaxed);
                withdraw();
                parked_ = true;
                vectored_ = false;
            }
        }
    }

    std::uint32_t count_;
    object* const* objects_;
    bool parked_;
    // futex_waitv even for one word when the sleep has a time: its timeout
    // is not subject to the timer slack that FUTEX_WAIT_BITSET's is (some
    // 50 us later). One word without a time sleeps in FUTEX_WAIT_BITSET,
    // which saves the kernel the copy and the allocation of a vector.
    bool vectored_;
    bool registered_ = false;
    look looks_[3];
    posix::parking park_;
    posix::park_node nodes_[3];
};

}  // namespace

namespace {

// Out of line, so that the poll paths below stay a few instructions with no
// frame to set up.
TAVRIN_NOINLINE std::uint32_t wait_blocking_until(std::uint32_t count, handle const* handles,
                                                  give_up_at deadline) noexcept {
    object* objects[3];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!(objects[i] = posix::retain(handles[i]))) {
            while (i-- > 0)
                posix::release(*objects[i]);
            return wait_failed;
        }
    }
    std::uint32_t result;
    {
        blocking_wait w(count, objects, choose_path());
        result = w.run(deadline);
    }
    for (std::uint32_t i = 0; i < count; ++i)
        posix::release(*objects[i]);
    return result;
}

std::uint32_t wait_blocking(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    give_up_at deadline = give_up_at::never();
    if (milliseconds != infinite)
        deadline.at = posix::now_ns(CLOCK_MONOTONIC) + std::int64_t(milliseconds) * 1000000;
    return wait_blocking_until(count, handles, deadline);
}

std::uint32_t wait_for_any(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    if (count == 0 || count > 3 || !handles) return wait_failed;
    if (milliseconds != 0) return wait_blocking(count, handles, milliseconds);
    // A poll: every handle checked first, then one look; no reference, no
    // registration, no syscall.
    object* objects[3];
    for (std::uint32_t i = 0; i < count; ++i)
        if (!(objects[i] = posix::decode(handles[i]))) return wait_failed;
    look looks[3];
    for (std::uint32_t i = 0; i < count; ++i)
        if (take(*objects[i], looks[i])) return lowest_taken(i, objects, looks);
    return wait_timeout;
}

}  // namespace

std::uint32_t wait_any(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    return seams::waited(count, handles, milliseconds, wait_for_any(count, handles, milliseconds));
}

std::uint32_t wait_one(handle h, std::uint32_t milliseconds) noexcept {
    if (milliseconds != 0) return wait_blocking(1, &h, milliseconds);
    // The interruption poll: the decode, then one acquire load for a
    // manual-reset event.
    object* o = posix::decode(h);
    if (!o) return wait_failed;
    if (o->type() == kind::event && o->manual_reset()) {
        if ((o->word.load(std::memory_order_acquire) & 1u) == 0) return wait_timeout;
        sanitizer::acquire(o);
        return 0;
    }
    look l;
    return take(*o, l) ? 0 : wait_timeout;
}

// ---- Waiting within a limit ----------------------------------------------
//
// The limit is the absolute deadline of the sleep itself, on the clock it
// names: CLOCK_MONOTONIC for a length, CLOCK_REALTIME for a UTC deadline,
// which the kernel then follows through steps of the wall clock. A futex
// wait takes it as it is, with no rounding and no timer object; with no
// handles the thread sleeps on a word nobody wakes. Either way the clock
// is read again when the sleep ends, and a limit that has not passed by
// it is slept again.

namespace {

bool answers(std::uint32_t count, std::uint32_t r) noexcept { return r < count || r == wait_failed; }

// Milliseconds for the seams' record of a sleep of `ns` (> 0), rounded up.
std::uint32_t ms_for(std::int64_t ns) noexcept {
    std::int64_t const ms = (ns + 999999) / 1000000;
    return ms > std::int64_t(0xFFFFFFFE) ? 0xFFFFFFFEu : std::uint32_t(ms);
}

#if defined(TAVRIN_TEST_SEAMS)
// An object that is never signalled and whose word moves whenever the test
// seams move the library's wall clock: a UTC wait sleeps on it too, so
// that it wakes and sleeps again until its deadline's new kernel time, as
// a step of the real wall clock moves the kernel's own sleep. Made when
// the library is loaded (so no wait makes it), kept for the life of the
// process, counted by no seam; null if it could not be made.
handle clock_watch = nullptr;

__attribute__((constructor)) void make_clock_watch() noexcept {
    posix::object* o;
    clock_watch = posix::open_object(kind::timer, 0, 1, &o);
}

handle clock_watch_handle() noexcept { return clock_watch; }
#else
constexpr handle clock_watch_handle() noexcept { return nullptr; }
#endif

// One sleep until `deadline`, on the handles or alone.
std::uint32_t pass_until(std::uint32_t count, handle const* handles, give_up_at deadline,
                         std::int64_t left) noexcept {
    handle all[3] = {count > 0 ? handles[0] : nullptr, count > 1 ? handles[1] : nullptr, nullptr};
    std::uint32_t looked_at = count;
    if (deadline.utc) {
        if (handle const watch = clock_watch_handle()) all[looked_at++] = watch;
    }
    if (looked_at == 0) {
        seams::slept(ms_for(left), true);
        // A word nobody wakes: the sleep ends at the deadline, on the
        // same absolute timeout a wait on objects takes.
        thread_local posix::futex::word idle{0};
        std::int64_t const at = deadline.kernel_time();
        timespec const until = to_timespec(at);
        bool const vectored = choose_path() == sleep_path::vectored;
        while (posix::now_ns(deadline.clock()) < at) {
            futex_waitv entry = posix::futex::entry(idle, 0);
            int const error = vectored ? posix::futex::wait_any(&entry, 1, &until, deadline.utc)
                                       : posix::futex::wait(idle, 0, &until, deadline.utc);
            if (error == ETIMEDOUT) break;
        }
        return wait_timeout;
    }
    std::uint32_t const r = wait_blocking_until(looked_at, all, deadline);
    return seams::waited(count, handles, ms_for(left), r < count || r == wait_failed ? r : wait_timeout,
                         true);
}

std::uint32_t wait_without_limit(std::uint32_t count, handle const* handles) noexcept {
    if (count > 0)
        return seams::waited(count, handles, infinite,
                             wait_blocking_until(count, handles, give_up_at::never()), true);
    for (;;) {
        std::int64_t const longest = std::int64_t(0xFFFFFFFE) * 1000000;
        pass_until(0, nullptr, {posix::now_ns(CLOCK_MONOTONIC) + longest, false}, longest);
    }
}

std::uint32_t wait_within(std::uint32_t count, handle const* handles, kernel_limit limit) noexcept {
    if (limit.clock == kernel_limit::clock_kind::none) return wait_without_limit(count, handles);
    give_up_at const deadline{limit.at, limit.clock == kernel_limit::clock_kind::utc};
    std::int64_t left = ns_left(limit);
    if (left <= 0) {  // one look (a thread with nothing to look at yields)
        if (count == 0) {
            seams::slept(0, true);
            sched_yield();
            return wait_timeout;
        }
        return seams::waited(count, handles, 0, wait_for_any(count, handles, 0), true);
    }
    do {
        std::uint32_t const r = pass_until(count, handles, deadline, left);
        if (answers(count, r)) return r;
        left = ns_left(limit);
    } while (left > 0);
    return wait_timeout;
}

}  // namespace

#if defined(TAVRIN_TEST_SEAMS)
void seams::wall_clock_moved() noexcept {
    posix::object* o = clock_watch ? posix::decode(clock_watch) : nullptr;
    if (!o) return;
    // As an arming does: the word first, then the wake, so that a waiter
    // that looked before the change sleeps on a value that is gone.
    o->word.fetch_add(1, std::memory_order_seq_cst);
    posix::wake_waiters(*o);
}
#endif

std::uint32_t wait_until(std::uint32_t count, handle const* handles, kernel_limit limit) noexcept {
    std::uint32_t const r =
        count > 2 || (count > 0 && !handles) ? wait_failed : wait_within(count, handles, limit);
    seams::wait_ends();
    return r;
}

#if defined(TAVRIN_TEST_SEAMS)
char const* seams::wait_path_name() noexcept {
    return choose_path() == sleep_path::parked ? "park-word" : "futex_waitv";
}
#endif

}  // namespace tavrin::platform
