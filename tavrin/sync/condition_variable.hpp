// tavrin::condition_variable: waits on any lock, and every wait is an
// interruption point.
//
// Synopsis
//
//   namespace tavrin {
//   class condition_variable {       // any BasicLockable Lock
//   public:
//       condition_variable() noexcept;
//       ~condition_variable();          // once every waiter was notified
//       void notify_one() noexcept;
//       void notify_all() noexcept;
//       void wait(Lock& lock);
//       void wait(Lock& lock, Predicate pred);
//       std::cv_status wait_for(Lock& lock, D const& length);
//       bool wait_for(Lock& lock, D const& length, Predicate pred);
//       std::cv_status wait_until(Lock& lock, T const& deadline);
//       bool wait_until(Lock& lock, T const& deadline, Predicate pred);
//       bool wait(Lock& lock, std::stop_token stop, Predicate pred);
//       bool wait_for(Lock& lock, std::stop_token stop, D const& length, Predicate pred);
//       bool wait_until(Lock& lock, std::stop_token stop, T const& deadline, Predicate pred);
//   };
//   }
//
// It works with any BasicLockable (a tavrin::mutex, a std::unique_lock of
// a std::mutex, ...), as std::condition_variable_any does: each wait
// releases the lock, sleeps, and takes the lock back before it returns or
// raises.
//
// What callers may rely on:
//   - No lost wake-up: a notify that comes after a waiter released its lock
//     (the usual "change the state under the lock, then notify") wakes it,
//     or another thread that was waiting at the time. notify_one wakes one
//     waiter, notify_all every thread waiting when it was called. Spurious
//     wake-ups can happen; the forms with a predicate hide them.
//   - Interruption: while interruption is enabled for the waiting thread,
//     thread::interrupt() ends the wait promptly; the wait takes the lock
//     back, consumes the request and raises thread_interrupted. A request
//     made while interruption is disabled leaves the wait alone and stays
//     pending. A request racing a notify_one is delivered now (the notify
//     then goes on to another waiter) or, when the notify chose this waiter
//     first, stays pending and the wait returns as notified; neither is
//     dropped.
//     A thread the library did not start waits with interruption disabled,
//     as everywhere else.
//   - Time limits: the forms of tavrin/wait/interruptible_wait.hpp, each
//     on its clock; the predicate forms of wait_for fix their limit once, at
//     the call. Another clock's point is waited for one length at a time
//     (what is left on that clock): when a length passes before that clock
//     has reached the point, the plain form returns no_timeout, a spurious
//     wake-up, and the predicate form looks at its predicate and waits
//     again, so a notify is never lost between two lengths. A limit already
//     passed still releases and retakes the lock. Timed forms return
//     std::cv_status::timeout only when the limit passed without a notify,
//     and the predicate forms the predicate's last value.
//   - Cost: notify_one and notify_all with nobody waiting are one atomic
//     load, with no lock and no call into the kernel. A wait costs its own
//     queue entry and a park on its thread's sleeper (one per thread: on
//     posix a word of its record, on win32 that word and one event, made at
//     the thread's first wait); with interruption enabled the park also
//     watches the thread's interruption event (on win32 in the same kernel
//     wait), so a request ends it. On win32 the park comes after a short look for a post that makes
//     the kernel wait unnecessary: some 15 microseconds of spinning at most
//     when the process has another processor, two yields when it has one.
//     A notify posts exactly the waiters it takes off the queue (notify_all
//     as a tree: each woken waiter posts the next two), so the cost of a
//     wait never grows with other objects' waiters or the process's thread
//     count.
//   - A waiting thread gets a record if it has none (as this_thread::get_id
//     does), and its sleeper lives as long as that record: the first wait
//     may raise std::bad_alloc or thread_resource_error (win32: its event
//     refused). Errors of the clock pass out, unless a notify chose the
//     waiter first (the wait then returns as notified); in every case the
//     lock is held again.
//   - The lock's own errors: a wait never ends without the lock held. When
//     the lock's lock() raises as the wait takes it back, whichever way the
//     wait ended (notified, its limit passed, interrupted, an error on its
//     way out), the process ends in std::terminate, as for
//     std::condition_variable_any. An unlock() that raises (no BasicLockable
//     does) ends the wait before it began: its exception passes out, the
//     lock as that unlock() left it, and the object keeps no trace of the
//     wait; a notify that chose it meanwhile is spent on it.
// Destruction: as the standard allows, the object may be destroyed as soon
// as every waiter has been notified (for instance right after a notify_all
// under the lock, before any waiter has taken the lock back). A waiter
// never touches the object once a notify chose it; the destructor waits
// for a waiter whose limit passed or that was interrupted at that moment
// until it has let go of the object. Destroying the object while a thread
// still waits on it is an error of the caller; such a waiter is woken as by
// notify_all rather than left to touch freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/stop_watch.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

