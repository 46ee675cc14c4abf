// The current-thread slot: adoption of threads the library did not start,
// their cleanup when they end, and the choice of the slot's index.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
#include "tavrin/context/notifications.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

#if defined(TAVRIN_TEST_SEAMS)
namespace testing_hooks = tavrin::detail::testing;
using tavrin::detail::thread_data_base;

// Makes sure the slot exists, so that tests see only their own allocations.
void make_slot() {
    // The wait on the handle lasts until the thread has ended, so nothing it allocates or frees
    // can fall into a leak check started afterwards.
    tavrin::thread t([] {});
    tavrin::platform::wait_one(t.native_handle(), tavrin::platform::infinite);
    ASSERT_NE(testing_hooks::slot_index(), 0u);
}
#endif

TEST(CurrentThread, ForeignThreadIsAdoptedWithInterruptionOffAndFreedAtItsEnd) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    make_slot();
    // Begun after make_slot, so that the slot itself is not counted, and compared after the join,
    // when the thread's cleanup must have freed its record.
    tavrin_test::leak_check leaks;
    std::thread foreign([] {
        // A plain lookup adopts nobody; the record comes into being with the call on the next
        // line.
        EXPECT_EQ(testing_hooks::current_record(), nullptr);
        thread_data_base* record = testing_hooks::current_or_adopted();
        ASSERT_NE(record, nullptr);
        EXPECT_FALSE(record->interrupt_enabled.load());
        EXPECT_EQ(record->ref_count.load(), 1) << "the slot's reference only";
        EXPECT_EQ(record->kernel_handle, tavrin::platform::invalid_handle());
        record->run();  // does nothing
        EXPECT_EQ(testing_hooks::current_or_adopted(), record) << "adopted once";
        EXPECT_EQ(testing_hooks::current_record(), record);
    });
    foreign.join();
    leaks.expect_unchanged();
#endif
}

TEST(CurrentThread, ForeignRecordHeldElsewhereOutlivesItsThread) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    make_slot();
    tavrin_test::leak_check leaks;
    {
        // Declared outside the thread so that it outlives it, and inside a block so that it lets
        // go before the leak check compares. With the slot and kept both holding the record the
        // count is 2; the thread's end takes it to 1, and the end of this block frees the record.
        tavrin::intrusive_ptr<thread_data_base> kept;
        std::thread foreign([&] { kept = testing_hooks::current_or_adopted(); });
        foreign.join();
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->ref_count.load(), 1) << "the ending thread gave up its slot's reference";
    }
    leaks.expect_unchanged();
#endif
}

TEST(CurrentThread, CleanupOfAThreadWithoutRecordDoesNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    make_slot();
    tavrin_test::leak_check leaks;
    std::thread foreign([] {
        // Exit comes first, with nothing adopted yet, and then entry: neither notification may
        // create a record, which the lookup after them confirms.
        on_thread_exit();
        on_thread_enter();
        EXPECT_EQ(testing_hooks::current_record(), nullptr);
    });
    foreign.join();
    leaks.expect_unchanged();
#endif
}

// The word that inline code of the headers reads (the poll, a storage
// read) names the record exactly while the thread holds it: after the
// cleanup a poll and a read find nothing (ASan would see a freed record).
TEST(CurrentThread, WordReadInlineNamesTheRecordOnlyWhileTheThreadHoldsIt) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    make_slot();
    tavrin_test::leak_check leaks;
    // Static, so that the lambda can use it without a capture and it outlives the thread.
    static tavrin::thread_specific_ptr<int> value;
    std::thread foreign([] {
        EXPECT_EQ(tavrin::detail::current_record_or_null(), nullptr);
        thread_data_base* record = testing_hooks::current_or_adopted();
        EXPECT_EQ(tavrin::detail::current_record_or_null(), record);
        // The cleanup called below must delete this int, or the leak check at the end would find
        // it.
        value.reset(new int(3));
        EXPECT_NE(value.get(), nullptr);
        // Runs the cleanup while the thread goes on, so the lines after it see what code running
        // late in a thread's end would see. The real end then finds no record to clean.
        testing_hooks::end_current_thread();
        EXPECT_EQ(tavrin::detail::current_record_or_null(), nullptr);
        EXPECT_EQ(value.get(), nullptr);
        // Must return quietly without a record: an exception leaving a std::thread's function
        // would terminate the program.
        tavrin::this_thread::interruption_point();
        EXPECT_FALSE(tavrin::this_thread::interruption_requested());
    });
    foreign.join();
    leaks.expect_unchanged();
