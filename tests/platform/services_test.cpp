// Thread-local storage, the heap, the clocks and the calendar conversions,
// on both backends alike.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {
namespace {

// Exercises the platform layer directly through its tp:: calls, without the thread library above
// it. Tests that force failures or shift the tick count need the seams: without them
// TAVRIN_REQUIRE_SEAMS skips the test and the rest of its body is not compiled. A leak_check
// clears planned failures when it goes out of scope, but it does not touch the clocks, so the
// clock tests undo their own offset or pin before they end.
TEST(Tls, IndexesRunOutCleanlyAndAReusedIndexStartsNullEverywhere) {
    std::vector<std::uint32_t> taken;
    for (int i = 0; i < 5000; ++i) {
        std::uint32_t index = tp::tls_alloc();
        if (index == tp::tls_out_of_indexes) break;
#if !defined(_WIN32)
        EXPECT_NE(index, 0u) << "index 0 handed out";
#endif
        taken.push_back(index);
    }
    ASSERT_FALSE(taken.empty());
    // The loop gives up at 5000, so a full vector means the limit was never met.
    ASSERT_LT(taken.size(), 5000u) << "indexes never ran out";
    EXPECT_EQ(tp::tls_alloc(), tp::tls_out_of_indexes) << "exhaustion is not stable";
    for (std::size_t i = 0; i < taken.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            ASSERT_NE(taken[i], taken[j]);

    // A value stored on two threads, then the index freed and handed out
    // again: the new owner reads null on both.
    static int value;
    // Taking the last element lets pop_back drop exactly this index once it is freed, so the final
    // loop frees it only once.
    std::uint32_t const reused = taken.back();
    tp::tls_set(reused, &value);
    owned_handle stored(tp::create_event(true, false)), go(tp::create_event(true, false));
    // Starts non-null, so a null at the end can only have been written by the other thread.
    void* seen_after = &value;
    std::thread other([&] {
        tp::tls_set(reused, &value);
        tp::set_event(stored.get());
        // The thread stays alive across the free and the new allocation; a thread started later
        // would hold no old value to find.
        tp::wait_one(go.get(), 20000);
        seen_after = tp::tls_get(reused);
        tp::tls_set(reused, nullptr);
    });
    ASSERT_EQ(tp::wait_one(stored.get(), 20000), 0u);
    tp::tls_free(reused);
    taken.pop_back();
    std::uint32_t again = tp::tls_alloc();
    ASSERT_NE(again, tp::tls_out_of_indexes) << "a freed index was not handed out again";
    // All other indexes are still taken, so the freed one is the one expected back.
    EXPECT_EQ(again, reused);
    EXPECT_EQ(tp::tls_get(again), nullptr);
    tp::set_event(go.get());
    other.join();
    EXPECT_EQ(seen_after, nullptr) << "another thread still saw the old owner's value";
    taken.push_back(again);
    for (std::uint32_t index : taken)
        tp::tls_free(index);
}

TEST(Tls, AllocationFailsOnDemand) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    tp::testing::fail_next(tp::testing::service::tls_alloc);
    EXPECT_EQ(tp::tls_alloc(), tp::tls_out_of_indexes);
    std::uint32_t index = tp::tls_alloc();
    EXPECT_NE(index, tp::tls_out_of_indexes);
    tp::tls_free(index);
#endif
}

TEST(Heap, ExhaustionIsNullAndCountsStayExact) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    // Lets one allocation through and then refuses one: the first 64 bytes succeed, the second
    // call gets null, and the 16 bytes after it succeed again.
    tp::testing::fail_after(tp::testing::service::heap_alloc, 1, 1);
    void* first = tp::heap_alloc(64);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(tp::heap_alloc(64), nullptr);
    // The refused call must not count as a live block.
    EXPECT_EQ(leaks.heap_block_delta(), 1);
    void* later = nullptr;
    std::thread([&] { later = tp::heap_alloc(16); }).join();
    ASSERT_NE(later, nullptr);
    tp::heap_free(later);  // freed on another thread than it was made on
    tp::heap_free(first);
    tp::heap_free(nullptr);
    leaks.expect_unchanged();
#endif
}

TEST(Clocks, TickCountWrapsAndWaitsAcrossTheWrapStillEnd) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Puts the wrap about 20 ms ahead.
    tp::testing::unpin_tick_count();
    // Unsigned arithmetic modulo 2^32: the offset added to the current count gives 0xFFFFFFEC, 20
    // short of zero.
    tp::testing::offset_tick_count(0u - tp::tick_count() - 20u);
    std::uint32_t const before = tp::tick_count();
    EXPECT_GT(before, 0xFFFF0000u);
    owned_handle idle(tp::create_event(true, false));
    EXPECT_EQ(tp::wait_one(idle.get(), 60), tp::wait_timeout);
    std::uint32_t const after = tp::tick_count();
    tp::testing::unpin_tick_count();
    EXPECT_LT(after, before) << "the count did not wrap";
    // Unsigned subtraction stays right across the wrap: from 0xFFFFFFEC to 40 gives 60.
    std::uint32_t elapsed = after - before;
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 60000u);
#endif
}

TEST(Clocks, SystemTimeIsAfter2020AndPinnable) {
    std::uint64_t const jan_2020 = 132223104000000000ull;  // 2020-01-01 in 100-ns units since 1601
    EXPECT_GT(tp::system_time(), jan_2020);
#if defined(TAVRIN_TEST_SEAMS)
    tp::testing::pin_system_time(42);
    EXPECT_EQ(tp::system_time(), 42u);
    tp::testing::unpin_system_time();
    EXPECT_GT(tp::system_time(), jan_2020);
#endif
}

TEST(Calendar, UtcFieldsOfCoversTheRunTimesRange) {
    struct {
        std::int64_t seconds;
        bool ok;
        int year, month, day, hour;
    } const cases[] = {
        {0, true, 1970, 1, 1, 0},
        {951782400 + 3600, true, 2000, 2, 29, 1},
        {32535215999, true, 3000, 12, 31, 23},
#if !defined(_WIN32)
        // One past the Windows run-time's last second; wine 8 converts it.
        {32535216000, false, 0, 0, 0, 0},
#endif
        {-1, false, 0, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.seconds);
        std::tm scratch{};
        std::tm const* t = tp::utc_fields_of(&c.seconds, &scratch);
        // A row with ok false expects null, and its zero fields are never compared.
        ASSERT_EQ(t != nullptr, c.ok);
        if (!t) continue;
        // tm_year counts from 1900 and tm_mon from 0, so February 2000 arrives as 100 and 1.
        EXPECT_EQ(t->tm_year + 1900, c.year);
        EXPECT_EQ(t->tm_mon + 1, c.month);
        EXPECT_EQ(t->tm_mday, c.day);
        EXPECT_EQ(t->tm_hour, c.hour);
    }
}

}  // namespace
}  // namespace tavrin_test
