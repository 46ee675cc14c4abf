#include "tavrin/testing/test_seams.hpp"

#if defined(TAVRIN_TEST_SEAMS)

#  include <atomic>
#  include <mutex>

#  include "tavrin/base/civil.hpp"
#  include "tavrin/base/internal/held.hpp"
#  include "tavrin/platform/internal/kernel.hpp"
#  include "tavrin/platform/internal/seams.hpp"

namespace tavrin::platform {
namespace {

// Per service: calls still to succeed before failing, and failures left;
// and since the service's last plan, the calls made and those refused.
struct failure_plan {
    std::atomic<std::uint32_t> successes{0};
    std::atomic<std::uint32_t> failures{0};
    std::atomic<std::uint32_t> calls{0};
    std::atomic<std::uint32_t> refused{0};
};

failure_plan plans[testing::service_count];
std::atomic<std::int64_t> handles{0};
std::atomic<std::int64_t> heap_blocks{0};

// Tick seam: mode 0 real, 1 pinned to tick_value, 2 real plus tick_value.
std::atomic<int> tick_mode{0};
std::atomic<std::uint32_t> tick_value{0};
// System time seam: pinned to time_value, or the real time plus
// time_offset (100-ns units; 0 when not stepped).
std::atomic<bool> time_pinned{false};
std::atomic<std::uint64_t> time_value{0};
std::atomic<std::int64_t> time_offset{0};

// The absolute timers armed and not yet closed, with their due times on the
// adjusted clock, so that a step of that clock re-arms them. Recursive: a
// step holds it while it re-arms through set_timer, which notes the arming
// again; close_handle waits for it, so a handle value is never reused
// under a re-arming.
struct armed_timer {
    void* timer;
    std::int64_t due;
};
std::recursive_mutex armed_lock;
armed_timer armed[512];
unsigned armed_count = 0;

void rearm_absolute_timers() noexcept {
    {
        std::lock_guard<std::recursive_mutex> hold(armed_lock);
        for (unsigned i = 0; i < armed_count; ++i)
            set_timer(armed[i].timer, armed[i].due);
    }
    seams::wall_clock_moved();
}

std::atomic<void (*)()> detach_observer{nullptr};
std::atomic<void (*)(void*)> set_event_observer{nullptr};
std::atomic<void (*)()> choice_observer{nullptr};

// The calling thread's record of its waiting calls; `open` while the run
// they belong to may go on.
struct wait_record {
    testing::wait_calls calls;
    bool open;
};
thread_local wait_record waits{};

constexpr std::uint32_t longest_single_wait = 0xFFFFFFFEu;

// The record the next call belongs to: a fresh one after a run has ended.
testing::wait_calls& current_waits() noexcept {
    if (!waits.open) waits = wait_record{testing::wait_calls{}, true};
    return waits.calls;
}

void note_pass(testing::wait_calls& calls, std::uint32_t milliseconds) noexcept {
    if (calls.passes++ == 0) calls.first_ms = milliseconds;
}

// Takes one unit from `counter` if it is not zero.
bool take_one(std::atomic<std::uint32_t>& counter) noexcept {
    std::uint32_t n = counter.load();
    while (n != 0 && !counter.compare_exchange_weak(n, n - 1)) {
    }
    return n != 0;
}

}  // namespace

namespace seams {

bool should_fail(service s) noexcept {
    failure_plan& plan = plans[unsigned(s)];
    plan.calls.fetch_add(1);
    if (plan.failures.load() == 0) return false;
    if (take_one(plan.successes)) return false;
    if (!take_one(plan.failures)) return false;
    plan.refused.fetch_add(1);
    return true;
}

void count_handles(std::int64_t delta) noexcept { handles += delta; }
void count_heap_blocks(std::int64_t delta) noexcept { heap_blocks += delta; }

std::uint32_t adjust_tick_count(std::uint32_t real) noexcept {
    switch (tick_mode.load()) {
        case 1:
            return tick_value.load();
        case 2:
            return real + tick_value.load();
        default:
            return real;
    }
}

std::uint64_t adjust_system_time(std::uint64_t real) noexcept {
    return time_pinned.load() ? time_value.load() : real + std::uint64_t(time_offset.load());
}

std::int64_t kernel_due_time(void* timer, std::int64_t due, std::uint64_t (*real_now)()) noexcept {
    std::lock_guard<std::recursive_mutex> hold(armed_lock);
    unsigned i = 0;
    while (i < armed_count && armed[i].timer != timer)
        ++i;
    if (i == armed_count && armed_count < sizeof armed / sizeof armed[0]) ++armed_count;
    if (i < armed_count) armed[i] = {timer, due};
    std::uint64_t const real = real_now();
    std::int64_t const shift = std::int64_t(adjust_system_time(real) - real);
    std::int64_t const kernel_due = due - shift;
    return kernel_due > 0 ? kernel_due : 1;  // still absolute, in the past: due at once
}

std::int64_t adjust_utc_ns(std::int64_t real) noexcept {
    if (time_pinned.load()) {
        // A pinned system_time() (100-ns units since 1601) in nanoseconds
        // since 1970.
        std::int64_t const ticks = std::int64_t(time_value.load()) - civil::ticks_1601_to_1970;
        return held::mul_add(ticks, 100, 0);
    }
    return held::mul_add(time_offset.load(), 100, real);
}

std::int64_t kernel_utc_deadline(std::int64_t at, std::int64_t (*real_now)()) noexcept {
    if (!time_pinned.load() && time_offset.load() == 0) return at;
    std::int64_t const real = real_now();
    std::int64_t const shift = held::mul_add(adjust_utc_ns(real), 1, -real);
    return held::mul_add(shift, -1, at);
}

void forget_timer(void* h) noexcept {
    std::lock_guard<std::recursive_mutex> hold(armed_lock);
    for (unsigned i = 0; i < armed_count; ++i) {
        if (armed[i].timer == h) {
            armed[i] = armed[--armed_count];
            return;
        }
    }
}

void thread_detach_delivered() noexcept {
    if (void (*observer)() = detach_observer.load()) observer();
}

void event_about_to_be_set(void* event) noexcept {
    if (void (*observer)(void*) = set_event_observer.load()) observer(event);
}

void condition_waiters_chosen() noexcept {
    if (void (*observer)() = choice_observer.load()) observer();
}

void* timer_made(void* timer) noexcept {
    testing::wait_calls& calls = current_waits();
    calls.timer_requested = true;
    calls.timer = timer;
    return timer;
}

std::uint32_t waited(std::uint32_t count, void* const* handles, std::uint32_t milliseconds,
                     std::uint32_t result, bool in_wait) noexcept {
    testing::wait_calls& calls = current_waits();
    bool const first = calls.passes == 0;
    note_pass(calls, milliseconds);
    for (std::uint32_t i = 0; handles && i < count && i < 3; ++i) {
        if (first) calls.first_handles[i] = handles[i];
        if (calls.timer && handles[i] == calls.timer) calls.timer_waited = true;
    }
    if (first) calls.first_count = count < 3 ? count : 3;
    // Signalled (or failed): the caller has its answer. Timed out: only a
    // slice of the longest length may be followed by another.
    if (!in_wait && (result < count || result == 0xFFFFFFFFu || milliseconds != longest_single_wait))
        waits.open = false;
    return result;
}

void slept(std::uint32_t milliseconds, bool in_wait) noexcept {
    note_pass(current_waits(), milliseconds);
    if (!in_wait && milliseconds != longest_single_wait) waits.open = false;
}

void timer_reused(void* timer) noexcept { current_waits().timer = timer; }

void wait_ends() noexcept { waits.open = false; }

}  // namespace seams

namespace testing {

void fail_after(service s, std::uint32_t successes, std::uint32_t failures) noexcept {
    failure_plan& plan = plans[unsigned(s)];
    plan.failures = 0;
    plan.calls = 0;
    plan.refused = 0;
    plan.successes = successes;
    plan.failures = failures;
}

std::uint32_t calls_made(service s) noexcept { return plans[unsigned(s)].calls.load(); }
std::uint32_t refusals_delivered(service s) noexcept { return plans[unsigned(s)].refused.load(); }

void clear_failures() noexcept {
    for (failure_plan& plan : plans) {
        plan.failures = 0;
        plan.successes = 0;
    }
}

std::int64_t live_handles() noexcept { return handles.load(); }
std::int64_t live_heap_blocks() noexcept { return heap_blocks.load(); }

void pin_tick_count(std::uint32_t value) noexcept {
    tick_value = value;
    tick_mode = 1;
}
void offset_tick_count(std::uint32_t offset) noexcept {
    tick_value = offset;
    tick_mode = 2;
}
void unpin_tick_count() noexcept { tick_mode = 0; }
void pin_system_time(std::uint64_t value) noexcept {
    time_value = value;
    time_pinned = true;
    rearm_absolute_timers();
}
void unpin_system_time() noexcept {
    time_pinned = false;
    time_offset = 0;
    rearm_absolute_timers();
}
void step_system_time(std::int64_t delta) noexcept {
    time_offset += delta;
    rearm_absolute_timers();
}

void observe_thread_detach(void (*observer)()) noexcept { detach_observer = observer; }
void observe_set_event(void (*observer)(void*)) noexcept { set_event_observer = observer; }
void observe_condition_choice(void (*observer)()) noexcept { choice_observer = observer; }

wait_calls last_wait_calls() noexcept { return waits.calls; }

char const* wait_path() noexcept { return seams::wait_path_name(); }

object_chunk_counts object_chunks() noexcept { return seams::chunk_counts(); }

char const* backend_name() noexcept {
#  if defined(_WIN32)
    return "win32";
#  else
    return "posix";
#  endif
}

}  // namespace testing
}  // namespace tavrin::platform

#endif
