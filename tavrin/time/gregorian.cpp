#include "tavrin/time/gregorian.hpp"

#include "tavrin/errors/raise_error.hpp"

namespace tavrin::gregorian {

bad_year::bad_year() : std::out_of_range("Year is out of valid range: 1400..10000") {}
bad_year::~bad_year() = default;

bad_month::bad_month() : std::out_of_range("Month number is out of range 1..12") {}
bad_month::~bad_month() = default;

bad_day_of_month::bad_day_of_month() : std::out_of_range("Day of month value is out of range 1..31") {}
bad_day_of_month::bad_day_of_month(std::string const& message) : std::out_of_range(message) {}
bad_day_of_month::bad_day_of_month(char const* message) : std::out_of_range(message) {}
bad_day_of_month::~bad_day_of_month() = default;

namespace detail {
void raise_bad_year() { raise_error(bad_year()); }
void raise_bad_month() { raise_error(bad_month()); }
void raise_bad_day_of_month() { raise_error(bad_day_of_month()); }
void raise_day_not_in_month() { raise_error(bad_day_of_month("Day of month is not valid for year")); }
}  // namespace detail

calendar_fields from_julian_day(std::uint32_t n) {
    // The inverse of to_julian_day, in 64-bit arithmetic so that no step
    // wraps for any 32-bit n (4a + 3 needs 35 bits at the top) and the year
    // is never narrowed before it is checked. Ranges for n up to 2^32 - 1:
    std::uint64_t const a = std::uint64_t(n) + 32044;     // < 2^32 + 32044
    std::uint64_t const b = (4 * a + 3) / 146097;         // centuries (of 36524.25 days), < 117600
    std::uint64_t const c = a - (146097 * b) / 4;         // day within the century, 0..36524
    std::uint64_t const d = (4 * c + 3) / 1461;           // year within the century, 0..99
    std::uint64_t const e = c - (1461 * d) / 4;           // day within the March-based year, 0..365
    std::uint64_t const m = (5 * e + 2) / 153;            // March-based month, 0..11
    std::uint64_t const day = e - (153 * m + 2) / 5 + 1;  // 1..31
    std::uint64_t const month = m + 3 - 12 * (m / 10);    // 1..12
    std::int64_t const year = std::int64_t(100 * b + d + m / 10) - 4800;  // -4713 and up

    // Checked in this order: year, day, month, with the ranges of the
    // bounded types. With the arithmetic above only the year can be out of
    // range; the other two checks hold for every n and stay as guards.
    if (year < bounded_year::min || year > bounded_year::max) detail::raise_bad_year();
    if (day < bounded_day::min || day > bounded_day::max) detail::raise_bad_day_of_month();
    if (month < bounded_month::min || month > bounded_month::max) detail::raise_bad_month();
    return calendar_fields{std::uint16_t(year), std::uint16_t(month), std::uint16_t(day)};
}

}  // namespace tavrin::gregorian
