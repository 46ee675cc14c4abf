// The time left to a limit, the same on both backends: each reads the
// limit's own clock through the platform's services.
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::platform {

std::int64_t ns_left(kernel_limit limit) noexcept {
    switch (limit.clock) {
        case kernel_limit::clock_kind::monotonic:
            return limit.at - monotonic_ns();
        case kernel_limit::clock_kind::utc: {
            // system_time() counts 100-ns units; the difference is held
            // within 2^56 of them so that it stays in range as nanoseconds.
            std::int64_t const left_ticks = limit.at - std::int64_t(system_time());
            constexpr std::int64_t longest = std::int64_t(1) << 56;
            if (left_ticks > longest) return longest * 100;
            return left_ticks < -longest ? -longest * 100 : left_ticks * 100;
        }
        default:
            return INT64_MAX;
    }
}

}  // namespace tavrin::platform
