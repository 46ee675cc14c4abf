// The time left to a limit, the same on both backends: each reads the
// limit's own clock through the platform's services.
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::platform {

std::int64_t ns_left(kernel_limit limit) noexcept {
    switch (limit.clock) {
        case kernel_limit::clock_kind::monotonic:
            return limit.at - monotonic_ns();
        case kernel_limit::clock_kind::utc: {
            std::int64_t left = 0;
            if (__builtin_sub_overflow(limit.at, utc_ns(), &left))
                return limit.at < 0 ? INT64_MIN : INT64_MAX;
            return left;
        }
        default:
            return INT64_MAX;
    }
}

}  // namespace tavrin::platform
