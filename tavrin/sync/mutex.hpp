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
// only a thread that finds the lock taken sleeps, in the platform's wait on
// the word (a futex on posix; on win32 an SRWLOCK and CONDITION_VARIABLE
// bucket of KERNEL32).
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
//           exchanges in 2 (acquire) until it takes out a 0, sleeping on
//           the word while it holds 2; a thread that takes the lock this
//           way leaves 2 behind, since others may still sleep.
//   unlock: exchange in 0 (release); only when a 2 came out does it wake
//           one sleeper. A sleeper can only sleep while the word holds 2,
//           and the platform's wait compares the word under the wake's
//           protection, so no wake is lost.
// acquire/release pair each unlock with the lock that takes the word next;
// the orderings order nothing else.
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
    // Takes the lock unless steady_now_ns() reaches the deadline first.
    bool try_lock_within(std::int64_t steady_deadline_ns) noexcept {
        platform::tsan::before_lock(this, platform::tsan::try_lock);
        bool const taken = take_free() || try_lock_contended(steady_deadline_ns);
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
    TAVRIN_API bool try_lock_contended(std::int64_t steady_deadline_ns) noexcept;
    TAVRIN_API void wake_one() noexcept;

    std::atomic<std::uint32_t> word_{0};
};

// Nanoseconds on std::chrono::steady_clock.
TAVRIN_API std::int64_t steady_now_ns() noexcept;

// The steady-clock time `span` from now, saturated: INT64_MAX for a span
// that never ends (plus_infinity, not_a_time, or past the clock's range),
// now for a span of zero or less.
inline std::int64_t steady_deadline_after(posix_time::time_span span) noexcept {
    std::int64_t const now = steady_now_ns();
    if (span.is_not_a_time() || span.is_plus_infinity()) return INT64_MAX;
    if (span.is_minus_infinity() || span.count() <= 0) return now;
    std::int64_t ns;
    if (__builtin_mul_overflow(span.count(), std::int64_t{1000}, &ns) || __builtin_add_overflow(now, ns, &ns))
        return INT64_MAX;
    return ns;
}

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

// A mutex that can give up waiting. A length (a std::chrono duration or a
// posix_time::time_span) is measured on a monotonic clock from the call; a
// time point follows its own clock (a ptime is UTC, a system_clock point
// the wall clock, others their clock), checked again after every sleep. A
// limit that has passed still takes a free lock.
class timed_mutex {
public:
    constexpr timed_mutex() noexcept = default;
    timed_mutex(timed_mutex const&) = delete;
    timed_mutex& operator=(timed_mutex const&) = delete;

    void lock() noexcept { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() noexcept { word_.unlock(); }

    bool try_lock_for(posix_time::time_span const& d) {
        return word_.try_lock_within(detail::steady_deadline_after(d));
    }
    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> const& d) {
        return try_lock_for(posix_time::from_duration(d));
    }
    template <class Clock, class Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> const& t) {
        return detail::wait_in_lengths(
            t, [] { return Clock::now(); },
            [this](auto const& length) { return this->try_lock_for(length); });
    }
    bool try_lock_until(posix_time::ptime const& t) {
        return detail::wait_in_lengths(
            t, [] { return posix_time::utc_now(); },
            [this](auto const& length) { return this->try_lock_for(length); });
    }

private:
    detail::lock_word word_;
};

}  // namespace tavrin