class TAVRIN_API condition_variable {
public:
    condition_variable() noexcept = default;
    // Every waiter must have been notified (or have ended its wait); they
    // may still be on their way out, to take their locks back. A notified
    // waiter never looks at the object again; one whose limit passed or
    // that was interrupted just then is waited for here until it has let
    // go of the object (a few instructions under the internal lock).
    ~condition_variable() {
        if (waiters_.load(std::memory_order_seq_cst) != 0) retire();
    }
    condition_variable(condition_variable const&) = delete;
    condition_variable& operator=(condition_variable const&) = delete;

    void notify_one() noexcept {
        if (waiters_.load(std::memory_order_seq_cst) != 0) wake(false);
    }
    void notify_all() noexcept {
        if (waiters_.load(std::memory_order_seq_cst) != 0) wake(true);
    }

    template <class Lock>
    void wait(Lock& lock) {
        block(lock, detail::wait_limit::none());
    }
    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate pred) {
        while (!pred())
            wait(lock);
    }

    template <class Lock>
    std::cv_status wait_for(Lock& lock, posix_time::time_span const& d) {
        return block(lock, detail::wait_limit::of(d)) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <class Lock, class Rep, class Period>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& d) {
        return wait_for(lock, posix_time::from_duration(d));
    }
    // The limit is fixed once, on the monotonic clock, when the call begins.
    template <class Lock, class Predicate>
    bool wait_for(Lock& lock, posix_time::time_span const& d, Predicate pred) {
        detail::wait_limit const limit = detail::wait_limit::of(d);
        while (!pred()) {
            if (!block(lock, limit)) return pred();
        }
        return true;
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& d, Predicate pred) {
        return wait_for(lock, posix_time::from_duration(d), std::move(pred));
    }

    template <class Lock>
    std::cv_status wait_until(Lock& lock, posix_time::ptime const& t) {
        return block(lock, detail::utc_clock_checked(detail::wait_limit::of(t))) ? std::cv_status::no_timeout
                                                                                 : std::cv_status::timeout;
    }
    // A time point of another clock is waited for one length at a time: the
    // length left on that clock, measured on the monotonic clock. When it
    // has passed and that clock has not reached `t` yet, the call returns
    // no_timeout (a spurious wake-up), so that the caller looks at its
    // state again with the lock held; a loop around the wait, or the form
    // with a predicate, goes on with the next length. The waiter stays on
    // the queue for the whole of each length, so no notify finds it gone.
    template <class Lock, class Clock, class Duration>
    std::cv_status wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> const& t) {
        if constexpr (!detail::foreign_time_point<std::chrono::time_point<Clock, Duration>>) {
            return block(lock, detail::utc_clock_checked(detail::wait_limit::of(t)))
                       ? std::cv_status::no_timeout
                       : std::cv_status::timeout;
        } else {
            if (block(lock, detail::wait_limit::of(detail::left_until(Clock::now(), t).length)))
                return std::cv_status::no_timeout;
            return detail::left_until(Clock::now(), t).passed ? std::cv_status::timeout
                                                              : std::cv_status::no_timeout;
        }
    }
    // The predicate is looked at after every wake-up and every length.
    template <class Lock, class TimePoint, class Predicate>
    bool wait_until(Lock& lock, TimePoint const& t, Predicate pred) {
        while (!pred()) {
            if (wait_until(lock, t) == std::cv_status::timeout) return pred();
        }
        return true;
    }

    // The stop-token forms, as std::condition_variable_any has them: a stop
    // request on `stop` ends the wait (the thread's own interruption aside)
    // and the call returns pred(), without raising; stop_requested() before
    // each wait, and pred() before each too, as the standard writes them.
    // A stop on `stop` is no interruption request: it reaches only this
    // wait. For its length the wait registers a std::stop_callback on
    // `stop` that notifies the object, so other waiters of it may see a
    // spurious wake-up then; on win32, whose run-time's stop_callback can
    // hang in its destructor, it looks at the token every 5 ms instead.
    template <class Lock, class Predicate>
    bool wait(Lock& lock, std::stop_token stop, Predicate pred) {
        return wait_stoppable(lock, stop, detail::wait_limit::none(), pred);
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::stop_token stop, std::chrono::duration<Rep, Period> const& d,
                  Predicate pred) {
        return wait_stoppable(lock, stop, detail::wait_limit::of(d), pred);
    }
    template <class Lock, class Predicate>
    bool wait_for(Lock& lock, std::stop_token stop, posix_time::time_span const& d, Predicate pred) {
        return wait_stoppable(lock, stop, detail::wait_limit::of(d), pred);
    }
    template <class Lock, class Predicate>
    bool wait_until(Lock& lock, std::stop_token stop, posix_time::ptime const& t, Predicate pred) {
        return wait_stoppable(lock, stop, detail::utc_clock_checked(detail::wait_limit::of(t)), pred);
    }
    // A time point of another clock is waited for one length at a time, as
    // in the form without a token.
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::stop_token stop, std::chrono::time_point<Clock, Duration> const& t,
                    Predicate pred) {
        if constexpr (!detail::foreign_time_point<std::chrono::time_point<Clock, Duration>>) {
            return wait_stoppable(lock, stop, detail::utc_clock_checked(detail::wait_limit::of(t)), pred);
        } else {
            // One length at a time, each a wait of the stop-token loop, until
            // that clock has reached `t` or stop was requested.
            while (!stop.stop_requested()) {
                auto const left = detail::left_until(Clock::now(), t);
                if (left.passed) return pred();
                if (wait_stoppable(lock, stop, detail::wait_limit::of(left.length), pred)) return true;
            }
            return pred();
        }
    }

