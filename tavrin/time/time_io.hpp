// Text forms of dates, time points and spans.
//
// Synopsis
//
//   namespace tavrin::posix_time {
//   std::string to_string(ptime const&);      std::ostream& operator<<(std::ostream&, ptime const&);
//   std::string to_string(time_span const&);  std::ostream& operator<<(std::ostream&, time_span const&);
//   }
//   namespace tavrin::gregorian {
//   std::string to_string(julian_day const&); std::ostream& operator<<(std::ostream&, julian_day const&);
//   }
//
//   ptime       ISO 8601 in UTC with microseconds: 2000-02-29T12:34:56.789012Z
//   time_span   [-]HH:MM:SS.ffffff, the hours as many digits as they need
//               (at least two): -01:30:00.000000
//   julian_day  ISO 8601 date: 2000-02-29
//
// Special values print as their names: not_a_time, plus_infinity,
// minus_infinity. A date or time point outside the calendar (years 1400 to
// 10000) has no text form: to_string raises gregorian::bad_year, and so does
// operator<< (the stream is left as it was).
#pragma once

#include <ostream>
#include <string>

#include "tavrin/platform/export.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/time/ptime.hpp"

namespace tavrin::posix_time {

TAVRIN_API std::string to_string(ptime const& t);
TAVRIN_API std::string to_string(time_span const& t);

inline std::ostream& operator<<(std::ostream& out, ptime const& t) { return out << to_string(t); }
inline std::ostream& operator<<(std::ostream& out, time_span const& t) { return out << to_string(t); }

}  // namespace tavrin::posix_time

namespace tavrin::gregorian {

TAVRIN_API std::string to_string(julian_day const& d);

inline std::ostream& operator<<(std::ostream& out, julian_day const& d) { return out << to_string(d); }

}  // namespace tavrin::gregorian
