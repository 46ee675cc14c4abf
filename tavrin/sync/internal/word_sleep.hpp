// The sleep of the sync layer's words that wait within a limit.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin::detail {

// The longest sleep toward a UTC deadline: the platform's wait on a word
// measures its time on the monotonic clock, so the deadline is looked at
// again on the wall clock at least this often, and a step of that clock is
// followed within it.
inline constexpr std::int64_t utc_slice_ns = 20000000;

// Sleeps while `*word` holds `seen`, until a wake of the word, until
// `limit` at the latest, or for no reason: the caller looks at the word
// again whatever happened. False, with no sleep, once the limit has passed
// on its own clock (so never before it).
inline bool sleep_within(std::atomic<std::uint32_t>* word, std::uint32_t seen,
                         platform::kernel_limit limit) noexcept {
    std::uint32_t ms = platform::infinite;
    if (limit.clock != platform::kernel_limit::clock_kind::none) {
        std::int64_t left = platform::ns_left(limit);
        if (left <= 0) return false;
        if (limit.clock == platform::kernel_limit::clock_kind::utc && left > utc_slice_ns)
            left = utc_slice_ns;
        // Whole milliseconds, rounded up, below the endless value.
        std::int64_t const left_ms = left / 1000000 + (left % 1000000 != 0 ? 1 : 0);
        ms = left_ms >= std::int64_t(platform::infinite) ? platform::infinite - 1 : std::uint32_t(left_ms);
    }
    platform::wait_on_word(word, seen, ms);
    return true;
}

// Sleeps a millisecond, or what is left of `limit` if that is less; false,
// with no sleep, once the limit has passed.
inline bool nap_within(platform::kernel_limit limit) noexcept {
    if (limit.clock != platform::kernel_limit::clock_kind::none && platform::ns_left(limit) <= 0)
        return false;
    platform::sleep_ms(1);
    return true;
}

// Takes a lock_word within `limit`: `lock.try_lock_within` as it is for a
// limit of lengths or none; a UTC deadline in lengths of at most
// utc_slice_ns, the wall clock looked at after each (the lock word measures
// its sleeps on the monotonic clock), so a step of that clock is followed
// within one length. One already passed is one try.
inline bool lock_within_following_utc(lock_word& lock, wait_limit limit) noexcept {
    platform::kernel_limit const until = limit.kernel();
    if (until.clock != platform::kernel_limit::clock_kind::utc) return lock.try_lock_within(limit);
    for (;;) {
        std::int64_t const left = platform::ns_left(until);
        std::int64_t const slice = left <= 0 ? 0 : left < utc_slice_ns ? left : utc_slice_ns;
        if (lock.try_lock_within(wait_limit::of(posix_time::microseconds((slice + 999) / 1000)))) return true;
        if (platform::ns_left(until) <= 0) return false;
    }
}

}  // namespace tavrin::detail
