// Functions run at thread end and thread-specific storage: the order of the
// end-of-thread cleanup, the replacement rules of stored values, failure
// paths, and thread_specific_ptr's guarantees.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/leak_check.hpp"
#include "tavrin/context/internal/testing.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;
using tavrin::detail::get_tss_data;
using tavrin::detail::set_tss_data;
using tavrin::detail::shared_ptr;
using tavrin::detail::tss_cleanup_function;

// Runs `body` on a thread started by the library or on a plain std::thread
// and returns after that thread has ended, cleanup included.
enum class runner { library, foreign };

void run_on(runner kind, std::function<void()> body) {
    if (kind == runner::library) {
        tavrin::thread t(std::move(body));
        platform::wait_one(t.native_handle(), platform::infinite);
    } else {
        std::thread t(std::move(body));
        t.join();
    }
}

char const* name_of(runner kind) { return kind == runner::library ? "library thread" : "foreign thread"; }

// A cleanup that logs what it disposes of, and may run an action.
struct logging_cleanup final : tss_cleanup_function {
    std::vector<std::string>* log;
    std::string name;
    std::function<void()> action;
    logging_cleanup(std::vector<std::string>* l, std::string n, std::function<void()> a = {})
        : log(l), name(std::move(n)), action(std::move(a)) {}
    void invoke(void* value) override {
        log->push_back(name + (value ? "" : "(null)"));
        if (action) action();
    }
};

shared_ptr<tss_cleanup_function> make_cleanup(std::vector<std::string>* log, std::string name,
                                              std::function<void()> action = {}) {
    return shared_ptr<tss_cleanup_function>(new logging_cleanup(log, std::move(name), std::move(action)));
}

int key_x, key_y, key_z, some_value;

TEST(ThreadEnd, ExitFunctionsThenStorageNewestFirstUntilBothListsStayEmpty) {
    for (runner kind : {runner::library, runner::foreign}) {
        SCOPED_TRACE(name_of(kind));
        std::vector<std::string> log;
        run_on(kind, [&] {
            using tavrin::this_thread::at_thread_exit;
            at_thread_exit([&] { log.push_back("A"); });
            at_thread_exit([&] {
                log.push_back("B");
                at_thread_exit([&] { log.push_back("C"); });  // runs in the same pass
                set_tss_data(&key_z, make_cleanup(&log, "Z"), &some_value, false);
            });
            set_tss_data(&key_x, make_cleanup(&log, "X"), &some_value, false);
            set_tss_data(&key_y,
                         make_cleanup(&log, "Y",
                                      [&] {
                                          at_thread_exit([&] { log.push_back("D"); });  // needs a second pass
                                      }),
                         &some_value, false);
        });
        EXPECT_EQ(log, (std::vector<std::string>{"B", "C", "A", "Z", "Y", "X", "D"}));
    }
}

// An exit function and a storage cleanup raise at thread end: every other
// entry still runs (those made later included), everything is freed, and
// the first error reaches whoever ran the cleanup.
TEST(ThreadEnd, RaisingEntriesStopNothingAndLeakNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    std::vector<std::string> log;
    std::string first_error;
    std::thread t([&] {
        using tavrin::this_thread::at_thread_exit;
        at_thread_exit([&] { log.push_back("A"); });
        at_thread_exit([&] {
            log.push_back("B");
            throw std::runtime_error("B raised");
        });
        at_thread_exit([&] { log.push_back("C"); });
        set_tss_data(&key_x, make_cleanup(&log, "X"), &some_value, false);
        set_tss_data(&key_y,
                     make_cleanup(&log, "Y",
                                  [&] {
                                      at_thread_exit([&] { log.push_back("D"); });
                                      throw std::runtime_error("Y raised");
                                  }),
                     &some_value, false);
        try {
            tavrin::detail::testing::end_current_thread();
        } catch (std::runtime_error const& e) {
            first_error = e.what();
        }
        EXPECT_EQ(tavrin::detail::testing::current_record(), nullptr);
    });
    t.join();
    EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A", "Y", "X", "D"}));
    EXPECT_EQ(first_error, "B raised");
    leaks.expect_unchanged();
#endif
}

