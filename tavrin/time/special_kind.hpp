// The special values shared by time points, time spans and calendar dates.
//
// Synopsis
//
//   namespace tavrin::posix_time {
//   enum class special_kind : std::uint32_t {
//       not_a_time, minus_infinity, plus_infinity, earliest, latest, ordinary };
//   inline constexpr special_kind not_a_time, minus_infinity, plus_infinity,
//                                 earliest, latest;
//   }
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
//
// A scoped enumeration, so that a special value never passes for a number
// (a deadline of plus_infinity must not become a limit of 2 ms).
enum class special_kind : std::uint32_t {
    not_a_time = 0,
    minus_infinity = 1,
    plus_infinity = 2,
    earliest = 3,
    latest = 4,
    ordinary = 5,
};

// The special values by name: `ptime(plus_infinity)`, or `plus_infinity`
// wherever a ptime is expected.
inline constexpr special_kind not_a_time = special_kind::not_a_time;
inline constexpr special_kind minus_infinity = special_kind::minus_infinity;
inline constexpr special_kind plus_infinity = special_kind::plus_infinity;
inline constexpr special_kind earliest = special_kind::earliest;
inline constexpr special_kind latest = special_kind::latest;

}  // namespace tavrin::posix_time

namespace tavrin::gregorian {
using posix_time::special_kind;
}  // namespace tavrin::gregorian
