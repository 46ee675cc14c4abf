// The UTC clock: the current time as a ptime, with microsecond resolution.
//
// Synopsis
//
//   namespace tavrin::posix_time {
//   using utc_conversion = std::tm const* (*)(std::int64_t const* seconds, std::tm* record);
//   std::tm const* utc_breakdown(std::int64_t const* seconds, std::tm* record);
//   ptime utc_now(utc_conversion convert);
//   ptime utc_now();                                   // utc_now(utc_breakdown)
//   }
//
// The reading is not made a count by arithmetic alone: the whole seconds
// are broken down into UTC calendar fields by a conversion routine, the
// fields pass the calendar's range checks and become a day number, and the
// time point is built from that day and the time within it. So every time
// that utc_now returns has a date of the calendar, and a clock or a
// conversion that reports impossible fields raises instead of producing a
// wrong time. With the platform's conversion, a second is taken the whole
// way once: later readings within that same second are made by arithmetic,
// which gives the very time point the whole way would (and a reading the
// whole way would refuse raises as it does).
#pragma once

#include <cstdint>
#include <ctime>

#include "tavrin/platform/export.hpp"
#include "tavrin/time/ptime.hpp"

namespace tavrin::posix_time {

// Breaks `*seconds` (since 1970-01-01 00:00:00 UTC) down into UTC fields.
// Returns `record` or storage of its own that stays unchanged until the
// calling thread converts again; it raises when it cannot convert. Fields
// read: tm_sec, tm_min, tm_hour, tm_mday (1..31), tm_mon (0..11) and
// tm_year (years since 1900).
using utc_conversion = std::tm const* (*)(std::int64_t const* seconds, std::tm* record);

// The platform's thread-safe conversion (_gmtime64 on win32; on posix
// plain arithmetic that takes no lock and reads no time zone). Raises
// std::runtime_error("could not convert calendar time to UTC time") when
// the seconds lie outside what the platform converts: before 1970, and
// after 3000-12-31 23:59:59 on posix and on Windows (wine's run-time goes
// further).
TAVRIN_API std::tm const* utc_breakdown(std::int64_t const* seconds, std::tm* record);

// The current UTC time read through `convert`. The fields are checked in
// this order: day of the month (bad_day_of_month), month (bad_month), year
// (bad_year), then the day against the length of its month
// (bad_day_of_month, "Day of month is not valid for year"). The hours,
// minutes and seconds are taken as they are. Errors of `convert` pass
// through; a conversion that returns null counts as one that could not
// convert (std::runtime_error as above). Safe to call from any thread.
TAVRIN_API ptime utc_now(utc_conversion convert);

// The current UTC time: utc_now(utc_breakdown).
inline ptime utc_now() { return utc_now(utc_breakdown); }

}  // namespace tavrin::posix_time