TEST(ThreadEnd, CleanupThatStoresAgainIsRunAgainUntilItStops) {
    std::vector<std::string> log;
    int stores_left = 3;
    std::function<void()> restore;
    restore = [&] {
        if (stores_left-- > 0) set_tss_data(&key_x, make_cleanup(&log, "X", restore), &some_value, false);
    };
    run_on(runner::library,
           [&] { set_tss_data(&key_x, make_cleanup(&log, "X", restore), &some_value, false); });
    EXPECT_EQ(log, (std::vector<std::string>{"X", "X", "X", "X"}));
}

TEST(Storage, ReplacementKeepsOneEntryAndRunsTheOldCleanupOnlyWhenAsked) {
    struct case_ {
        char const* name;
        bool old_value_null;
        bool run_old_cleanup;
        std::vector<std::string> at_set;  // what the replacing call disposed of
    } const cases[] = {
        {"non-null, asked", false, true, {"old"}},
        {"non-null, not asked", false, false, {}},
        {"null, asked", true, true, {}},
        {"null, not asked", true, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        std::vector<std::string> at_set;
        void* seen = nullptr;
        run_on(runner::library, [&] {
            set_tss_data(&key_x, make_cleanup(&log, "old"), c.old_value_null ? nullptr : &some_value, false);
            set_tss_data(&key_x, make_cleanup(&log, "new"), &key_y, c.run_old_cleanup);
            at_set = log;
            seen = get_tss_data(&key_x);
        });
        EXPECT_EQ(at_set, c.at_set);
        EXPECT_EQ(seen, &key_y);
        // One entry: at thread end only the new cleanup runs, once.
        std::vector<std::string> expected = c.at_set;
        expected.push_back("new");
        EXPECT_EQ(log, expected);
    }
}

TEST(Storage, NullValueIsKeptAndCleanedWithNull) {
    std::vector<std::string> log;
    void* seen = &some_value;
    run_on(runner::library, [&] {
        set_tss_data(&key_x, make_cleanup(&log, "X"), &some_value, false);
        set_tss_data(&key_x, make_cleanup(&log, "X"), nullptr, false);
        seen = get_tss_data(&key_x);
    });
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"X(null)"}));
}

TEST(Storage, KeysAreDistinctByAddressAndLookupsCreateNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    std::vector<std::string> log;
    run_on(runner::foreign, [&] {
        EXPECT_EQ(get_tss_data(&key_x), nullptr);
        EXPECT_EQ(tavrin::detail::testing::current_record(), nullptr) << "a lookup adopts nobody";
        set_tss_data(&key_x, make_cleanup(&log, "X"), &key_x, false);
        EXPECT_NE(tavrin::detail::testing::current_record(), nullptr) << "storing adopts the thread";
        set_tss_data(&key_y, {}, &key_y, false);  // no cleanup at all
        EXPECT_EQ(get_tss_data(&key_x), &key_x);
        EXPECT_EQ(get_tss_data(&key_y), &key_y);
        EXPECT_EQ(get_tss_data(&key_z), nullptr);
        // The null address is a key like any other.
        EXPECT_EQ(get_tss_data(nullptr), nullptr);
        set_tss_data(nullptr, make_cleanup(&log, "null key"), &key_z, false);
        EXPECT_EQ(get_tss_data(nullptr), &key_z);
        EXPECT_EQ(get_tss_data(&key_z), nullptr);
    });
    EXPECT_EQ(log, (std::vector<std::string>{"null key", "X"}));
#endif
}

TEST(Storage, RaisingOldCleanupLeavesTheEntryAsItWas) {
    std::vector<std::string> log;
    void* seen = nullptr;
    bool raised = false;
    run_on(runner::library, [&] {
        set_tss_data(&key_x,
                     make_cleanup(&log, "old",
                                  [&] {
                                      if (log.size() == 1) throw std::runtime_error("cannot dispose");
                                  }),
                     &some_value, false);
        try {
            set_tss_data(&key_x, make_cleanup(&log, "new"), &key_y, true);
        } catch (std::runtime_error const&) {
            raised = true;
        }
        seen = get_tss_data(&key_x);
    });
    EXPECT_TRUE(raised);
    EXPECT_EQ(seen, &some_value);
    EXPECT_EQ(log, (std::vector<std::string>{"old", "old"})) << "the old entry is cleaned at thread end";
}

