// The slow paths of the shared mutexes' word (the word's bits, its
// invariants and the orderings are told at detail::shared_word).
//
// Who sleeps, and who wakes them. Two kinds of threads sleep on the word:
// the pending writer (at most one: the holder of writers_, whose mark is
// bit 30) until no one holds, and queued readers until a hand-off flips
// the parity (or, after the pending writer gave up, until no writer holds).
// Each sleeps on the value it last saw, and the platform compares it under
// the wake's protection, so a change made before a wake is never slept
// through. Every change that can end a sleep is followed by a wake of all
// the word's sleepers: the last reader out while a writer waits, a
// writer's unlock while readers queue or a writer waits, a pending writer
// giving up while readers queue. Each woken thread looks again; those
// whose turn it is not sleep again.
//
// Why neither side starves: a writer waiting (bit 30) stops new readers,
// so it waits only for the readers that hold; its unlock lets every
// reader queued by then in before the next writer can take the lock, and
// that writer marks bit 30 again, so those readers are all that it waits
// for. Writers wait for one another in writers_, a lock_word.
#include "tavrin/sync/shared_mutex.hpp"

#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/sync/internal/word_sleep.hpp"

namespace tavrin::detail {

namespace {

using word_t = std::atomic<std::uint32_t>;
constexpr std::uint32_t writer_about = shared_word::writer_holds | shared_word::writer_waits;

bool limit_passed(platform::kernel_limit limit) noexcept {
    return limit.clock != platform::kernel_limit::clock_kind::none && platform::ns_left(limit) <= 0;
}

// A queued reader whose limit passed: out of the queue, unless a hand-off
// let it in meanwhile (then it holds the lock). Acquire throughout: a value
// with the parity flipped pairs with the hand-off's release.
bool withdraw(word_t& word, std::uint32_t queued_parity) noexcept {
    std::uint32_t s = word.load(std::memory_order_acquire);
    do {
        if ((s & shared_word::parity) != queued_parity) return true;
    } while (!word.compare_exchange_weak(s, s - shared_word::queued_one, std::memory_order_acquire,
                                         std::memory_order_acquire));
    return false;
}

// A queued reader waits for its turn: a hand-off (the parity flips: it
// holds the lock) or a queue without a writer holding or waiting (it moves
// itself from the queue to the holders, as room allows).
bool wait_let_in(word_t& word, std::uint32_t queued_parity, platform::kernel_limit limit) noexcept {
    // Acquire loads: a flipped parity means a writer's release handed the
    // lock over, and what that writer wrote must be seen.
    std::uint32_t s = word.load(std::memory_order_acquire);
    for (;;) {
        if ((s & shared_word::parity) != queued_parity) return true;
        if ((s & writer_about) == 0) {
            if ((s & shared_word::reader_full) == 0) {
                if (word.compare_exchange_weak(s, s - shared_word::queued_one + shared_word::reader_one,
                                               std::memory_order_acquire, std::memory_order_acquire))
                    return true;
                continue;
            }
            if (!nap_within(limit)) return withdraw(word, queued_parity);
        } else if (!sleep_within(&word, s, limit)) {
            return withdraw(word, queued_parity);
        }
        s = word.load(std::memory_order_acquire);
    }
}

}  // namespace

bool shared_word::lock_shared_contended(wait_limit limit) noexcept {
    platform::kernel_limit const until = limit.kernel();
    std::uint32_t s = word_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & writer_about) == 0) {
            if ((s & reader_full) == 0) {
                if (word_.compare_exchange_weak(s, s + reader_one, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                    return true;
                continue;
            }
        } else if ((s & queued_mask) != queued_mask) {
            if (limit_passed(until)) return false;
            // Queueing orders nothing: the turn is taken with acquire.
            if (word_.compare_exchange_weak(s, s + queued_one, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
                return wait_let_in(word_, s & parity, until);
            continue;
        }
        // As many holders, or queued readers, as the word counts.
        if (!nap_within(until)) return false;
        s = word_.load(std::memory_order_relaxed);
    }
}

bool shared_word::unlock_shared_contended(std::uint32_t before) noexcept {
    if ((before & reader_mask) == 0) {
        // No reader held it: the fetch-sub borrowed from the fields above,
        // and adding the holder back undoes it exactly.
        word_.fetch_add(reader_one, std::memory_order_relaxed);
        return false;
    }
    // The last holder out while a writer waits for no one to hold.
    platform::wake_word(&word_, true);
    return true;
}

bool shared_word::lock_contended(wait_limit limit) noexcept {
    platform::kernel_limit const until = limit.kernel();
    // In line behind the other writers; from here on this is the one
    // pending writer, and bit 30 is its own.
    if (!lock_within_following_utc(writers_, limit)) return false;
    std::uint32_t s = word_.load(std::memory_order_relaxed);
    for (;;) {
        if ((s & (writer_holds | reader_mask)) == 0) {
            // No one holds: take it. Readers queued behind the mark stay
            // queued for this writer's unlock to let in; with none, the
            // parity tells nobody anything and the word starts afresh.
            std::uint32_t const next =
                (s & queued_mask) != 0 ? ((s & ~writer_waits) | writer_holds) : writer_holds;
            if (word_.compare_exchange_weak(s, next, std::memory_order_acquire, std::memory_order_relaxed)) {
                writers_.unlock();
                return true;
            }
            continue;
        }
        if ((s & writer_waits) == 0) {
            if (limit_passed(until)) break;
            // The mark orders nothing: readers that see it queue, and the
            // lock is taken with acquire above.
            if (word_.compare_exchange_weak(s, s | writer_waits, std::memory_order_relaxed,
                                            std::memory_order_relaxed))
                s |= writer_waits;
            continue;
        }
        if (!sleep_within(&word_, s, until)) break;
        s = word_.load(std::memory_order_relaxed);
    }
    // The limit passed: the mark goes, and readers queued behind it while
    // no writer holds may let themselves in.
    s = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(s, s & ~writer_waits, std::memory_order_relaxed,
                                        std::memory_order_relaxed)) {
    }
    if ((s & queued_mask) != 0) platform::wake_word(&word_, true);
    writers_.unlock();
    return false;
}

bool shared_word::unlock_contended() noexcept {
    std::uint32_t s = word_.load(std::memory_order_relaxed);
    std::uint32_t next = 0;
    do {
        if ((s & writer_holds) == 0) return false;
        // No reader holds while a writer does, so the queue moves into the
        // holders whole, and the parity flips to tell each it is in. The
        // pending writer's mark stays: readers arriving now queue for the
        // next hand-off.
        std::uint32_t const queued = (s & queued_mask) / queued_one;
        next = queued != 0 ? ((s & writer_waits) | ((s & parity) ^ parity) | queued) : (s & writer_waits);
    } while (!word_.compare_exchange_weak(s, next, std::memory_order_release, std::memory_order_relaxed));
    if ((s & (writer_waits | queued_mask)) != 0) platform::wake_word(&word_, true);
    return true;
}

void shared_word::not_held() { raise_error(lock_error()); }

}  // namespace tavrin::detail
