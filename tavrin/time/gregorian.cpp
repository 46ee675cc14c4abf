/*
 * Defines the three calendar errors and the out-of-line raisers that the header's inline range
 * checks call on failure.
 */
#include "tavrin/time/gregorian.hpp"

#include "tavrin/errors/raise_error.hpp"

namespace tavrin::gregorian {

bad_year::bad_year() : std::out_of_range("Year is out of valid range: 1400..10000") {}
// Defined out of line as the first non-inline virtual, so under the Itanium ABI the vtable and
// type info are emitted here.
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
// 31 April passes the 1..31 check but exceeds month_length's 30; only the message differs from the
// range error.
void raise_day_not_in_month() { raise_error(bad_day_of_month("Day of month is not valid for year")); }
}  // namespace detail

}  // namespace tavrin::gregorian
