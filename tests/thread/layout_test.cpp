// The layouts of the records that cross the library's boundary or that
// callers build in raw heap memory: the thread record, the nodes of its two
// lists, the thread object, the once state, the shared pointer with its
// counter block, the wait's timeout and the time point.
//
// Each record's fields are laid out in their documented order with their
// documented widths, a handle or pointer field being pointer-wide; the
// expected offsets follow from that order by the target's alignment rules
// (laid_out below), so the check holds on every build. On 32-bit Windows,
// where the layouts were fixed, the exact offsets and sizes are checked
// too, as numbers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tavrin/context/internal/run_once.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/timeout.hpp"

// offsetof of a polymorphic class (the record, the counter block) is
// conditionally supported; GCC and Clang give it for classes without
// virtual bases, which these are.
#if defined(__GNUC__)
#  pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif

namespace {

namespace detail = tavrin::detail;
namespace platform = tavrin::platform;

constexpr std::size_t pointer = sizeof(void*);

#if defined(_WIN32) && !defined(_WIN64)
constexpr bool exact_layout = true;  // i686 Windows: the layouts as numbers
#else
constexpr bool exact_layout = false;
#endif

struct field {
    std::size_t size, align;
};
constexpr field handle{pointer, alignof(void*)};
constexpr field word32{4, alignof(std::uint32_t)};
constexpr field word64{8, alignof(std::uint64_t)};
constexpr field boolean{1, 1};

template <std::size_t N>
struct layout {
    std::array<std::size_t, N> offsets;
    std::size_t size;  // of the fields alone, rounded up to their alignment
};

// The offsets of `fields` placed one after another from `start`, each at
// the next multiple of its alignment: the order a record documents, turned
// into numbers by the rules every one of the four targets follows.
template <std::size_t N>
constexpr layout<N> laid_out(std::size_t start, std::size_t start_align, std::array<field, N> fields) {
    layout<N> out{};
    std::size_t at = start, align = start_align;
    for (std::size_t i = 0; i < N; ++i) {
        at = (at + fields[i].align - 1) / fields[i].align * fields[i].align;
        out.offsets[i] = at;
        at += fields[i].size;
        if (fields[i].align > align) align = fields[i].align;
    }
    out.size = (at + align - 1) / align * align;
    return out;
}

template <std::size_t N>
std::array<std::size_t, N> offsets(std::initializer_list<std::size_t> list) {
    std::array<std::size_t, N> out{};
    std::size_t i = 0;
    for (std::size_t o : list)
        out[i++] = o;
    return out;
}

// The pointer-wide word at `offset` of an object's representation.
template <class T>
void* word_at(T const& object, std::size_t offset) {
    void* word;
    std::memcpy(&word, reinterpret_cast<unsigned char const*>(&object) + offset, pointer);
    return word;
}

// A record of the simplest derived kind, so that one can be built.
struct plain_record final : detail::thread_data_base {
    void run() override {}
};

TEST(Layout, ThreadRecordKeepsItsFieldsInOrderAfterTheVirtualTablePointer) {
    using record = detail::thread_data_base;
    // The virtual table pointer first, then ref_count (32-bit), the thread
    // handle and the interruption event, the two list heads, the
    // interruption flag (8-bit) and the kernel identifier (32-bit). What
    // the library adds lies after these; nothing among them moves.
    constexpr auto expected =
        laid_out(pointer, alignof(void*),
                 std::array<field, 7>{word32, handle, handle, handle, handle, boolean, word32});
    std::array<std::size_t, 7> const actual{
        offsetof(record, ref_count), offsetof(record, kernel_handle), offsetof(record, interrupt_event),
        offsetof(record, exit_list), offsetof(record, storage_list),  offsetof(record, interrupt_enabled),
        offsetof(record, kernel_id)};
    EXPECT_EQ(actual, expected.offsets);
    EXPECT_EQ(sizeof(record::ref_count), 4u);
    EXPECT_EQ(sizeof(record::kernel_handle), pointer);
    EXPECT_EQ(sizeof(record::interrupt_enabled), 1u);
    EXPECT_EQ(sizeof(record::kernel_id), 4u);
    EXPECT_GE(sizeof(record), expected.size);
    if (exact_layout) {
        EXPECT_EQ(actual, (offsets<7>({4, 8, 12, 16, 20, 24, 28})));
    }

    // The virtual table pointer is the first word: a record's first word is
    // the same for every record of one class and differs between classes.
    struct other_record final : record {
        void run() override {}
    };
    void* a = detail::allocate_raw_heap_memory(sizeof(plain_record));
    void* b = detail::allocate_raw_heap_memory(sizeof(plain_record));
    void* c = detail::allocate_raw_heap_memory(sizeof(other_record));
    record* ra = new (a) plain_record();
    record* rb = new (b) plain_record();
    record* rc = new (c) other_record();
    void *first_a, *first_b, *first_c;
    std::memcpy(&first_a, a, pointer);
    std::memcpy(&first_b, b, pointer);
    std::memcpy(&first_c, c, pointer);
    EXPECT_EQ(first_a, first_b);
    EXPECT_NE(first_a, first_c);
    for (record* r : {ra, rb, rc}) {
        r->~record();
        detail::free_raw_heap_memory(r);
    }
}

TEST(Layout, ListNodesHoldTheirFieldsInOrder) {
    using exit_node = tavrin::exit_function_node;
    using entry = tavrin::storage_entry;
    constexpr auto exit_expected = laid_out(0, 1, std::array<field, 2>{handle, handle});
    EXPECT_EQ((std::array<std::size_t, 2>{offsetof(exit_node, function), offsetof(exit_node, next)}),
              exit_expected.offsets);
    EXPECT_EQ(sizeof(exit_node), exit_expected.size);

    // key, cleanup (a shared_ptr: two pointers), value, next.
    constexpr auto entry_expected =
        laid_out(0, 1, std::array<field, 5>{handle, handle, handle, handle, handle});
    std::array<std::size_t, 4> const entry_actual{offsetof(entry, key), offsetof(entry, cleanup),
                                                  offsetof(entry, value), offsetof(entry, next)};
    EXPECT_EQ(entry_actual,
              (std::array<std::size_t, 4>{entry_expected.offsets[0], entry_expected.offsets[1],
                                          entry_expected.offsets[3], entry_expected.offsets[4]}));
    EXPECT_EQ(sizeof(entry), entry_expected.size);
    if (exact_layout) {
        EXPECT_EQ(entry_actual, (offsets<4>({0, 4, 12, 16})));
        EXPECT_EQ(sizeof(entry), 20u);
        EXPECT_EQ(sizeof(exit_node), 8u);
    }
}

// The shared pointer's two words, read from its bytes: the object pointer,
// then the counter block's.
TEST(Layout, SharedPointerIsTheObjectPointerThenItsCounterBlock) {
    struct cleanup final : detail::tss_cleanup_function {
        void invoke(void*) override {}
    };
    detail::shared_ptr<detail::tss_cleanup_function> p(new cleanup());
    ASSERT_EQ(sizeof(p), 2 * pointer);
    EXPECT_EQ(word_at(p, 0), static_cast<void*>(p.get()));
    EXPECT_EQ(word_at(p, pointer), static_cast<void*>(p.block()));

    // A counter block: its virtual table pointer, then two 32-bit counts.
    constexpr auto expected = laid_out(pointer, alignof(void*), std::array<field, 2>{word32, word32});
    EXPECT_EQ((std::array<std::size_t, 2>{offsetof(detail::counter_block, strong_count),
                                          offsetof(detail::counter_block, weak_count)}),
              expected.offsets);
    if (exact_layout) {
        EXPECT_EQ(offsetof(detail::counter_block, strong_count), 4u);
    }
}

// A thread object: its record_lock (the lock word, then the wake event's
// handle), then the counted record pointer, found in the object's bytes by
// comparing with the record an id of the same thread holds.
TEST(Layout, ThreadObjectIsItsLockThenItsRecordPointer) {
    using lock = detail::record_lock;
    constexpr auto lock_expected = laid_out(0, 1, std::array<field, 2>{word32, handle});
    EXPECT_EQ((std::array<std::size_t, 2>{offsetof(lock, state), offsetof(lock, wake_event)}),
              lock_expected.offsets);
    EXPECT_EQ(sizeof(lock), lock_expected.size);
    constexpr auto object_expected = laid_out(0, 1, std::array<field, 3>{word32, handle, handle});
    EXPECT_EQ(sizeof(tavrin::thread), object_expected.size);
    ASSERT_EQ(sizeof(tavrin::thread::id), pointer) << "an id is one counted record pointer";
    if (exact_layout) {
        EXPECT_EQ(sizeof(lock), 8u);
        EXPECT_EQ(sizeof(tavrin::thread), 12u);
    }

    platform::handle release = platform::create_event(true, false);
    ASSERT_NE(release, nullptr);
    tavrin::thread t([release] { platform::wait_one(release, platform::infinite); });
    tavrin::thread::id const id = t.get_id();
    void* const in_id = word_at(id, 0);
    EXPECT_NE(in_id, nullptr);
    EXPECT_EQ(word_at(t, object_expected.offsets[2]), in_id);
    std::uint32_t state;
    std::memcpy(&state, reinterpret_cast<unsigned char const*>(&t), sizeof(state));
    EXPECT_EQ(state, 0u) << "an unheld lock word, at the start of the object";
    platform::set_event(release);
    t.join();
    platform::close_handle(release);
}

TEST(Layout, OnceStateIsThreeWordsThenTheEventHandle) {
    using once = detail::once_state;
    constexpr auto expected = laid_out(0, 1, std::array<field, 4>{word32, word32, word32, handle});
    std::array<std::size_t, 4> const actual{offsetof(once, phase), offsetof(once, participants),
                                            offsetof(once, failures), offsetof(once, done_event)};
    EXPECT_EQ(actual, expected.offsets);
    EXPECT_EQ(sizeof(once), expected.size);
    if (exact_layout) {
        EXPECT_EQ(actual, (offsets<4>({0, 4, 8, 12})));
        EXPECT_EQ(sizeof(once), 16u);
    }
}

TEST(Layout, TimeoutAndTimePointAreTheirCounts) {
    using tavrin::posix_time::ptime;
    using tavrin::posix_time::time_span;
    EXPECT_EQ(sizeof(ptime), 8u);
    EXPECT_EQ(sizeof(time_span), 8u);
    // A ptime is its signed 64-bit count and nothing else.
    ptime const epoch(tavrin::gregorian::julian_day(2440588), time_span(0, 0, 0, 0));
    std::int64_t count;
    std::memcpy(&count, &epoch, sizeof(count));
    EXPECT_EQ(count, 210866803200000000);

    using detail::timeout;
    // start_tick (32-bit), span_ms (64-bit), is_relative (8-bit), deadline
    // (a ptime). Every target here aligns a 64-bit field to 8 inside a
    // record (i686 Windows does too), so the numbers are one set.
    constexpr auto expected = laid_out(0, 1, std::array<field, 4>{word32, word64, boolean, word64});
    std::array<std::size_t, 4> const actual{offsetof(timeout, start_tick), offsetof(timeout, span_ms),
                                            offsetof(timeout, is_relative), offsetof(timeout, deadline)};
    EXPECT_EQ(actual, expected.offsets);
    EXPECT_EQ(sizeof(timeout), expected.size);
    EXPECT_EQ(actual, (offsets<4>({0, 8, 16, 24})));
    EXPECT_EQ(sizeof(timeout), 32u);
}

}  // namespace
