// The raw-count arithmetic under ptime and time_span (contract level: the
// inline operators of both are built on it; code that works on raw counts
// may use it). Every function is constexpr and noexcept; the rules for
// special values and saturation are those of tavrin/time/ptime.hpp.
#pragma once

#include <cstdint>
#include <limits>

#include "tavrin/time/special_kind.hpp"

namespace tavrin::posix_time {

namespace count_math {

inline constexpr std::int64_t not_a_time_count = std::numeric_limits<std::int64_t>::max() - 1;
inline constexpr std::int64_t plus_infinity_count = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t minus_infinity_count = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t earliest_count = minus_infinity_count + 1;
inline constexpr std::int64_t latest_count = not_a_time_count - 1;

constexpr std::int64_t make_special(special_kind kind) noexcept {
    switch (kind) {
        case special_kind::minus_infinity:
            return minus_infinity_count;
        case special_kind::plus_infinity:
            return plus_infinity_count;
        case special_kind::earliest:
            return earliest_count;
        case special_kind::latest:
            return latest_count;
        default:
            return not_a_time_count;
    }
}

constexpr special_kind special_of(std::int64_t count) noexcept {
    switch (count) {
        case not_a_time_count:
            return special_kind::not_a_time;
        case minus_infinity_count:
            return special_kind::minus_infinity;
        case plus_infinity_count:
            return special_kind::plus_infinity;
        default:
            return special_kind::ordinary;
    }
}

constexpr bool is_special(std::int64_t count) noexcept {
    return count == not_a_time_count || count == plus_infinity_count || count == minus_infinity_count;
}

// An exact non-negative magnitude with its sign made a count: beyond the
// ordinary counts it becomes the infinity of its sign.
constexpr std::int64_t from_magnitude(bool negative, std::uint64_t magnitude) noexcept {
    if (negative) {
        return magnitude >= std::uint64_t{1} << 63 ? minus_infinity_count : -std::int64_t(magnitude);
    }
    return magnitude >= std::uint64_t(not_a_time_count) ? plus_infinity_count : std::int64_t(magnitude);
}

// An exact result that fitted in 64 bits made a count (it may have landed
// on a special pattern).
constexpr std::int64_t fit(std::int64_t exact) noexcept {
    if (exact >= not_a_time_count) return plus_infinity_count;
    if (exact == minus_infinity_count) return minus_infinity_count;
    return exact;
}

// a + b for two counts, special values included.
constexpr std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    if (a == not_a_time_count || b == not_a_time_count) return not_a_time_count;
    bool const a_inf = a == plus_infinity_count || a == minus_infinity_count;
    bool const b_inf = b == plus_infinity_count || b == minus_infinity_count;
    if (a_inf && b_inf) return a == b ? a : not_a_time_count;
    if (a_inf) return a;
    if (b_inf) return b;
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? plus_infinity_count : minus_infinity_count;
    return fit(sum);
}

// -a: the infinities change places, not_a_time stays.
constexpr std::int64_t negate(std::int64_t a) noexcept {
    if (a == not_a_time_count) return a;
    if (a == plus_infinity_count) return minus_infinity_count;
    if (a == minus_infinity_count) return plus_infinity_count;
    return fit(-a);  // a > minus_infinity_count, so -a fits
}

// a - b for two counts, special values included. Computed directly, not as
// a + (-b): the negation of the smallest ordinary count already saturates,
// while a difference with it may well be ordinary (earliest - earliest is 0).
constexpr std::int64_t subtract(std::int64_t a, std::int64_t b) noexcept {
    if (a == not_a_time_count || b == not_a_time_count) return not_a_time_count;
    bool const b_inf = b == plus_infinity_count || b == minus_infinity_count;
    if (b_inf) return add(a, negate(b));  // an exact negation
    if (a == plus_infinity_count || a == minus_infinity_count) return a;
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return a > b ? plus_infinity_count : minus_infinity_count;
    return fit(difference);
}

// a * n for a count a and any n: not_a_time stays, an infinity keeps or
// flips its sign with n's (times 0 it is not_a_time), an ordinary product
// is exact or saturates to the infinity of its sign.
constexpr std::int64_t multiply(std::int64_t a, std::int64_t n) noexcept {
    if (a == not_a_time_count) return a;
    if (a == plus_infinity_count || a == minus_infinity_count) {
        if (n == 0) return not_a_time_count;
        return (a == plus_infinity_count) == (n > 0) ? plus_infinity_count : minus_infinity_count;
    }
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, n, &product))
        return (a < 0) == (n < 0) ? plus_infinity_count : minus_infinity_count;
    return fit(product);
}

// a / n for a count a and n != 0, truncating toward zero: not_a_time stays,
// an infinity keeps or flips its sign with n's. The one quotient that
// leaves 64 bits (minus_infinity's pattern / -1) is not ordinary: a is
// special there.
constexpr std::int64_t divide(std::int64_t a, std::int64_t n) noexcept {
    if (a == not_a_time_count) return a;
    if (a == plus_infinity_count || a == minus_infinity_count)
        return (a == plus_infinity_count) == (n > 0) ? plus_infinity_count : minus_infinity_count;
    return fit(a / n);
}

// n * unit for an ordinary n and a positive unit.
constexpr std::int64_t scale(std::int64_t n, std::int64_t unit) noexcept {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(n, unit, &product)) return n > 0 ? plus_infinity_count : minus_infinity_count;
    return fit(product);
}

// The tests on the count that time_span and ptime share. D provides
// count(); the base adds no data, so D keeps its one field.
template <class D>
class special_queries {
public:
    constexpr special_kind special_of() const noexcept { return count_math::special_of(raw()); }
    constexpr bool is_special() const noexcept { return count_math::is_special(raw()); }
    constexpr bool is_not_a_time() const noexcept { return raw() == not_a_time_count; }
    constexpr bool is_plus_infinity() const noexcept { return raw() == plus_infinity_count; }
    constexpr bool is_minus_infinity() const noexcept { return raw() == minus_infinity_count; }
    constexpr bool is_infinity() const noexcept { return is_plus_infinity() || is_minus_infinity(); }

private:
    constexpr std::int64_t raw() const noexcept { return static_cast<D const&>(*this).count(); }
};

}  // namespace count_math

}  // namespace tavrin::posix_time
