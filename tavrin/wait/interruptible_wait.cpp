#include "tavrin/wait/interruptible_wait.hpp"

#include "tavrin/base/civil.hpp"
#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin {

namespace {

// The position of a kind of entry that is not in the array; results not
// below the count are never compared with positions.
constexpr std::uint32_t no_position = ~0u;

// The call's own timer: null until made, closed by the destructor on every
// way out of the call.
struct owned_timer {
    platform::handle timer = nullptr;
    ~owned_timer() { platform::close_handle(timer); }
};

// The ptime count of 1601-01-01 00:00:00, the start of the kernel's UTC
// due times.
constexpr std::int64_t count_1601 =
    std::int64_t(civil::julian_day_of_1970 - civil::days_1601_to_1970) * posix_time::usec_per_day;
// Nanoseconds left are held at this many (some 146 years): every later
// limit is waited in pieces anyway.
constexpr std::int64_t longest_left_ns = std::int64_t(1) << 62;

// Nanoseconds from now to the limit on its own clock; 0 or less: passed.
// A UTC limit reads utc_now(), whose errors pass.
std::int64_t time_left_ns(detail::wait_limit const& limit) {
    if (limit.clock == detail::wait_limit::clock_kind::monotonic) return limit.at - platform::monotonic_ns();
    posix_time::time_span const left = posix_time::ptime::from_count(limit.at) - posix_time::utc_now();
    if (left.is_minus_infinity() || left.count() <= 0) return 0;
    if (left.is_special() || left.count() > longest_left_ns / 1000) return longest_left_ns;
    return left.count() * 1000;
}

// The timer's due time for `left_ns` (> 0) to the limit: relative 100-ns
// units on the monotonic clock, rounded up so that the timer never falls
// due before the limit; or the UTC deadline itself, absolute.
std::int64_t timer_due_for(detail::wait_limit const& limit, std::int64_t left_ns) noexcept {
    if (limit.clock == detail::wait_limit::clock_kind::monotonic) return -((left_ns + 99) / 100);
    std::int64_t const since_1601 = limit.at - count_1601;  // the deadline lies ahead of now, after 1970
    return since_1601 > 0 ? since_1601 * 10 : 1;
}

// A computed wait for `left_ns` (> 0): whole milliseconds, rounded up.
std::uint32_t slice_for(std::int64_t left_ns) noexcept {
    std::int64_t const ms = (left_ns + 999999) / 1000000;
    return ms > std::int64_t(detail::max_slice) ? detail::max_slice : std::uint32_t(ms);
}

}  // namespace

namespace detail {

// The handle array holds, in this order and each only when present: the
// caller's handle, the thread's interruption event, the timer. The kernel
// reports the lowest signalled position, which makes the caller's handle win
// over a request and a request over the timer.
//
// The limit keeps its clock to the kernel: a monotonic limit arms the timer
// with a relative due time, a UTC one with the absolute deadline. When the
// timer falls due the clock is read again, and a limit that has not passed
// by it (the kernel's timer ran on a coarser clock, or the wall clock was
// stepped back just then) re-arms the timer for what is left: so a false
// result always means the limit has passed on its own clock.
bool wait_within(void* handle, wait_limit limit) {
    platform::handle handles[3];
    std::uint32_t count = 0;
    std::uint32_t handle_position = no_position;
    std::uint32_t interruption_position = no_position;

    if (handle != platform::invalid_handle()) {
        handle_position = count;
        handles[count++] = handle;
    }
    thread_data_base* const record = current_thread_record();
    if (record && record->interrupt_enabled) {
        interruption_position = count;
        handles[count++] = record->interrupt_event;
    }

    // What a kernel wait's result means; true and false end the call,
    // nothing (the timer, a slice that ran out) goes on.
    enum class outcome { signalled, timer, nothing };
    auto const wait = [&](std::uint32_t n, std::uint32_t wait_ms) {
        if (n == 0) {
            platform::sleep_ms(wait_ms);
            return outcome::nothing;
        }
        std::uint32_t const r = platform::wait_any(n, handles, wait_ms);
        if (r < n) {
            if (r == handle_position) return outcome::signalled;
            if (r == interruption_position) deliver_interruption(*record);
            return outcome::timer;
        }
        // A refusal (a closed, null or bogus handle) is no timeout: waiting
        // again would fail at once again, spinning without end or
        // reporting a timeout that did not happen. Anything else not below
        // the count (the slice ran out, an abandoned mutex) means nothing
        // was signalled.
        if (r == platform::wait_failed) raise_error(thread_resource_error());
        return outcome::nothing;
    };

    if (limit.clock == wait_limit::clock_kind::none) {
        for (;;)
            if (wait(count, count > 0 ? platform::infinite : max_slice) == outcome::signalled) return true;
    }

    owned_timer timer;
    bool timer_refused = false;
    for (bool first = true;; first = false) {
        std::int64_t const left_ns = time_left_ns(limit);
        if (left_ns <= 0) {
            // Passed before the first look: one look at the handle and the
            // request, without blocking (a thread with neither yields).
            if (first) return wait(count, 0) == outcome::signalled;
            return false;
        }
        if (!timer_refused && !timer.timer) {
            timer.timer = platform::create_timer();
            timer_refused = timer.timer == nullptr;
        }
        if (!timer_refused && platform::set_timer(timer.timer, timer_due_for(limit, left_ns))) {
            handles[count] = timer.timer;
            if (wait(count + 1, platform::infinite) == outcome::signalled) return true;
        } else {
            timer_refused = true;
            if (wait(count, slice_for(left_ns)) == outcome::signalled) return true;
        }
    }
}

}  // namespace detail

namespace this_thread {

// The tick-count limit becomes a monotonic one once, here. Ticks are whole
// milliseconds: once one has passed since the timeout was made, as little
// as a hair over (elapsed - 1) ms may really have passed, so the limit is
// then counted a millisecond longer (a limit whose ticks have all passed
// included).
bool interruptible_wait(void* handle, detail::timeout limit) {
    if (detail::never_reached(limit)) return detail::wait_within(handle, detail::no_wait_limit);
    if (!limit.is_relative) return detail::wait_within(handle, detail::limit_at(limit.deadline));
    std::uint64_t const elapsed = std::uint32_t(platform::tick_count() - limit.start_tick);
    // span_ms < no_limit here, so the sum does not wrap.
    std::uint64_t const needed = limit.span_ms + (elapsed > 0 ? 1 : 0);
    std::uint64_t left_ms = elapsed >= needed ? 0 : needed - elapsed;
    // A relative limit is held at 2^40 ms (some 35 years): a longer one ends
    // then, with false, before its limit has passed.
    constexpr std::uint64_t longest_ms = std::uint64_t(1) << 40;
    if (left_ms > longest_ms) left_ms = longest_ms;
    return detail::wait_within(handle, detail::limit_after(posix_time::milliseconds(std::int64_t(left_ms))));
}

void sleep(posix_time::ptime const& deadline) {
    (void)detail::wait_within(platform::invalid_handle(), detail::limit_at(deadline));
}

}  // namespace this_thread

}  // namespace tavrin
