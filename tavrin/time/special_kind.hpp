// The special values shared by time points, time spans and calendar dates.
#pragma once

#include <cstdint>

namespace tavrin::posix_time {

// Codes through which a special value is carried from one representation to
// another (a ptime's count, a time_span's count, a julian_day's number).
// The numbers are fixed. `earliest` and `latest` make the first and last
// representable values of a representation; for ptime and time_span those
// are ordinary counts, never recognised as special. `ordinary` (and any
// code above it) makes the same value as `not_a_time`: there is no ordinary
// value without a count.
enum special_kind : std::uint32_t {
    not_a_time = 0,
    minus_infinity = 1,
    plus_infinity = 2,
    earliest = 3,
    latest = 4,
    ordinary = 5,
};

}  // namespace tavrin::posix_time

namespace tavrin::gregorian {
using posix_time::special_kind;
}  // namespace tavrin::gregorian
