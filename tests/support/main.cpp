// Entry of every test executable: says which backend and wait path run,
// then the tests.
#include <gtest/gtest.h>

#include <cstdio>

#include "tavrin/testing/test_seams.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
#if defined(TAVRIN_TEST_SEAMS)
    std::printf("tavrin_thread tests, backend %s, wait path %s\n", tavrin::platform::testing::backend_name(),
                tavrin::platform::testing::wait_path());
#else
    std::printf("tavrin_thread tests, release build without test seams\n");
#endif
    return RUN_ALL_TESTS();
}
