#include "tavrin/wait/detail/timeout.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/internal/timeout_slices.hpp"

#include "tavrin/time/gregorian.hpp"

namespace tavrin::detail {
namespace {

// Milliseconds since the relative timeout `t` was made. Unsigned 32-bit
// subtraction: one wrap of the tick counter in between is absorbed.
std::uint32_t elapsed_ms(timeout const& t) noexcept {
    return std::uint32_t(platform::tick_count() - t.start_tick);
}

// Milliseconds in the span from now to a deadline that has not passed:
// one more than the whole milliseconds left. The span is positive (an
// ordinary count or plus_infinity), so the result lies in 1..2^63/1000+1.
std::uint64_t ms_rounded_up(posix_time::time_span left) noexcept {
    return std::uint64_t(left.count() / 1000) + 1;
}

}  // namespace

wait_slice remaining_slice(timeout const& t) {
    // No limit comes first, whatever is_relative says.
    if (t.span_ms == no_limit) return wait_slice(no_limit);
    if (t.is_relative) {
        std::uint64_t const elapsed = elapsed_ms(t);
        if (elapsed >= t.span_ms) return wait_slice(0);
        return wait_slice(t.span_ms - elapsed);
    }
    if (deadline_never_passes(t.deadline)) return wait_slice(no_limit);
    posix_time::ptime const now = posix_time::utc_now();
    if (now >= t.deadline) return wait_slice(0);
    return wait_slice(ms_rounded_up(t.deadline - now));
}

std::int64_t timer_due_time(timeout const& t) {
    if (t.span_ms == no_limit) return never_due;
    if (t.is_relative) {
        std::uint64_t const elapsed = elapsed_ms(t);
        if (elapsed >= t.span_ms) return 0;
        // The longest relative due time that 64 bits hold (some 29000
        // years); a longer one would wrap into the past and end the wait
        // at once.
        constexpr std::uint64_t longest = std::uint64_t(std::numeric_limits<std::int64_t>::max() / 10000);
        std::uint64_t left = t.span_ms - elapsed;
        if (left > longest) left = longest;
        return -std::int64_t(left) * 10000;
    }

    posix_time::ptime const& d = t.deadline;
    if (deadline_never_passes(d)) return never_due;
    if (d.count() < calendar_first_count) return 0;
    // The deadline's date and time of day, taken as UTC. Inside the
    // calendar day_part cannot raise and the time of day lies in
    // 0..86399999999.
    gregorian::calendar_fields const date = gregorian::from_julian_day(d.day_part().number());
    std::int64_t const tod = d.midnight_offset().count();
    platform::system_time_fields fields{};
    fields.year = date.year;
    fields.month = date.month;
    fields.day = date.day;
    fields.hour = std::uint16_t(tod / 3600000000);
    fields.minute = std::uint16_t((tod / 60000000) % 60);
    fields.second = std::uint16_t((tod / 1000000) % 60);
    fields.milliseconds = 0;
    fields.day_of_week = 0;
    std::uint64_t whole_seconds = 0;
    if (!platform::fields_to_system_time(fields, &whole_seconds)) return 0;
    // The fraction of the second enters with microsecond precision.
    return std::int64_t(whole_seconds) + (tod % 1000000) * 10;
}

std::uint64_t deadline_to_milliseconds(posix_time::ptime const& d) {
    if (deadline_never_passes(d)) return no_limit;
    posix_time::ptime const now = posix_time::utc_now();
    if (now >= d) return 0;
    return ms_rounded_up(d - now);
}

}  // namespace tavrin::detail
