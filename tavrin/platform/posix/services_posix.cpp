// posix backend: the services that need no kernel objects (thread-local
// storage, heap, clocks, sleeping, processor count, UTC breakdown).
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "tavrin/base/civil.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/thread_block.hpp"

namespace tavrin::platform {

using seams::service;

// ---- Thread-local storage ----------------------------------------------

namespace {

// Bit i set: index i is handed out. Bit 0 stays clear: index 0 is never
// handed out, so 0 can mean "no index" to callers.
std::atomic<std::uint64_t> used_indexes{0};

}  // namespace

std::uint32_t tls_alloc() noexcept {
    if (seams::should_fail(service::tls_alloc)) return tls_out_of_indexes;
    std::uint64_t used = used_indexes.load();
    for (;;) {
        std::uint64_t free_bits = ~used & ~std::uint64_t{1};
        if (free_bits == 0) return tls_out_of_indexes;
        std::uint32_t index = std::uint32_t(__builtin_ctzll(free_bits));
        if (used_indexes.compare_exchange_weak(used, used | (std::uint64_t{1} << index))) {
            // A new generation: every value stored under the index before
            // now reads as null on every thread. Relaxed: the generation
            // guards no other memory (each thread's values are its own,
            // plain data of its own block). A thread that uses the index
            // learned it through something that happens after this call
            // returned (the once that made the slot, a key object handed
            // over), so by coherence its loads read this generation or a
            // later one; it reads the old one only while using an index it
            // was never properly given, which the interface does not allow.
            posix::index_generations[index].fetch_add(1, std::memory_order_relaxed);
            return index;
        }
    }
}

void* tls_get(std::uint32_t index) noexcept {
    if (index >= posix::tls_slot_count) return nullptr;
    posix::thread_block const& block = posix::current_block;
    // Relaxed: see tls_alloc.
    bool const current =
        block.generations[index] == posix::index_generations[index].load(std::memory_order_relaxed);
    return current ? block.values[index] : nullptr;
}

bool tls_set(std::uint32_t index, void* value) noexcept {
    if (index >= posix::tls_slot_count) return false;
    posix::thread_block& block = posix::current_block;
    if (value != nullptr && !block.registered && !posix::register_current_thread()) return false;
    block.values[index] = value;
    // Relaxed: see tls_alloc.
    block.generations[index] = posix::index_generations[index].load(std::memory_order_relaxed);
    return true;
}

void tls_free(std::uint32_t index) noexcept {
    if (index == 0 || index >= posix::tls_slot_count) return;
    used_indexes.fetch_and(~(std::uint64_t{1} << index));
}

// ---- The current word ------------------------------------------------------

constinit thread_local void* current_word_value = nullptr;

namespace {

// The index the current word is also kept at, so that a thread with a
// word is registered for its thread-detach notification like any thread
// with a thread-local value; 0 while none is bound.
constinit std::atomic<std::uint32_t> current_word_slot{0};

}  // namespace

void bind_current_word(std::uint32_t index) noexcept { current_word_slot.store(index); }

bool set_current_word(void* value) noexcept {
    std::uint32_t const index = current_word_slot.load(std::memory_order_acquire);
    if (index == 0 ? value != nullptr : !tls_set(index, value)) return false;
    current_word_value = value;
    return true;
}

// ---- Heap ---------------------------------------------------------------

void* heap_alloc(std::size_t size) noexcept {
    if (seams::should_fail(service::heap_alloc)) return nullptr;
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p) seams::count_heap_blocks(1);
    return p;
}

void heap_free(void* block) noexcept {
    if (!block) return;
    std::free(block);
    seams::count_heap_blocks(-1);
}

// ---- Clocks and sleeping -------------------------------------------------

std::uint32_t tick_count() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec) / 1000000u;
    return seams::adjust_tick_count(std::uint32_t(ms));
}

std::uint64_t system_time() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t t = std::uint64_t(civil::ticks_1601_to_1970) + std::uint64_t(ts.tv_sec) * 10000000u +
                      std::uint64_t(ts.tv_nsec) / 100u;
    return seams::adjust_system_time(t);
}

std::int64_t utc_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return seams::adjust_utc_ns(std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

std::int64_t monotonic_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::int64_t coarse_monotonic_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void yield_processor() noexcept { sched_yield(); }

void sleep_ms(std::uint32_t milliseconds) noexcept {
    seams::slept(milliseconds);
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec left{time_t(milliseconds / 1000u), long(milliseconds % 1000u) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

// The system's online processors, as GetSystemInfo counts them on win32;
// the calling thread's affinity set (taskset, cgroups) plays no part, so
// both builds answer alike.
unsigned processor_count() noexcept {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1u;
}

unsigned usable_processor_count() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return processor_count();
    int const n = CPU_COUNT(&set);
    return n > 0 ? unsigned(n) : 1u;
}

// ---- Calendar conversions -------------------------------------------------

std::tm const* utc_fields_of(std::int64_t const* seconds, std::tm* scratch) noexcept {
    // The same range as the win32 run-time's 64-bit conversion: from
    // 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
    constexpr std::int64_t latest = 32535215999;
    if (*seconds < 0 || *seconds > latest) return nullptr;

    // Plain arithmetic: UTC has no zone rules to consult, so no run-time
    // lock, no environment and no time zone file is read.
    std::uint64_t const since_1970 = std::uint64_t(*seconds);
    std::int32_t const days = std::int32_t(since_1970 / 86400u);  // 0..376564
    std::uint32_t const of_day = std::uint32_t(since_1970 % 86400u);
    civil::date const date = civil::civil_from_days(days);

    *scratch = std::tm{};
    scratch->tm_sec = int(of_day % 60u);
    scratch->tm_min = int(of_day / 60u % 60u);
    scratch->tm_hour = int(of_day / 3600u);
    scratch->tm_mday = int(date.day);
    scratch->tm_mon = int(date.month) - 1;
    scratch->tm_year = int(date.year) - 1900;
    scratch->tm_wday = int(civil::weekday(days));
    scratch->tm_yday = int(civil::day_of_year(date));
    scratch->tm_isdst = 0;
#if defined(_GNU_SOURCE) || defined(_DEFAULT_SOURCE)
    scratch->tm_gmtoff = 0;
    scratch->tm_zone = "GMT";
#endif
    return scratch;
}

}  // namespace tavrin::platform