#endif
}

TEST(CurrentThread, LibraryThreadSeesItsOwnRecordAndClearsItAtItsEnd) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    // Both pointers are written by the thread and read only after the wait for its end, so they
    // need no atomics.
    thread_data_base* inside = nullptr;
    thread_data_base* adopted = nullptr;
    tavrin::thread t([&] {
        inside = testing_hooks::current_record();
        adopted = testing_hooks::current_or_adopted();
        EXPECT_EQ(tavrin::detail::current_record_or_null(), inside) << "the word inline code reads";
    });
    tavrin::platform::wait_one(t.native_handle(), tavrin::platform::infinite);
    // The record can still be read after its thread's end because t is alive and holds a reference
    // to it.
    ASSERT_NE(inside, nullptr);
    EXPECT_EQ(adopted, inside) << "a started thread is never adopted";
    EXPECT_TRUE(inside->interrupt_enabled.load());
    EXPECT_EQ(inside->ref_count.load(), 1) << "only the object's reference is left";
    EXPECT_EQ(inside->kernel_handle, t.native_handle());
#endif
}

#if defined(TAVRIN_TEST_SEAMS)
// A scripted index allocator: hands out `script` in turn and records what
// is given back.
struct fake_tls {
    // The members are static because obtain_slot_index is given plain functions, which carry no
    // object. State therefore survives from case to case, and load() must reset it before each
    // one.
    static inline std::vector<std::uint32_t> script;
    static inline std::size_t next = 0;
    static inline std::vector<std::uint32_t> freed;
    static void load(std::vector<std::uint32_t> s) {
        script = std::move(s);
        next = 0;
        freed.clear();
    }
    static std::uint32_t allocate() noexcept {
        // A request past the end of the script reports exhaustion instead of reading outside the
        // vector.
        return next < script.size() ? script[next++] : tavrin::platform::tls_out_of_indexes;
    }
    static void release(std::uint32_t index) noexcept { freed.push_back(index); }
};
#endif

// Index 0 is a possible answer of the allocator but is not accepted as the slot. With the script
// {0, 7} the result is 7 and 0 is given back; with {0, out} the call raises, and 0 must be given
// back all the same.
TEST(CurrentThread, SlotIndexIsNeverZeroNorTheExhaustionValue) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr std::uint32_t out = tavrin::platform::tls_out_of_indexes;
    struct case_ {
        char const* name;
        std::vector<std::uint32_t> handed_out;
        std::uint32_t expected;  // 0: thread_resource_error
        std::vector<std::uint32_t> freed;
    } const cases[] = {
        {"plain index", {5}, 5, {}},
        {"index 0 exchanged and freed", {0, 7}, 7, {0}},
        {"exhausted", {out}, 0, {}},
        {"index 0, then exhausted", {0, out}, 0, {0}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tls::load(c.handed_out);
        // 0 can mark the failing cases because it is never a valid result.
        if (c.expected == 0) {
            EXPECT_THROW(testing_hooks::obtain_slot_index(&fake_tls::allocate, &fake_tls::release),
                         tavrin::thread_resource_error);
        } else {
            EXPECT_EQ(testing_hooks::obtain_slot_index(&fake_tls::allocate, &fake_tls::release), c.expected);
        }
        EXPECT_EQ(fake_tls::freed, c.freed);
        EXPECT_EQ(fake_tls::next, c.handed_out.size()) << "asked the allocator exactly as often as needed";
    }
#endif
}

}  // namespace
