// tavrin::shared_mutex and tavrin::shared_timed_mutex: locks that many
// readers may hold together, or one writer alone, on one 32-bit word.
//
// Synopsis
//
//   namespace tavrin {
//   class shared_mutex {           // Lockable, SharedLockable
//   public:
//       constexpr shared_mutex() noexcept;
//       void lock() noexcept;
//       bool try_lock() noexcept;
//       void unlock();                      // lock_error: no writer holds it
//       void lock_shared() noexcept;
//       bool try_lock_shared() noexcept;
//       void unlock_shared();               // lock_error: no reader holds it
//   };
//   class shared_timed_mutex {     // TimedLockable, SharedTimedLockable
//   public:
//       // the members of shared_mutex, and:
//       bool try_lock_for(L const& length);            // time_span, std::chrono duration
//       bool try_lock_until(L const& deadline);        // ptime, std::chrono time point
//       bool try_lock_shared_for(L const& length);
//       bool try_lock_shared_until(L const& deadline);
//   };
//   }
//
// Both have the standard's members and work with std::shared_lock,
// std::unique_lock, std::lock_guard and std::scoped_lock. No lock, shared
// or exclusive, is an interruption point: like a std mutex, a lock is held
// briefly and never given up because the thread was asked to stop.
//
// What callers may rely on:
//   - unlock() happens before the next lock of either kind that takes the
//     word; unlock_shared() happens before the next exclusive lock. What a
//     writer wrote is seen by every later reader and writer; what readers
//     wrote (to data of their own) by the next writer.
//   - Writers are preferred, and readers are let in by turns, so neither
//     starves: a reader that arrives while a writer holds the lock or waits
//     for it queues; a writer's unlock lets in every reader queued at that
//     moment, all at once, before the next writer, which waits for those
//     readers only. Writers take the lock one after another.
//   - A timed try takes every limit form (tavrin/wait/detail/wait_limit.hpp):
//     a length on the monotonic clock from the call; a ptime or
//     system_clock point a UTC deadline on the wall clock, looked at on that
//     clock after sleeps of at most 20 ms, so a step of the wall clock is
//     followed within that; a time point of another clock follows that
//     clock. It never gives up before its limit; a limit that has passed
//     still takes a free lock.
//   - Checked misuse: unlock() while no writer holds the lock and
//     unlock_shared() while no reader holds it raise lock_error and leave
//     the lock as it was (the shared one is seen from the value its one
//     atomic step returns; the word is put back at once). Not checked,
//     undefined as with the std types: an unlock by a thread other than
//     the one that locked, locking again a lock the caller holds in either
//     mode (a deadlock), destroying a held lock.
//   - At most 16383 readers hold the lock together by arriving while no
//     writer is about, and at most 16383 queue; a reader beyond either
//     looks again each millisecond (a thread that holds the shared lock
//     thousands of times over is the only likely way there).
//
// Cost: an uncontended lock_shared is a load and one compare-exchange, an
// uncontended unlock_shared one fetch-sub, and an uncontended lock and
// unlock one compare-exchange each, all inline with no call into the
// library. Only a thread that must wait, and the unlock that lets waiters
// in, call it; waiters sleep in the platform's wait on the word (a futex on
// posix; on win32 an SRWLOCK and CONDITION_VARIABLE bucket of KERNEL32).
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/detail/tsan.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

