#include "tavrin/time/clock.hpp"

#include <stdexcept>

#include "tavrin/base/civil.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/platform/kernel.hpp"

namespace tavrin::posix_time {
namespace {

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

    return ptime(date, time_span(f->tm_hour, f->tm_min, f->tm_sec, micros));
}

}  // namespace tavrin::posix_time
