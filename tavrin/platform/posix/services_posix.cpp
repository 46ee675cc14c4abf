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

#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/kernel.hpp"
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
            posix::clear_tls_index_everywhere(index);
            return index;
        }
    }
}

void* tls_get(std::uint32_t index) noexcept {
    return index < posix::tls_slot_count ? posix::current_block.values[index] : nullptr;
}

void tls_set(std::uint32_t index, void* value) noexcept {
    if (index >= posix::tls_slot_count) return;
    posix::thread_block& block = posix::current_block;
    if (value != nullptr && !block.registered) posix::register_current_thread();
    block.values[index] = value;
}

void tls_free(std::uint32_t index) noexcept {
    if (index == 0 || index >= posix::tls_slot_count) return;
    used_indexes.fetch_and(~(std::uint64_t{1} << index));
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

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t epoch_1601_to_1970 = 116444736000000000ull;

std::uint64_t system_time() noexcept {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::uint64_t t =
        epoch_1601_to_1970 + std::uint64_t(ts.tv_sec) * 10000000u + std::uint64_t(ts.tv_nsec) / 100u;
    return seams::adjust_system_time(t);
}

std::int64_t monotonic_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void yield_processor() noexcept { sched_yield(); }

void sleep_ms(std::uint32_t milliseconds) noexcept {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    timespec left{time_t(milliseconds / 1000u), long(milliseconds % 1000u) * 1000000L};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

unsigned processor_count() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1u;
}

// ---- Calendar conversions -------------------------------------------------

namespace {

bool leap(unsigned y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Days from 1601-01-01 to the given date (proleptic Gregorian).
std::int64_t days_since_1601(unsigned y, unsigned m, unsigned d) {
    // Shift to a March-based year so February comes last.
    std::int64_t yy = std::int64_t(y) - (m <= 2 ? 1 : 0);
    std::int64_t era = yy / 400;
    std::int64_t yoe = yy - era * 400;
    std::int64_t mp = (m + 9) % 12;
    std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days_since_0000_03_01 = era * 146097 + doe;
    return days_since_0000_03_01 - 584694;  // 1601-01-01 counted the same way
}

}  // namespace

bool fields_to_system_time(system_time_fields const& f, std::uint64_t* result) noexcept {
    static constexpr unsigned lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f.year < 1601 || f.year > 30827 || f.month < 1 || f.month > 12 || f.day < 1) return false;
    unsigned length = lengths[f.month - 1] + (f.month == 2 && leap(f.year) ? 1 : 0);
    if (f.day > length || f.hour > 23 || f.minute > 59 || f.second > 59 || f.milliseconds > 999) return false;
    std::int64_t days = days_since_1601(f.year, f.month, f.day);
    std::uint64_t ms = std::uint64_t(days) * 86400000ull + f.hour * 3600000ull + f.minute * 60000ull +
                       f.second * 1000ull + f.milliseconds;
    *result = ms * 10000ull;
    return true;
}

std::tm const* utc_fields_of(std::int64_t const* seconds, std::tm* scratch) noexcept {
    // The same range as the win32 run-time's 64-bit conversion: from
    // 1970-01-01 00:00:00 to 3000-12-31 23:59:59 UTC.
    constexpr std::int64_t latest = 32535215999;
    if (*seconds < 0 || *seconds > latest) return nullptr;

    // Plain arithmetic: UTC has no zone rules to consult, so no run-time
    // lock, no environment and no time zone file is read. Within the range
    // every intermediate value fits in 32 bits, but the one product below.
    std::uint64_t const since_1970 = std::uint64_t(*seconds);
    std::uint32_t const days = std::uint32_t(since_1970 / 86400u);
    std::uint32_t const of_day = std::uint32_t(since_1970 % 86400u);

    // Count in years that start on 1 March, so that the leap day is the
    // last day of its year; 719468 days lie from 0000-03-01 to 1970-01-01.
    // A 400-year cycle has 146097 days, a 4-year cycle 1461; the products
    // by 2939745 and 2141 divide by 1461/4 days a year and 153/5 days a
    // month without a division instruction (exact over this range).
    std::uint32_t const n1 = 4u * (days + 719468u) + 3u;
    std::uint32_t const cycle = n1 / 146097u;      // 400-year cycles
    std::uint32_t const n2 = (n1 % 146097u) | 3u;  // 4 * day of the cycle + 3
    std::uint64_t const p2 = std::uint64_t{2939745u} * n2;
    std::uint32_t const year_of_century = std::uint32_t(p2 >> 32);
    std::uint32_t const march_day = std::uint32_t(p2) / 2939745u / 4u;  // [0, 365], 0 = 1 March
    std::uint32_t const n3 = 2141u * march_day + 197913u;
    std::uint32_t const march_month = n3 >> 16;                 // [3, 14], 13 = January
    std::uint32_t const day_of_month = (n3 & 0xFFFFu) / 2141u;  // [0, 30]
    std::uint32_t const in_january_or_february = march_day >= 306u ? 1u : 0u;
    std::uint32_t const year = 100u * cycle + year_of_century + in_january_or_february;
    bool const leap_year = year % 4u == 0 && (year % 100u != 0 || year % 400u == 0);

    *scratch = std::tm{};
    scratch->tm_sec = int(of_day % 60u);
    scratch->tm_min = int(of_day / 60u % 60u);
    scratch->tm_hour = int(of_day / 3600u);
    scratch->tm_mday = int(day_of_month + 1u);
    scratch->tm_mon = int(in_january_or_february ? march_month - 13u : march_month - 1u);
    scratch->tm_year = int(year) - 1900;
    scratch->tm_wday = int((days + 4u) % 7u);  // 1970-01-01 was a Thursday
    // 1 January is day 306 of a March-based year; 1 March is day 59 of a
    // calendar year, 60 of a leap year.
    scratch->tm_yday =
        int(in_january_or_february ? march_day - 306u : march_day + 59u + (leap_year ? 1u : 0u));
    scratch->tm_isdst = 0;
#if defined(_GNU_SOURCE) || defined(_DEFAULT_SOURCE)
    scratch->tm_gmtoff = 0;
    scratch->tm_zone = "GMT";
#endif
    return scratch;
}

}  // namespace tavrin::platform
