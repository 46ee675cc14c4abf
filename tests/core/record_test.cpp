// The thread record: counted in place, destroyed and freed exactly once by
// whoever drops the last reference, on whichever thread.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::intrusive_ptr;
using tavrin::detail::thread_data_base;

// A record that counts its destructions and remembers the destroying thread.
struct counted_record final : thread_data_base {
    // Shared by the tests in this program and never reset by the type itself, so a test that reads
    // the count sets it to zero before its record can be destroyed.
    static inline std::atomic<int> destroyed{0};
    static inline std::thread::id destroyed_on{};
    ~counted_record() override {
        // The id is stored before the atomic increment, so a thread that sees the new count also
        // sees the id that goes with it.
        destroyed_on = std::this_thread::get_id();
        ++destroyed;
    }
    void run() override {}
};

// Allocation and construction are separate steps because the last release gives the memory back
// itself: the block has to come from the library's raw heap, not from a plain new.
counted_record* make_counted_record() {
    void* memory = tavrin::detail::allocate_raw_heap_memory(sizeof(counted_record));
    return new (memory) counted_record();
}

TEST(Record, NewRecordHasTheDocumentedStartValues) {
    intrusive_ptr<thread_data_base> p(make_counted_record());
    EXPECT_EQ(p->ref_count.load(), 1);
    EXPECT_EQ(p->kernel_handle, tavrin::platform::invalid_handle());
    EXPECT_TRUE(tavrin::platform::is_real_handle(p->interrupt_event));
    // A zero timeout only polls: the timeout result shows that the event starts unsignalled.
    EXPECT_EQ(tavrin::platform::wait_one(p->interrupt_event, 0), tavrin::platform::wait_timeout);
    EXPECT_EQ(p->exit_list, nullptr);
    EXPECT_EQ(p->storage_list, nullptr);
    EXPECT_TRUE(p->interrupt_enabled.load());
    EXPECT_EQ(p->kernel_id, 0u);
    // The fields the library adds: no sleeper event yet, no request made or
    // pending, an empty storage index in the record, no stop state, no
    // stop requested, no scope, a sleeper with nothing posted, not parked.
    EXPECT_EQ(p->wake_event, nullptr);
    EXPECT_EQ(p->interrupt_generation.load(), 0u);
    EXPECT_EQ(p->seen_generation, 0u);
    // The slots pointer aims into the record itself, so an empty index needs no heap block of its
    // own.
    EXPECT_EQ(p->storage_slots, p->storage_inline);
    EXPECT_EQ(p->storage_count, 0u);
    EXPECT_EQ(p->storage_shift, 32u - 3u);
    EXPECT_EQ(p->storage_multiplier, tavrin::detail::storage_multipliers[0]);
    for (auto const& place : p->storage_inline)
        EXPECT_EQ(place.key, nullptr);
    EXPECT_EQ(p->stop_word.load(), 0u);
    EXPECT_EQ(p->interrupt_state.load(), 0u);
    EXPECT_EQ(p->stop_scope, nullptr);
    EXPECT_EQ(p->wake_word.load(), 0u);
}

TEST(Record, LastReferenceDroppedOnAnotherThreadFreesItThereExactlyOnce) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Takes its baseline before the record exists; the inner block then ends each reference before
    // the final comparison.
    tavrin_test::leak_check leaks;
    counted_record::destroyed = 0;
    std::thread::id dropper;
    {
        intrusive_ptr<thread_data_base> mine(make_counted_record());
        // Never started: the record holds exactly one handle, its event.
        EXPECT_EQ(leaks.handle_delta(), 1);
        EXPECT_EQ(leaks.heap_block_delta(), 1);
        // Eight copies plus the original give 9; clearing the vector brings the count back to 1,
        // so the drop on the other thread is the last.
        std::vector<intrusive_ptr<thread_data_base>> copies(8, mine);
        EXPECT_EQ(mine->ref_count.load(), 9);
        copies.clear();
        // The move hands over the reference without leaving one here. The explicit reset makes the
        // destructor run inside the thread's body, not whenever the closure happens to be
        // destroyed.
        std::thread other([moved = std::move(mine), &dropper]() mutable {
            dropper = std::this_thread::get_id();
            moved.reset();
        });
        // Besides ending the thread, the join orders its plain writes to the two thread ids before
        // the reads below.
        other.join();
    }
    EXPECT_EQ(counted_record::destroyed.load(), 1);
    EXPECT_EQ(counted_record::destroyed_on, dropper);
    leaks.expect_unchanged();
#endif
}

TEST(Record, ManyThreadsDroppingSharesFreeTheRecordOnce) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    counted_record::destroyed = 0;
    constexpr int rounds = 50;
    constexpr int threads = 4;
    for (int round = 0; round < rounds; ++round) {
        // The temporary pointer dies with this statement, so the four elements hold the only
        // references when the threads start.
        std::vector<intrusive_ptr<thread_data_base>> shares(
            threads, intrusive_ptr<thread_data_base>(make_counted_record()));
        tavrin_test::start_line ready(threads);
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                ready.arrive_and_wait();
                // Each thread touches its own element alone; only the record's count is contended.
                // A share is held until its copy exists, so the count cannot reach zero before the
                // last thread's final drop.
                intrusive_ptr<thread_data_base> copy = shares[i];  // one more, then two fewer
                shares[i].reset();
            });
        }
        for (auto& t : pool)
            t.join();
    }
    // The count is cleared once, outside the loop, so 50 rounds of one record each must add up to
    // 50.
    EXPECT_EQ(counted_record::destroyed.load(), rounds);
    leaks.expect_unchanged();
#endif
}

TEST(Record, EventRefusalBuildsNoRecord) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    // Allocated apart from the construction so that the pointer survives the throw: placement new
    // frees nothing when a constructor fails, and the test must return the block itself.
    void* memory = tavrin::detail::allocate_raw_heap_memory(sizeof(counted_record));
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::create_event);
    counted_record::destroyed = 0;
    EXPECT_THROW(new (memory) counted_record(), tavrin::thread_resource_error);
    // A constructor that throws leaves no complete object, so the derived destructor must not have
    // run.
    EXPECT_EQ(counted_record::destroyed.load(), 0);
    tavrin::detail::free_raw_heap_memory(memory);
    leaks.expect_unchanged();
#endif
}

TEST(RawHeapMemory, ExhaustionRaisesBadAllocationNeverNull) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::heap_alloc);
    try {
        (void)tavrin::detail::allocate_raw_heap_memory(16);
        FAIL() << "no error raised";
    } catch (std::bad_alloc const& e) {
        // The exact text matters: libstdc++'s own std::bad_alloc reports a different string, so
        // there only a derived type can pass.
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    // Freeing null must be accepted and leave the counts as they were.
    tavrin::detail::free_raw_heap_memory(nullptr);
    leaks.expect_unchanged();
#endif
}

}  // namespace
