// The backends' side of the test seams: a failure to inject, a count to
// keep, a clock reading to adjust. Without TAVRIN_TEST_SEAMS every hook is
// an empty inline function and vanishes from the services.
#pragma once

#include <cstdint>

#if defined(TAVRIN_TEST_SEAMS)
#  include "tavrin/platform/test_seams.hpp"
#endif

namespace tavrin::platform::seams {

#if defined(TAVRIN_TEST_SEAMS)

enum class service : unsigned {
    heap_alloc = unsigned(testing::service::heap_alloc),
    create_event = unsigned(testing::service::create_event),
    create_timer = unsigned(testing::service::create_timer),
    set_timer = unsigned(testing::service::set_timer),
    create_thread = unsigned(testing::service::create_thread),
    tls_alloc = unsigned(testing::service::tls_alloc),
};

// True when this call of `s` is to fail (and counts it as failed).
bool should_fail(service s) noexcept;
void count_handles(std::int64_t delta) noexcept;
void count_heap_blocks(std::int64_t delta) noexcept;
std::uint32_t adjust_tick_count(std::uint32_t real) noexcept;
std::uint64_t adjust_system_time(std::uint64_t real) noexcept;
// Called by the backend on a thread about to get its thread-detach
// notification.
void thread_detach_delivered() noexcept;

#else

enum class service : unsigned { heap_alloc, create_event, create_timer, set_timer, create_thread, tls_alloc };

inline bool should_fail(service) noexcept { return false; }
inline void count_handles(std::int64_t) noexcept {}
inline void count_heap_blocks(std::int64_t) noexcept {}
inline std::uint32_t adjust_tick_count(std::uint32_t real) noexcept { return real; }
inline std::uint64_t adjust_system_time(std::uint64_t real) noexcept { return real; }
inline void thread_detach_delivered() noexcept {}

#endif

}  // namespace tavrin::platform::seams