// Enough keys that the lookup index outgrows the record and is rebuilt
// several times: every key still finds its own value, oldest and newest
// alike, replacing keeps one entry, and the thread end cleans newest first.
// A cleanup sees the entries not yet cleaned and no longer its own.
TEST(Storage, ManyKeysKeepTheirValuesOrderAndReplacementRules) {
    constexpr int keys = 300;
    static char key_block[keys];
    static int values[keys], replacement;
    for (runner kind : {runner::library, runner::foreign}) {
        SCOPED_TRACE(name_of(kind));
        std::vector<std::string> log;
        int wrong = 0, entries = 0;
        bool own_seen_in_cleanup = true, older_seen_in_cleanup = false;
        run_on(kind, [&] {
            for (int i = 0; i < keys; ++i) {
                std::function<void()> action;
                if (i == keys - 1)
                    action = [&] {
                        own_seen_in_cleanup = get_tss_data(&key_block[keys - 1]) != nullptr;
                        older_seen_in_cleanup = get_tss_data(&key_block[0]) == &replacement;
                    };
                set_tss_data(&key_block[i], make_cleanup(&log, std::to_string(i), action), &values[i], false);
                // Every key stored so far is still found after each growth.
                if (get_tss_data(&key_block[0]) != &values[0] || get_tss_data(&key_block[i]) != &values[i])
                    ++wrong;
            }
            for (int i = 0; i < keys; ++i)
                if (get_tss_data(&key_block[i]) != &values[i]) ++wrong;
            set_tss_data(&key_block[0], {}, &replacement, true);
            if (get_tss_data(&key_block[0]) != &replacement) ++wrong;
#if defined(TAVRIN_TEST_SEAMS)
            for (tavrin::storage_entry* e = tavrin::detail::testing::current_or_adopted()->storage_list; e;
                 e = e->next)
                ++entries;
#else
            entries = keys;
#endif
        });
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(entries, keys) << "replacing made a second entry";
        // Key 0's old value went with its replacement; its entry kept no cleanup.
        std::vector<std::string> expected{"0"};
        for (int i = keys - 1; i > 0; --i)
            expected.push_back(std::to_string(i));
        EXPECT_EQ(log, expected) << "not newest first, or the replacement's rules broken";
        EXPECT_FALSE(own_seen_in_cleanup) << "a cleanup found its own, already unlinked entry";
        EXPECT_TRUE(older_seen_in_cleanup) << "a cleanup did not find an entry not yet cleaned";
    }
}

// Keys that all share one home place under the index's multiplier: the
// index moves to another multiplier, and every value stays found by the
// inline read and the exported one, while keys never stored (sharing that
// home too) read null through both.
TEST(Storage, KeysSharingAHomeMoveTheIndexToAnotherMultiplierAndStayFound) {
    static char pool[1 << 16];
    static int values[6];
    bool moved = false;
    int wrong = 0, picked = 0;
    run_on(runner::library, [&] {
        set_tss_data(&values[0], {}, &values[0], false);  // the index takes its multiplier
        auto const* const record = tavrin::detail::current_record_or_null();
        std::uint32_t const first = record->storage_multiplier;
        std::uint32_t const shift = record->storage_shift;
        std::uint32_t const home = tavrin::detail::storage_home_of(&values[0], first, shift);
        // Five keys to store and five never stored, all at that home.
        std::vector<void const*> stored{&values[0]}, absent;
        for (char const& k : pool) {
            if (tavrin::detail::storage_home_of(&k, first, shift) != home) continue;
            (stored.size() < 6 ? stored : absent).push_back(&k);
            if (absent.size() == 5) break;
        }
        picked = int(stored.size() + absent.size());
        for (std::size_t i = 1; i < stored.size(); ++i)
            set_tss_data(stored[i], {}, &values[i], false);
        moved = record->storage_multiplier != first;
        for (std::size_t i = 0; i < stored.size(); ++i)
            if (get_tss_data(stored[i]) != &values[i] ||
                tavrin::detail::read_tss_data(stored[i]) != &values[i])
                ++wrong;
        for (void const* k : absent)
            if (get_tss_data(k) != nullptr || tavrin::detail::read_tss_data(k) != nullptr) ++wrong;
    });
    ASSERT_EQ(picked, 11) << "the pool had too few keys at one home";
    EXPECT_TRUE(moved) << "six keys at one home kept the multiplier";
    EXPECT_EQ(wrong, 0);
}

