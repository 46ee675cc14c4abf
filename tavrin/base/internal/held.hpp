// Signed 64-bit arithmetic held at the ends of the range instead of
// overflowing.
//
// The library's own, for its conversions between clock units; not
// installed. A leaf, as tavrin/base/civil.hpp is: it includes nothing of
// the library, so any layer may use it.
#pragma once

#include <cstdint>

namespace tavrin::held {

// a * b + c, or INT64_MIN / INT64_MAX on the side the exact result lies.
constexpr std::int64_t mul_add(std::int64_t a, std::int64_t b, std::int64_t c) noexcept {
    std::int64_t product = 0, sum = 0;
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    if (__builtin_add_overflow(product, c, &sum)) return product < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

}  // namespace tavrin::held
