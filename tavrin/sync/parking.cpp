// The process's table of parking buckets (see detail/parking.hpp).
#include "tavrin/sync/detail/parking.hpp"

#include <cstdint>
#include <new>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

namespace {

constexpr std::size_t bucket_count = 256;  // a power of two

// The buckets are made at compile time and never destroyed: a thread may
// still be parked in one while the process exits (a detached thread blocked
// for good), and a destructor would wait for it.
union bucket_table {
    parking_bucket buckets[bucket_count];
    constexpr bucket_table() : buckets() {}
    ~bucket_table() {}
};
constinit bucket_table table;

}  // namespace

parking_bucket& parking_bucket_of(void const* word) noexcept {
    // Words of distinct objects lie at least a word apart; the multiplier
    // spreads neighbouring objects over the table.
    std::uintptr_t const a = reinterpret_cast<std::uintptr_t>(word) >> 2;
    std::uint64_t const h = std::uint64_t(a) * 0x9E3779B97F4A7C15ull;
    return table.buckets[(h >> 56) & (bucket_count - 1)];
}

void link_parked(parking_bucket& b, parked_entry& self) noexcept {
    self.next = b.parked;
    b.parked = &self;
}

bool unlink_parked(parking_bucket& b, parked_entry& self) noexcept {
    bool others = false;
    for (parked_entry** at = &b.parked; *at != nullptr;) {
        if (*at == &self) {
            *at = self.next;
            continue;
        }
        others = others || (*at)->word == self.word;
        at = &(*at)->next;
    }
    return !others;
}

namespace {

// The pauses of a look: some microseconds on current processors. None when
// the process has one processor, where spinning only holds up the partner;
// the answer is read once (a kernel call), at the first look.
constexpr std::uint32_t look_pauses = 128;
constexpr int look_yields = 2;

std::uint32_t pauses_for_this_process() noexcept {
    static std::uint32_t const pauses = platform::usable_processor_count() > 1 ? look_pauses : 0;
    return pauses;
}

}  // namespace

void look_while_unchanged(std::atomic<std::ptrdiff_t> const& word, std::ptrdiff_t seen) noexcept {
    for (std::uint32_t i = pauses_for_this_process(); i > 0; --i) {
        if (word.load(std::memory_order_relaxed) != seen) return;
        platform::spin_pause();
    }
    for (int i = 0; i < look_yields; ++i) {
        if (word.load(std::memory_order_relaxed) != seen) return;
        platform::yield_processor();
    }
}

void unpark_all(void const* word) noexcept {
    parking_bucket& b = parking_bucket_of(word);
    // Taking the lock waits out a waiter between its test and its sleep.
    b.lock.lock();
    b.lock.unlock();
    b.woken.notify_all();
}

}  // namespace tavrin::detail
