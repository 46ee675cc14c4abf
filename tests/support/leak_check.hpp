// Leak accounting for tests: counts of live kernel handles and heap blocks
// before and after a scope, taken from the platform layer's test seams.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {

#if defined(TAVRIN_TEST_SEAMS)
#  define TAVRIN_REQUIRE_SEAMS() (void)0
#else
#  define TAVRIN_REQUIRE_SEAMS() GTEST_SKIP() << "needs a build with TAVRIN_TEST_SEAMS"
#endif

#if defined(TAVRIN_TEST_SEAMS)
// Records the counts when made; `expect_unchanged` asserts that they are the
// same again. Failure plans are cleared on destruction so one test's plan
// never leaks into the next.
class leak_check {
public:
    leak_check()
        : handles_(tavrin::platform::testing::live_handles()),
          blocks_(tavrin::platform::testing::live_heap_blocks()) {}
    ~leak_check() { tavrin::platform::testing::clear_failures(); }

    void expect_unchanged() const {
        EXPECT_EQ(tavrin::platform::testing::live_handles(), handles_)
            << "kernel handles leaked or over-closed";
        EXPECT_EQ(tavrin::platform::testing::live_heap_blocks(), blocks_)
            << "heap blocks leaked or over-freed";
    }
    std::int64_t handle_delta() const { return tavrin::platform::testing::live_handles() - handles_; }
    std::int64_t heap_block_delta() const { return tavrin::platform::testing::live_heap_blocks() - blocks_; }

private:
    std::int64_t handles_;
    std::int64_t blocks_;
};
#endif

}  // namespace tavrin_test
