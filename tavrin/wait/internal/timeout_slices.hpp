// The timeout computations of the library's own machinery: the next
// single wait, a waitable timer's due time and the milliseconds to a
// deadline. Exported only from builds with the test seams and from the
// tests' internals library (TAVRIN_TEST_API), so never installed.
#pragma once

#include <cstdint>

#include "tavrin/platform/export.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"

namespace tavrin::detail {

// The next single wait for the time left now. An absolute limit reads the
// clock (its errors pass), except for never-reached deadlines; a deadline d
// microseconds ahead gives d / 1000 + 1 ms, always a millisecond more than
// the whole milliseconds left, so the wait never ends before the deadline.
TAVRIN_TEST_API wait_slice remaining_slice(timeout const& t);

// The due time of a waitable timer for `t`, in 100-ns units: negative is
// relative to now, positive an absolute UTC time since 1601-01-01, 0 (in
// the past) is due at once. Relative: the time left. Absolute: the
// deadline's calendar fields as UTC with its microseconds. A deadline that
// the kernel cannot express (before 1601) or that lies before the calendar
// (minus_infinity included) gives 0; a limit that is never reached gives
// never_due.
TAVRIN_TEST_API std::int64_t timer_due_time(timeout const& t);

// Milliseconds from now to `d`, rounded up like remaining_slice: 0 for a
// passed deadline (and minus_infinity), no_limit for a deadline that never
// passes (plus_infinity, not_a_time, past 10000-12-31), otherwise the exact
// 64-bit count. Reads the clock (its errors pass) unless `d` never passes.
TAVRIN_TEST_API std::uint64_t deadline_to_milliseconds(posix_time::ptime const& d);

}  // namespace tavrin::detail
