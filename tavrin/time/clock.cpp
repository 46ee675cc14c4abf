#include "tavrin/time/clock.hpp"

#include <atomic>
#include <stdexcept>

#include "tavrin/base/civil.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::posix_time {
namespace {

// The count of 1970-01-01 00:00:00 UTC (its Julian day's microseconds).
constexpr std::uint64_t count_of_1970 = std::uint64_t(civil::julian_day_of_1970) * 86400000000ull;
static_assert(count_of_1970 == 210866803200000000ull);

// The first microsecond since 1970 of the latest second whose reading went
// the whole way with utc_breakdown: converted, its fields checked, and its
// count found equal to (microseconds since 1970) + count_of_1970. Every
// reading within that same second hands the conversion the same seconds,
// so it gets the same fields and passes the same checks: it would give that
// same sum, and is taken without the conversion. Nothing is assumed of any
// other second, not even of the same day (a platform's conversion may stop
// part way through one: wine's ends at 3001-01-01 07:59:59), so a reading
// outside what the conversion and the calendar accept raises what it always
// did. `no_second` is never a second's start: every reading is below
// 2^64 / 10. Relaxed: the word is all that is shared, and a stale value
// only sends a reading the whole way.
constexpr std::uint64_t second_usec = 1000000;
constexpr std::uint64_t no_second = std::uint64_t{1} << 63;
std::atomic<std::uint64_t> validated_second{no_second};

[[noreturn]] void raise_conversion_failed() {
    raise_error(std::runtime_error("could not convert calendar time to UTC time"));
}

}  // namespace

std::tm const* utc_breakdown(std::int64_t const* seconds, std::tm* record) {
    std::tm const* fields = platform::utc_fields_of(seconds, record);
    if (fields == nullptr) raise_conversion_failed();
    return fields;
}

ptime utc_now(utc_conversion convert) {
    // Before 1970 the subtraction wraps to some 58000 years ahead, which the
    // conversion or the year check rejects.
    std::uint64_t const since_1970 =
        (platform::system_time() - std::uint64_t(civil::ticks_1601_to_1970)) / 10u;  // microseconds
    bool const platform_conversion = convert == &utc_breakdown;
    if (platform_conversion && since_1970 - validated_second.load(std::memory_order_relaxed) < second_usec)
        return ptime::from_count(std::int64_t(since_1970 + count_of_1970));
    std::int64_t const seconds = std::int64_t(since_1970 / 1000000u);
    std::int64_t const micros = std::int64_t(since_1970 % 1000000u);

    std::tm record{};
    std::tm const* f = convert(&seconds, &record);
    if (f == nullptr) raise_conversion_failed();

    // The checks run in this order: day, month, year. Each field is checked
    // whole (a wild tm_year is not folded back into the calendar).
    gregorian::bounded_day const day(std::int64_t(f->tm_mday));
    gregorian::bounded_month const month(std::int64_t(f->tm_mon) + 1);
    gregorian::bounded_year const year(std::int64_t(f->tm_year) + 1900);
    gregorian::julian_day const date(year, month, day);

    ptime const now(date, time_span(f->tm_hour, f->tm_min, f->tm_sec, micros));
    if (platform_conversion && now.count() == std::int64_t(since_1970 + count_of_1970))
        validated_second.store(since_1970 - std::uint64_t(micros), std::memory_order_relaxed);
    return now;
}

}  // namespace tavrin::posix_time
