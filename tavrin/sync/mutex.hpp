// tavrin::mutex and tavrin::timed_mutex: exclusive locks on one 32-bit word.
//
// Synopsis
//
//   namespace tavrin {
//   class mutex {            // Lockable
//   public:
//       constexpr mutex() noexcept;
//       void lock() noexcept;
//       bool try_lock() noexcept;
//       void unlock() noexcept;
//   };
//   class timed_mutex {      // TimedLockable
//   public:
//       constexpr timed_mutex() noexcept;
//       void lock() noexcept;
//       bool try_lock() noexcept;
//       void unlock() noexcept;
//       bool try_lock_for(D const& length);      // time_span, std::chrono duration
//       bool try_lock_until(T const& deadline);  // ptime, std::chrono time point
//   };
//   }
//
// Both are standard Lockable types (lock, try_lock, unlock; timed_mutex
// adds try_lock_for and try_lock_until) and work with std::lock_guard,
// std::unique_lock and std::scoped_lock. Neither lock() nor a timed try is
// an interruption point: like a std mutex, a lock is held briefly and is
// never given up because the thread was asked to stop.
//
// What callers may rely on: unlock() happens before the next lock() or
// successful try_lock() that takes the lock, so what the holder wrote
// before unlocking is seen by the next holder. The lock is not fair: a
// thread arriving may take it ahead of one that has been asleep. Unlocking
// a mutex the caller does not hold, locking one it holds, and destroying a
// locked mutex are errors of the caller the mutex does not detect.
//
// Cost: taking a free lock and giving back a lock nobody waits for is one
// atomic read-modify-write each, inline, with no call into the library;
// only a thread that finds the lock taken sleeps, parked on its own sleeper
// and queued in a process-wide table keyed by the lock's address, and only
// an unlock that finds sleepers wakes one (see mutex.cpp). A mutex may be
// destroyed as soon as the unlock that let the last waiter in returned
// from its exchange.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <type_traits>

#include "tavrin/platform/detail/tsan.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

namespace detail {

// The lock word shared by both mutexes.
//
// word: 0 free; 1 held, and no thread sleeps on it; 2 held, and a thread
// may sleep on it (or did: the value outlives the sleepers, costing one
// wake that finds nobody). A new lock is 0.
//   lock:   compare-exchange 0 -> 1 (acquire). Failing that, the slow path
//           exchanges in 2 (acquire) until it takes out a 0, queued and
//           asleep between tries; a thread that takes the lock this way
//           leaves 2 behind, since others may still sleep.
//   unlock: exchange in 0 (release); only when a 2 came out does it wake
//           one sleeper. A sleeper queues itself and exchanges in 2 under
//           the lock of its queue, which the waker takes after its
//           exchange, so no wake is lost (mutex.cpp).
// acquire/release pair each unlock with the lock that takes the word next;
// the orderings order nothing else. A failed compare-exchange takes
// nothing, so its ordering is relaxed.
//
// In a ThreadSanitizer build each operation is also reported as an
// operation of a mutex at the word's address (platform/detail/tsan.hpp),
// since the sleep of a contended lock happens inside the library.
class lock_word {
public:
    constexpr lock_word() noexcept = default;
    lock_word(lock_word const&) = delete;
    lock_word& operator=(lock_word const&) = delete;
#if TAVRIN_TSAN
    ~lock_word() { platform::tsan::mutex_destroyed(this); }
#endif

    void lock() noexcept {
        platform::tsan::before_lock(this);
        if (!take_free()) lock_contended();
        platform::tsan::after_lock(this);
    }
    bool try_lock() noexcept {
        platform::tsan::before_lock(this, platform::tsan::try_lock);
        bool const taken = take_free();
        after_try(taken);
        return taken;
    }
    void unlock() noexcept {
        platform::tsan::before_unlock(this);
        if (word_.exchange(0, std::memory_order_release) == 2) wake_one();
        platform::tsan::after_unlock(this);
    }
    // Takes the lock unless `limit` passes first. One that finds the lock
    // held lets utc_clock_checked's error pass (wait_limit.hpp), the try
    // ended.
    bool try_lock_within(wait_limit limit) {
        platform::tsan::before_lock(this, platform::tsan::try_lock);
        bool taken = take_free();
        if (!taken) {
            try {
                taken = try_lock_contended(limit);
            } catch (...) {
                after_try(false);
                throw;
            }
        }
        after_try(taken);
        return taken;
    }

private:
    bool take_free() noexcept {
        std::uint32_t free = 0;
        return word_.compare_exchange_strong(free, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void after_try(bool taken) noexcept {
        platform::tsan::after_lock(this, taken ? platform::tsan::try_lock
                                               : platform::tsan::try_lock | platform::tsan::try_lock_failed);
    }

    TAVRIN_API void lock_contended() noexcept;
    TAVRIN_API bool try_lock_contended(wait_limit limit);
    TAVRIN_API void wake_one() noexcept;

    std::atomic<std::uint32_t> word_{0};
};

}  // namespace detail

class mutex {
public:
    constexpr mutex() noexcept = default;
    mutex(mutex const&) = delete;
    mutex& operator=(mutex const&) = delete;

    void lock() noexcept { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() noexcept { word_.unlock(); }

private:
    detail::lock_word word_;
};

// A mutex that can give up waiting, within any limit form (see
// tavrin/wait/detail/wait_limit.hpp): a length (a std::chrono duration or
// a posix_time::time_span) is measured on the monotonic clock from the
// call; a ptime or a system_clock point is a UTC deadline on the wall
// clock, which the wait follows through steps of that clock (win32 sees a
// step within 20 ms); a time point of another clock follows that clock,
// checked again after every sleep. A limit that has passed still takes a
// free lock. A UTC deadline's try that finds the lock held raises what
// utc_now raises while the wall clock stands outside what it converts
// (tavrin/wait/interruptible_wait.hpp).
class timed_mutex {
public:
    constexpr timed_mutex() noexcept = default;
    timed_mutex(timed_mutex const&) = delete;
    timed_mutex& operator=(timed_mutex const&) = delete;

    void lock() noexcept { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() noexcept { word_.unlock(); }

    template <detail::time_limit L>
    bool try_lock_for(L const& length) {
        return try_lock_within(length);
    }
    template <detail::time_limit L>
    bool try_lock_until(L const& deadline) {
        return try_lock_within(deadline);
    }

private:
    template <class L>
    bool try_lock_within(L const& limit) {
        return detail::within(limit, [this](detail::wait_limit l) { return this->word_.try_lock_within(l); });
    }

    detail::lock_word word_;
};

}  // namespace tavrin
