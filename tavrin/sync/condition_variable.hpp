// tavrin::condition_variable: waits on any lock, and every wait is an
// interruption point.
//
// Synopsis
//
//   namespace tavrin {
//   class condition_variable {       // any BasicLockable Lock
//   public:
//       condition_variable() noexcept;
//       void notify_one() noexcept;
//       void notify_all() noexcept;
//       void wait(Lock& lock);
//       void wait(Lock& lock, Predicate pred);
//       std::cv_status wait_for(Lock& lock, D const& length);
//       bool wait_for(Lock& lock, D const& length, Predicate pred);
//       std::cv_status wait_until(Lock& lock, T const& deadline);
//       bool wait_until(Lock& lock, T const& deadline, Predicate pred);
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
//     then goes on to another waiter) or stays pending; neither is dropped.
//     A thread the library did not start waits with interruption disabled,
//     as everywhere else.
//   - Time limits: the forms of tavrin/wait/interruptible_wait.hpp, each
//     on its clock (another clock's point checked again after every wake).
//     A limit already passed still releases and retakes the lock. Timed forms
//     return std::cv_status::timeout only when the limit passed without a
//     notify, and the predicate forms the predicate's last value.
//   - Cost: notify_one and notify_all with nobody waiting are one atomic
//     load, with no lock and no call into the kernel. A wait costs its own
//     queue entry and a kernel wait on its thread's wake event (made once
//     per thread, at its first wait) together with its interruption event
//     (on win32 after a short look, some 15 microseconds at most, for a
//     notify that makes the kernel wait unnecessary; an interruption
//     reaches the wait once it sleeps);
//     a notify wakes exactly the waiters it takes off the queue, so the cost
//     of a wait never grows with other objects' waiters or the process's
//     thread count.
//   - A waiting thread gets a record if it has none (as this_thread::get_id
//     does), and its wake event lives as long as that record: the first
//     wait may raise std::bad_alloc or thread_resource_error. Errors of the
//     clock pass out; in every case the lock is held again.
// Destroying a condition_variable while a thread waits on it is an error of
// the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

class TAVRIN_API condition_variable {
public:
    condition_variable() noexcept = default;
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
        block(lock, detail::no_wait_limit);
    }
    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate pred) {
        while (!pred())
            wait(lock);
    }

    template <class Lock>
    std::cv_status wait_for(Lock& lock, posix_time::time_span const& d) {
        return block(lock, detail::limit_after(d)) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <class Lock, class Rep, class Period>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& d) {
        return wait_for(lock, posix_time::from_duration(d));
    }
    // The limit is fixed once, on a monotonic clock, when the call begins.
    template <class Lock, class Predicate>
    bool wait_for(Lock& lock, posix_time::time_span const& d, Predicate pred) {
        return wait_until(lock, steady_point_after(d), std::move(pred));
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& d, Predicate pred) {
        return wait_for(lock, posix_time::from_duration(d), std::move(pred));
    }

    template <class Lock>
    std::cv_status wait_until(Lock& lock, posix_time::ptime const& t) {
        return block(lock, detail::limit_at(t)) ? std::cv_status::no_timeout : std::cv_status::timeout;
    }
    template <class Lock, class Clock, class Duration>
    std::cv_status wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> const& t) {
        if constexpr (std::is_same_v<Clock, std::chrono::system_clock>) {
            return wait_until(lock, posix_time::from_time_point(t));
        } else {
            bool const notified = detail::wait_in_lengths(
                t, [] { return Clock::now(); },
                [&](auto const& length) { return wait_for(lock, length) == std::cv_status::no_timeout; });
            return notified ? std::cv_status::no_timeout : std::cv_status::timeout;
        }
    }
    template <class Lock, class TimePoint, class Predicate>
    bool wait_until(Lock& lock, TimePoint const& t, Predicate pred) {
        while (!pred()) {
            if (wait_until(lock, t) == std::cv_status::timeout) return pred();
        }
        return true;
    }

private:
    // A waiter's entry in the queue, on the waiting thread's stack for the
    // length of its wait.
    struct waiter {
        waiter* next = nullptr;
        waiter* prev = nullptr;
        void* wake_event = nullptr;  // the waiting thread's auto-reset wake event
        bool queued = false;         // under lock_: still on the queue
        bool by_one = false;         // under lock_: taken off by notify_one
        // phase: 0 while the waiter looks at this word before it sleeps, 1
        // once it has committed to the kernel wait, 2 once a notify took the
        // entry off. The waiter moves 0 -> 1 by compare-exchange; a notifier
        // exchanges in 2 and sets the wake event only when it took out a 1.
        // So a notify that lands while the waiter still looks costs no
        // kernel call on either side, and the event is set exactly when the
        // waiter sleeps or will. acq_rel on both sides: the notifier's
        // reads of the entry come before its exchange, and after it the
        // entry may be gone.
        std::atomic<std::uint32_t> phase{0};
    };

    // Releases `lock` for the length of the wait and takes it back on every
    // way out; true when notified, false when the limit passed.
    template <class Lock>
    bool block(Lock& lock, detail::wait_limit limit) {
        waiter self;
        enqueue(self);  // may raise; the lock is still held then
        struct relock {
            Lock& lock;
            ~relock() noexcept(false) { lock.lock(); }
        };
        lock.unlock();
        relock again{lock};
        return sleep(self, limit);
    }

    static std::chrono::steady_clock::time_point steady_point_after(posix_time::time_span const& d) noexcept;

    // Puts `self` at the tail of the queue (with its thread's wake event,
    // made at the thread's first wait).
    void enqueue(waiter& self);
    // The one blocking step of every wait; see the source.
    bool sleep(waiter& self, detail::wait_limit limit);
    // Takes `self` off the queue if it is still on it; false when a notify
    // took it off first (its wake event is then set, or about to be).
    bool withdraw(waiter& self) noexcept;
    void wake(bool all) noexcept;

    // Guards the queue (head_, tail_, the queued and by_one flags of its
    // entries) and the changes of waiters_.
    mutex lock_;
    waiter* head_ = nullptr;
    waiter* tail_ = nullptr;
    // waiters_: the number of entries on the queue. Changed only under
    // lock_, seq_cst (read-modify-writes, and notify_all's store of 0); read
    // by notify without the lock.
    // A waiter counts itself before it releases the caller's lock, so a
    // notifier that took that lock later (or whose seq_cst load comes after
    // the count in the single total order) sees it and wakes it; a notify
    // that reads 0 had nobody it owed a wake-up to.
    std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace tavrin
