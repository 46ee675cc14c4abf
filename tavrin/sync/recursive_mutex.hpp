// tavrin::recursive_mutex and tavrin::recursive_timed_mutex: exclusive
// locks that their holder may take again.
//
// Synopsis
//
//   namespace tavrin {
//   class recursive_mutex {          // Lockable
//   public:
//       constexpr recursive_mutex() noexcept;
//       void lock();                 // lock_error: held max_depth times already
//       bool try_lock() noexcept;
//       void unlock();               // lock_error: the caller does not hold it
//   };
//   class recursive_timed_mutex {    // TimedLockable
//   public:
//       // the members of recursive_mutex, and:
//       bool try_lock_for(L const& length);      // time_span, std::chrono duration
//       bool try_lock_until(L const& deadline);  // ptime, std::chrono time point
//   };
//   }
//
// Both have the standard's members and work with std::lock_guard,
// std::unique_lock and std::scoped_lock. Neither lock() nor a timed try is
// an interruption point: like a std mutex, a lock is held briefly and is
// never given up because the thread was asked to stop.
//
// What callers may rely on:
//   - The thread that holds the lock may lock it again, any number of times
//     up to max_depth in all; it is free again once every lock has been
//     undone by an unlock. The last unlock happens before the next lock
//     that takes it on another thread.
//   - A timed try takes every limit form, with the meaning timed_mutex
//     gives them (tavrin/sync/mutex.hpp); a UTC deadline is looked at on
//     the wall clock after sleeps of at most 20 ms, so a step of that clock
//     is followed within that. The holder's timed try is a re-lock and
//     returns at once.
//   - Checked misuse: lock() by the holder when it holds max_depth levels
//     raises lock_error (try_lock and the timed tries return false), as the
//     standard's system_error for a depth past the maximum; unlock() by a
//     thread that does not hold the lock (also of a free lock) raises
//     lock_error and changes nothing. Not checked, undefined as with the
//     std types: a thread that ends while holding the lock (a thread made
//     later may reuse its identity, and with it the lock), destroying a
//     held lock.
//   - Not fair, as tavrin::mutex.
//
// Cost: a first lock and the last unlock are tavrin::mutex's (one atomic
// read-modify-write each, inline) and two plain stores; a re-lock and an
// inner unlock are a relaxed load and a compare of the owner with the
// calling thread's identity (posix: the address of a thread_local of the
// library; win32: the thread's TEB) and a count, inline: no
// read-modify-write and no call into the library.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/detail/current_word.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

namespace detail {

// The lock shared by both recursive mutexes: a lock_word, its holder and
// the holder's count.
//   owner_: the holder's platform::current_thread_identity(), 0 while the
//           lock is free. Stored (relaxed) by the holder only: right after
//           taking word_, and back to 0 right before giving it back. A
//           thread reads its own identity there exactly when it holds the
//           lock: the last store it made itself was its identity (held) or
//           0 (let go), and any later store of another thread is that
//           thread's identity or 0. So relaxed suffices; word_'s acquire
//           and release order everything else.
//   depth_: the holder's count of locks not yet undone, 1..max_depth; read
//           and written by the holder only, no lock beyond word_ itself.
// ThreadSanitizer sees word_ (as a tavrin::mutex): the outermost lock and
// unlock only, so to it the lock is a plain mutex.
class recursive_word {
public:
    static constexpr std::uint32_t max_depth = (1u << 24) - 1;

    constexpr recursive_word() noexcept = default;
    recursive_word(recursive_word const&) = delete;
    recursive_word& operator=(recursive_word const&) = delete;

    void lock() {
        std::uintptr_t const self = platform::current_thread_identity();
        if (owner_.load(std::memory_order_relaxed) == self) {
            if (depth_ == max_depth) [[unlikely]]
                too_deep();
            ++depth_;
            return;
        }
        word_.lock();
        own(self);
    }
    bool try_lock() noexcept {
        std::uintptr_t const self = platform::current_thread_identity();
        if (owner_.load(std::memory_order_relaxed) == self) return relock();
        if (!word_.try_lock()) return false;
        own(self);
        return true;
    }
    template <class L>
    bool try_lock_within(L const& limit) {
        std::uintptr_t const self = platform::current_thread_identity();
        if (owner_.load(std::memory_order_relaxed) == self) return relock();
        if (!within(limit, [this](wait_limit l) { return this->lock_within(l); })) return false;
        own(self);
        return true;
    }
    void unlock() {
        if (owner_.load(std::memory_order_relaxed) != platform::current_thread_identity()) [[unlikely]]
            not_held();
        if (--depth_ != 0) return;
        owner_.store(0, std::memory_order_relaxed);
        word_.unlock();
    }

private:
    bool relock() noexcept {
        if (depth_ == max_depth) return false;
        ++depth_;
        return true;
    }
    void own(std::uintptr_t self) noexcept {
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    // word_.try_lock_within, with a UTC limit looked at on the wall clock
    // at least every 20 ms.
    TAVRIN_API bool lock_within(wait_limit limit) noexcept;
    [[noreturn]] TAVRIN_API static void too_deep();
    [[noreturn]] TAVRIN_API static void not_held();

    lock_word word_;
    std::atomic<std::uintptr_t> owner_{0};
    std::uint32_t depth_ = 0;
};

}  // namespace detail

class recursive_mutex {
public:
    static constexpr std::uint32_t max_depth = detail::recursive_word::max_depth;

    constexpr recursive_mutex() noexcept = default;
    recursive_mutex(recursive_mutex const&) = delete;
    recursive_mutex& operator=(recursive_mutex const&) = delete;

    void lock() { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() { word_.unlock(); }

private:
    detail::recursive_word word_;
};

// A recursive mutex whose tries can wait, within any limit form (above).
class recursive_timed_mutex {
public:
    static constexpr std::uint32_t max_depth = detail::recursive_word::max_depth;

    constexpr recursive_timed_mutex() noexcept = default;
    recursive_timed_mutex(recursive_timed_mutex const&) = delete;
    recursive_timed_mutex& operator=(recursive_timed_mutex const&) = delete;

    void lock() { word_.lock(); }
    bool try_lock() noexcept { return word_.try_lock(); }
    void unlock() { word_.unlock(); }
    template <detail::time_limit L>
    bool try_lock_for(L const& length) {
        return word_.try_lock_within(length);
    }
    template <detail::time_limit L>
    bool try_lock_until(L const& deadline) {
        return word_.try_lock_within(deadline);
    }

private:
    detail::recursive_word word_;
};

}  // namespace tavrin