// An old cleanup run by a replacement may store under other keys, enough
// to move the index to a larger table; the replacement still lands.
TEST(Storage, OldCleanupThatStoresUnderManyKeysStillLeavesTheNewValue) {
    static char others[64];
    static int old_value, new_value;
    void* seen = nullptr;
    int others_found = 0;
    std::vector<std::string> log;
    run_on(runner::library, [&] {
        set_tss_data(&key_x,
                     make_cleanup(&log, "X",
                                  [] {
                                      for (char& k : others)
                                          set_tss_data(&k, {}, &k, false);
                                  }),
                     &old_value, false);
        set_tss_data(&key_x, {}, &new_value, true);
        seen = get_tss_data(&key_x);
        for (char& k : others)
            if (get_tss_data(&k) == &k) ++others_found;
    });
    EXPECT_EQ(log, std::vector<std::string>{"X"});
    EXPECT_EQ(seen, &new_value);
    EXPECT_EQ(others_found, 64);
}

// Every heap block a registration or a store asks for, refused in turn:
// each attempt raises std::bad_alloc (its refusal delivered), registers or
// stores nothing, and leaves nothing behind. How many blocks a step asks
// for is counted first, with nothing refused, on another thread of the
// same kind that has done the same before it.
TEST(Failures, HeapExhaustionRegistersAndStoresNothingAndLeaksNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    using platform::testing::service;
    // The slot exists before the leak check starts.
    run_on(runner::library, [] {});
    static char earlier[6];
    auto adopt = [] { (void)tavrin::this_thread::get_id(); };
    auto fill_earlier = [] {
        (void)tavrin::this_thread::get_id();
        for (char& k : earlier)
            set_tss_data(&k, {}, &some_value, false);
    };
    for (runner kind : {runner::library, runner::foreign}) {
        SCOPED_TRACE(name_of(kind));
        tavrin_test::leak_check leaks;
        std::vector<std::string> log, counting_log;
        std::atomic<int> destroyed{0};

        // The object of a failed registration stays the caller's: it is
        // destroyed exactly once, by at_thread_exit's own undo.
        struct counted {
            std::atomic<int>* destroyed;
            std::vector<std::string>* log;
            bool armed = true;
            counted(std::atomic<int>* d, std::vector<std::string>* l) : destroyed(d), log(l) {}
            counted(counted&& o) noexcept : destroyed(o.destroyed), log(o.log) { o.armed = false; }
            ~counted() {
                if (armed) ++*destroyed;
            }
            void operator()() { log->push_back("exit function ran"); }
        };
        struct noop final : tavrin::detail::thread_exit_function_base {
            void invoke() override {}
        };

        auto blocks_asked_for = [&](auto before, auto step) {
            std::uint32_t blocks = 0;
            run_on(kind, [&] {
                before();
                platform::testing::fail_after(service::heap_alloc, 0, 0);  // counts, refuses nothing
                step();
                blocks = platform::testing::calls_made(service::heap_alloc);
            });
            return blocks;
        };
        std::atomic<int> counting_destroyed{0};
        std::uint32_t const exit_blocks = blocks_asked_for(
            [] {}, [&] { tavrin::this_thread::at_thread_exit(counted(&counting_destroyed, &counting_log)); });
        noop* registered = nullptr;  // the library's once registered: it frees it at thread end
        std::uint32_t const raw_blocks = blocks_asked_for(
            [&] {
                adopt(), registered = new (tavrin::detail::allocate_raw_heap_memory(sizeof(noop))) noop();
            },
            [&] { tavrin::detail::add_thread_exit_function(registered); });
        std::uint32_t const store_blocks = blocks_asked_for(
            adopt, [&] { set_tss_data(&key_x, make_cleanup(&counting_log, "X"), &some_value, false); });
        std::uint32_t const larger_index_blocks = blocks_asked_for(fill_earlier, [&] {
            set_tss_data(&key_y, make_cleanup(&counting_log, "Y"), &some_value, false);
        });
        EXPECT_GE(exit_blocks, 1u);
        EXPECT_GE(store_blocks, 1u);
        EXPECT_GT(larger_index_blocks, store_blocks) << "a larger index asks for its table too";

        // Refuses each of the first `blocks` heap blocks `step` asks for, in
        // turn, then `after` checks that nothing took effect.
        auto refuse_each = [](std::uint32_t blocks, auto step, auto after) {
            for (std::uint32_t n = 0; n < blocks; ++n) {
                SCOPED_TRACE("block " + std::to_string(n + 1) + " refused");
                platform::testing::fail_after(service::heap_alloc, n, 1);
                EXPECT_THROW(step(), std::bad_alloc);
                EXPECT_EQ(platform::testing::refusals_delivered(service::heap_alloc), 1u);
                platform::testing::clear_failures();
                after();
            }
        };
        run_on(kind, [&] {
            refuse_each(
                exit_blocks, [&] { tavrin::this_thread::at_thread_exit(counted(&destroyed, &log)); }, [] {});
            EXPECT_EQ(destroyed.load(), int(exit_blocks)) << "each refused object destroyed once";

            // The raw interface: the object is still the caller's to free.
            void* memory = tavrin::detail::allocate_raw_heap_memory(sizeof(noop));
            auto* raw = new (memory) noop();
            refuse_each(
                raw_blocks, [&] { tavrin::detail::add_thread_exit_function(raw); }, [] {});
            raw->~noop();
            tavrin::detail::free_raw_heap_memory(memory);

            refuse_each(
                store_blocks, [&] { set_tss_data(&key_x, make_cleanup(&log, "X"), &some_value, false); },
                [] { EXPECT_EQ(get_tss_data(&key_x), nullptr) << "nothing stored"; });

            // Enough keys before it that the next one needs a larger index:
            // whichever block is refused, nothing is stored and the keys
            // before it are still found.
            fill_earlier();
            refuse_each(
                larger_index_blocks,
                [&] { set_tss_data(&key_y, make_cleanup(&log, "Y"), &some_value, false); },
                [] {
                    EXPECT_EQ(get_tss_data(&key_y), nullptr) << "nothing stored";
                    EXPECT_EQ(get_tss_data(&earlier[0]), &some_value);
                    EXPECT_EQ(get_tss_data(&earlier[5]), &some_value);
                });
        });
        EXPECT_TRUE(log.empty());
        leaks.expect_unchanged();
    }
#endif
}

TEST(Failures, AdoptionRefusedRegistersNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    using platform::testing::service;
    run_on(runner::library, [] {});
    tavrin_test::leak_check leaks;
    std::vector<std::string> log;
    run_on(runner::foreign, [&] {
        platform::testing::fail_next(service::create_event);  // the record's interruption event
        EXPECT_THROW(tavrin::this_thread::at_thread_exit([&] { log.push_back("ran"); }),
                     tavrin::thread_resource_error);
        platform::testing::fail_next(service::heap_alloc);  // the record itself
        EXPECT_THROW(set_tss_data(&key_x, make_cleanup(&log, "X"), &some_value, false), std::bad_alloc);
        EXPECT_EQ(tavrin::detail::testing::current_record(), nullptr);
    });
    EXPECT_TRUE(log.empty());
    leaks.expect_unchanged();
#endif
}

TEST(ThreadEnd, InterruptedBodyEndsNormallyAfterItsCleanupsRan) {
    std::vector<std::string> log;
    run_on(runner::library, [&] {
        tavrin::this_thread::at_thread_exit([&] { log.push_back("exit function"); });
        set_tss_data(&key_x, make_cleanup(&log, "storage"), &some_value, false);
        throw tavrin::thread_interrupted();
    });
    EXPECT_EQ(log, (std::vector<std::string>{"exit function", "storage"}));
}