private:
    // The callback a stop-token form registers for its length: notifies
    // every waiter once stop was requested. It reads the count by a
    // read-modify-write: a waiter's count (enqueue's read-modify-write)
    // that comes after it in the count's order reads from it, so the
    // request happens before that waiter's look in block (with a token);
    // one that comes before is seen here and woken.
    struct notify_on_stop {
        condition_variable* cv;
        void operator()() const noexcept {
            if (cv->waiters_.fetch_add(0, std::memory_order_seq_cst) != 0) cv->wake(true);
        }
    };

    // The stop-token forms' loop, as the standard writes it, with the
    // token watched (detail::stop_watch) for its length. A block that ends
    // without a notify ends the loop once the limit passed; before (a
    // slice of a polling watch ended) the loop looks again.
    template <class Lock, class Predicate>
    bool wait_stoppable(Lock& lock, std::stop_token const& stop, detail::wait_limit limit, Predicate& pred) {
        detail::stop_watch<notify_on_stop> const watch(stop, notify_on_stop{this});
        while (!stop.stop_requested()) {
            if (pred()) return true;
            if (!block(lock, watch.slice(limit), &stop) && detail::limit_passed(limit)) return pred();
        }
        return pred();
    }

    // Where a queue entry stands. Every entry begins waiting and ends in
    // exactly one of the other two, by one compare-exchange (acq_rel): a
    // notifier moves it to notified under lock_, its waiter to leaving
    // without it (settle, in the source, is the one place either happens).
    //   waiting   on the queue; a notify may choose it.
    //   notified  a notify chose it: the notifier unlinked and uncounted
    //             it, and it (or, in a notify_all, the parent in the
    //             notify's tree) posts the waiter's sleeper once. The waiter
    //             takes that post before it leaves, whatever else ended
    //             its park, and never touches the object again.
    //   leaving   its waiter gave up first (its limit passed, a request
    //             came): no notify chooses it; the waiter unlinks it under
    //             lock_ and uncounts itself last.
    enum class phase : std::uint8_t { waiting, notified, leaving };

    // A waiter's entry in the queue, on the waiting thread's stack for the
    // length of its wait.
    struct waiter {
        waiter* next = nullptr;
        waiter* prev = nullptr;
        // The waiting thread's record, whose sleeper takes the post. The
        // notifier takes a reference to it when it chooses the entry and
        // the poster drops it after its post, so the sleeper outlives
        // every post to it.
        detail::thread_data_base* record = nullptr;
        bool linked = false;  // under lock_: on the queue
        // The chosen waiters this waiter posts once it took its own post,
        // written by the notifier under lock_ before it posts the first of
        // them: a notify_all wakes its waiters as a tree, so the posts are
        // spread over the woken threads instead of made one by one by the
        // notifier. Read before the first of those posts (the entry may be
        // gone once its own waiter took its post).
        waiter* relay[2] = {nullptr, nullptr};
        std::atomic<phase> state{phase::waiting};
    };

    // Releases `lock` for the length of the wait and takes it back on every
    // way out; true when notified, false when the limit passed. A wait
    // cannot end without the lock held: a re-lock that raises ends the
    // process (std::terminate, from the guard's noexcept destructor),
    // whether the wait returns or raises. A release that raises withdraws
    // the entry first, and the exception passes out. With a `stop` token
    // (the stop-token forms) the wait does not sleep once stop was
    // requested there, and returns true: the request's callback notifies
    // after the request is made, so a waiter counted before that notify
    // looks for waiters is woken by it, and one counted after it sees the
    // request here (see notify_on_stop).
    template <class Lock>
    bool block(Lock& lock, detail::wait_limit limit, std::stop_token const* stop = nullptr) {
        waiter self;
        enqueue(self);  // may raise; the lock is still held then
        struct relock {
            Lock& lock;
            ~relock() noexcept { lock.lock(); }
        };
        try {
            lock.unlock();
        } catch (...) {
            withdraw(self);
            throw;
        }
        relock again{lock};
        if (stop != nullptr && stop->stop_requested()) {
            withdraw(self);
            return true;
        }
        return sleep(self, limit);
    }

    // Puts `self` at the tail of the queue (with its thread's record, whose
    // sleeper is made ready at the thread's first wait) and counts it.
    void enqueue(waiter& self);
    // After the caller's unlock() raised, or a stop was found requested
    // before the park: takes `self` off the queue and uncounts it; when a
    // notify chose it meanwhile (whose notifier did both), takes that
    // notify's post instead (the notify is spent on it).
    void withdraw(waiter& self) noexcept;
    // The one blocking step of every wait; see the source.
    bool sleep(waiter& self, detail::wait_limit limit);
    // After the park ended without the notify's post: true when the waiter
    // left the queue itself (no notify chose it), false when a notify chose
    // it first (it has then taken the post and relayed).
    bool leave(waiter& self) noexcept;
    void unlink(waiter& w) noexcept;
    void wake(bool all) noexcept;
    // The destructor's slow path: waits until no waiter counts any more.
    void retire() noexcept;

    // Guards the queue (head_, tail_, the links and linked flags of its
    // entries) and the notifiers' choices.
    mutex lock_;
    waiter* head_ = nullptr;
    waiter* tail_ = nullptr;
    // waiters_ (bits 0..30): the waiters that may still touch the object:
    // counted by enqueue under lock_, uncounted by the notifier that chose
    // the entry (under lock_) or by a leaving waiter as its very last step
    // (after it let lock_ go). Bit 31: the destructor sleeps on the word
    // until the count is 0, woken by the waiter that takes it there. All
    // changes and notify's load without the lock are seq_cst.
    // A waiter counts itself before it releases the caller's lock, so a
    // notifier that took that lock later (or whose seq_cst load comes after
    // the count in the single total order) sees it and wakes it; a notify
    // that reads 0 had nobody it owed a wake-up to.
    static constexpr std::uint32_t retiring = 1u << 31;
    std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace tavrin