namespace detail {

// The word shared by both shared mutexes.
//
// word_, bit by bit (0 in a new lock):
//   bits 0..14   readers holding the lock;
//   bits 15..28  readers queued for their turn;
//   bit 29       the hand-off parity: flipped by each writer's unlock that
//                lets queued readers in;
//   bit 30       a writer waits: readers arriving queue; set and cleared
//                only by the one pending writer (the holder of writers_);
//   bit 31       a writer holds the lock.
// Invariants: no readers hold while a writer does; readers queue only
// while a writer holds or waits, so a queue with neither is one a pending
// writer left as it gave up (its readers then let themselves in).
//   lock_shared:   compare-exchange adding a holder (acquire) while no
//                  writer holds or waits and bit 14 of the holders is
//                  clear; else the slow path queues and sleeps.
//   unlock_shared: fetch-sub of one holder (release); the last holder out
//                  wakes the word when a writer waits.
//   lock:          compare-exchange from free (the parity alone) to held
//                  (acquire); else the slow path takes writers_ (the line
//                  of writers), marks bit 30, and sleeps until no one
//                  holds.
//   unlock:        compare-exchange from held to 0 (release); with readers
//                  queued or a writer waiting, the slow path moves the
//                  queue into the holders at once, flips the parity, and
//                  wakes the word.
// A queued reader remembers the parity it queued under: only a hand-off
// flips it, and after one no writer can hold (and flip it again) before
// that reader has unlocked, so a changed parity tells it it was let in.
// Every change is a read-modify-write of the word, so the release of an
// unlock heads a release sequence that the acquiring step of the next
// holder reads from; the other steps (queueing, the writer's mark) order
// nothing and are relaxed.
//
// In a ThreadSanitizer build each operation is also reported as one of a
// reader-writer mutex at this object's address (platform/detail/tsan.hpp).
class shared_word {
public:
    constexpr shared_word() noexcept = default;
    shared_word(shared_word const&) = delete;
    shared_word& operator=(shared_word const&) = delete;
#if TAVRIN_TSAN
    ~shared_word() { platform::tsan::mutex_destroyed(this); }
#endif

    static constexpr std::uint32_t reader_one = 1;
    static constexpr std::uint32_t reader_mask = 0x7FFFu;
    static constexpr std::uint32_t reader_full = 0x4000u;  // 16384 holders: arrivals wait
    static constexpr std::uint32_t queued_one = 1u << 15;
    static constexpr std::uint32_t queued_mask = 0x3FFFu << 15;
    static constexpr std::uint32_t parity = 1u << 29;
    static constexpr std::uint32_t writer_waits = 1u << 30;
    static constexpr std::uint32_t writer_holds = 1u << 31;

    void lock() noexcept {
        platform::tsan::before_lock(this);
        if (!take_free()) lock_contended(wait_limit::none());
        platform::tsan::after_lock(this);
    }
    bool try_lock() noexcept { return try_lock_within_limit(wait_limit::none(), false); }
    bool try_lock_within(wait_limit limit) noexcept { return try_lock_within_limit(limit, true); }
    void unlock() {
        platform::tsan::before_unlock(this);
        std::uint32_t held = writer_holds;
        bool const fine =
            word_.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed) ||
            unlock_contended();
        platform::tsan::after_unlock(this);
        if (!fine) [[unlikely]]
            not_held();
    }