// ---- thread_specific_ptr --------------------------------------------------

struct tracked {
    static inline std::atomic<int> live{0};
    int value;
    explicit tracked(int v) : value(v) { ++live; }
    ~tracked() { --live; }
};

TEST(ThreadSpecificPtr, EachThreadSeesItsOwnValueAndLeftValuesAreDeletedAtThreadEnd) {
    tracked::live = 0;
    tavrin::thread_specific_ptr<tracked> ptr;
    EXPECT_EQ(ptr.get(), nullptr);
    ptr.reset(new tracked(0));
    constexpr int threads = 4;
    std::vector<int> seen_first(threads, -1), seen_own(threads, -1);
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            seen_first[i] = ptr.get() ? ptr->value : -1;
            ptr.reset(new tracked(i + 1));
            seen_own[i] = (*ptr).value;
        });
    }
    for (auto& t : pool)
        t.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(seen_first[i], -1) << "a new thread starts with no value";
        EXPECT_EQ(seen_own[i], i + 1);
    }
    EXPECT_EQ(ptr->value, 0) << "other threads never touched this thread's value";
    EXPECT_EQ(tracked::live.load(), 1) << "the values left at thread end were deleted";
}

TEST(ThreadSpecificPtr, ResetDisposesReleaseGivesUp) {
    tracked::live = 0;
    std::unique_ptr<tracked> taken;
    {
        tavrin::thread_specific_ptr<tracked> ptr;
        ptr.reset(new tracked(1));
        ptr.reset(new tracked(2));
        EXPECT_EQ(tracked::live.load(), 1);
        tracked* same = ptr.get();
        ptr.reset(same);  // storing the held value again keeps it
        EXPECT_EQ(tracked::live.load(), 1);
        taken.reset(ptr.release());
        EXPECT_EQ(ptr.get(), nullptr);
        EXPECT_EQ(taken->value, 2);
        EXPECT_EQ(tracked::live.load(), 1);
        ptr.reset(new tracked(3));
    }
    EXPECT_EQ(tracked::live.load(), 1) << "destroying the pointer disposed of this thread's value";
    EXPECT_EQ(taken->value, 2) << "the released value is the caller's";
}

TEST(ThreadSpecificPtr, CustomCleanupRunsForLeftValuesAndNullCleanupDisposesNothing) {
    static std::atomic<int> disposed;
    disposed = 0;
    static int values[2];
    {
        tavrin::thread_specific_ptr<int> counted([](int*) { ++disposed; });
        tavrin::thread_specific_ptr<int> kept(nullptr);
        run_on(runner::foreign, [&] {
            counted.reset(&values[0]);
            kept.reset(&values[1]);
            counted.reset(&values[1]);  // disposes of values[0]
        });
        EXPECT_EQ(disposed.load(), 2);
        run_on(runner::library, [&] {
            counted.reset(&values[0]);
            counted.reset();  // disposes; no null is ever handed to the function
        });
        EXPECT_EQ(disposed.load(), 3);
    }
}

TEST(ThreadSpecificPtr, ANewPointerAtTheSameAddressNeverSeesAnEarlierOnesValue) {
    tracked::live = 0;
    std::optional<tavrin::thread_specific_ptr<tracked>> slot;
    slot.emplace();
    platform::handle stored = platform::create_event(true, false);
    platform::handle replaced = platform::create_event(true, false);
    tracked* seen_after = reinterpret_cast<tracked*>(1);
    std::thread holder([&] {
        slot->reset(new tracked(1));
        platform::set_event(stored);
        platform::wait_one(replaced, platform::infinite);
        seen_after = slot->get();
    });
    platform::wait_one(stored, platform::infinite);
    slot.reset();  // the other thread's value is left to its thread end
    EXPECT_EQ(tracked::live.load(), 1);
    slot.emplace();
    platform::set_event(replaced);
    holder.join();
    EXPECT_EQ(seen_after, nullptr);
    EXPECT_EQ(tracked::live.load(), 0) << "the old value was deleted at its thread's end";
    platform::close_handle(stored);
    platform::close_handle(replaced);
}

}  // namespace
