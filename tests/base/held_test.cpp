// Held arithmetic: exact inside the range, the nearer end of it outside,
// on whichever step the exact result leaves the range.
#include <gtest/gtest.h>

#include <cstdint>

#include "tavrin/base/internal/held.hpp"

TEST(Held, MulAddIsExactInsideAndHeldOutside) {
    struct row {
        char const* name;
        std::int64_t a, b, c, expected;
    } const rows[] = {
        {"exact", 3, 100, 7, 307},
        {"exact, negative", -3, 100, 7, -293},
        {"the product over the top", INT64_MAX / 100 + 1, 100, -1000, INT64_MAX},
        {"the product under the bottom", INT64_MIN / 100 - 1, 100, 1000, INT64_MIN},
        {"two negatives over the top", INT64_MIN, -1, INT64_MIN, INT64_MAX},
        {"the sum over the top", INT64_MAX, 1, 1, INT64_MAX},
        {"the sum under the bottom", INT64_MIN, 1, -1, INT64_MIN},
        {"the sum back inside", INT64_MAX, 1, -INT64_MAX, 0},
    };
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tavrin::held::mul_add(r.a, r.b, r.c), r.expected);
    }
    static_assert(tavrin::held::mul_add(INT64_MAX, 2, 0) == INT64_MAX);
}