    void lock_shared() noexcept {
        platform::tsan::before_lock(this, platform::tsan::read_lock);
        if (!take_shared()) lock_shared_contended(wait_limit::none());
        platform::tsan::after_lock(this, platform::tsan::read_lock);
    }
    bool try_lock_shared() noexcept {
        platform::tsan::before_lock(this, platform::tsan::read_lock | platform::tsan::try_lock);
        bool const taken = take_shared();
        after_try(taken, platform::tsan::read_lock);
        return taken;
    }
    bool try_lock_shared_within(wait_limit limit) noexcept {
        platform::tsan::before_lock(this, platform::tsan::read_lock | platform::tsan::try_lock);
        bool const taken = take_shared() || lock_shared_contended(limit);
        after_try(taken, platform::tsan::read_lock);
        return taken;
    }
    void unlock_shared() {
        platform::tsan::before_unlock(this, platform::tsan::read_lock);
        std::uint32_t const before = word_.fetch_sub(reader_one, std::memory_order_release);
        std::uint32_t const readers = before & reader_mask;
        bool fine = true;
        // The last holder out with a writer waiting, or no holder at all.
        if (readers <= 1 && (readers == 0 || (before & writer_waits) != 0)) [[unlikely]]
            fine = unlock_shared_contended(before);
        platform::tsan::after_unlock(this, platform::tsan::read_lock);
        if (!fine) [[unlikely]]
            not_held();
    }

private:
    bool take_free() noexcept {
        // Free is 0, or the parity alone after a hand-off: one
        // compare-exchange when free is 0, a second when it is not.
        std::uint32_t free = 0;
        return word_.compare_exchange_strong(free, writer_holds, std::memory_order_acquire,
                                             std::memory_order_relaxed) ||
               (free == parity && word_.compare_exchange_strong(free, writer_holds, std::memory_order_acquire,
                                                                std::memory_order_relaxed));
    }
    bool take_shared() noexcept {
        std::uint32_t seen = word_.load(std::memory_order_relaxed);
        return (seen & (writer_holds | writer_waits | reader_full)) == 0 &&
               word_.compare_exchange_strong(seen, seen + reader_one, std::memory_order_acquire,
                                             std::memory_order_relaxed);
    }
    bool try_lock_within_limit(wait_limit limit, bool may_wait) noexcept {
        platform::tsan::before_lock(this, platform::tsan::try_lock);
        bool const taken = take_free() || (may_wait && lock_contended(limit));
        after_try(taken, 0);
        return taken;
    }
    void after_try(bool taken, unsigned flags) noexcept {
        platform::tsan::after_lock(
            this, taken ? flags | platform::tsan::try_lock
                        : flags | platform::tsan::try_lock | platform::tsan::try_lock_failed);
    }

    TAVRIN_API bool lock_contended(wait_limit limit) noexcept;
    TAVRIN_API bool unlock_contended() noexcept;
    TAVRIN_API bool lock_shared_contended(wait_limit limit) noexcept;
    TAVRIN_API bool unlock_shared_contended(std::uint32_t before) noexcept;
    [[noreturn]] TAVRIN_API static void not_held();

    std::atomic<std::uint32_t> word_{0};
    lock_word writers_;
};

}  // namespace detail

class shared_mutex {
public:
    constexpr shared_mutex() noexcept = default;
    shared_mutex(shared_mutex const&) = delete;
    shared_mutex& operator=(shared_mutex const&) = delete;

    void lock() noexcept { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() { word_.unlock(); }

    void lock_shared() noexcept { word_.lock_shared(); }
    bool try_lock_shared() noexcept { return word_.try_lock_shared(); }
    void unlock_shared() { word_.unlock_shared(); }

private:
    detail::shared_word word_;
};

// A shared mutex whose tries can wait, within any limit form (above).
class shared_timed_mutex {
public:
    constexpr shared_timed_mutex() noexcept = default;
    shared_timed_mutex(shared_timed_mutex const&) = delete;
    shared_timed_mutex& operator=(shared_timed_mutex const&) = delete;

    void lock() noexcept { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() { word_.unlock(); }
    template <detail::time_limit L>
    bool try_lock_for(L const& length) {
        return detail::within(length,
                              [this](detail::wait_limit l) { return this->word_.try_lock_within(l); });
    }
    template <detail::time_limit L>
    bool try_lock_until(L const& deadline) {
        return detail::within(deadline,
                              [this](detail::wait_limit l) { return this->word_.try_lock_within(l); });
    }

    void lock_shared() noexcept { word_.lock_shared(); }
    bool try_lock_shared() noexcept { return word_.try_lock_shared(); }
    void unlock_shared() { word_.unlock_shared(); }
    template <detail::time_limit L>
    bool try_lock_shared_for(L const& length) {
        return detail::within(length,
                              [this](detail::wait_limit l) { return this->word_.try_lock_shared_within(l); });
    }
    template <detail::time_limit L>
    bool try_lock_shared_until(L const& deadline) {
        return detail::within(deadline,
                              [this](detail::wait_limit l) { return this->word_.try_lock_shared_within(l); });
    }

private:
    detail::shared_word word_;
};

}  // namespace tavrin
