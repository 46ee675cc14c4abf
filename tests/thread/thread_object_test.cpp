// The thread object: starting with any callable, moving, swapping,
// detaching and destroying, and the failure paths of starting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace platform = tavrin::platform;

// Waits until the thread behind `t` has ended (its cleanup included).
void wait_for_end(tavrin::thread& t) {
    ASSERT_TRUE(t.joinable());
    ASSERT_EQ(platform::wait_one(t.native_handle(), platform::infinite), 0u);
}

// A one-shot signal between threads, on the library's own kernel events.
class gate {
public:
    gate() : event_(platform::create_event(true, false)) {}
    ~gate() { platform::close_handle(event_); }
    void open() { platform::set_event(event_); }
    void wait() { platform::wait_one(event_, platform::infinite); }
    // false when the gate stayed shut for `ms` milliseconds.
    bool wait_for(std::uint32_t ms) { return platform::wait_one(event_, ms) == 0; }

private:
    platform::handle event_;
};

TEST(ThreadObject, EmptyObjectHoldsNothingAndClosesNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    {
        tavrin::thread t;
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(t.native_handle(), platform::invalid_handle());
        t.detach();
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(leaks.handle_delta(), 0);
        EXPECT_EQ(leaks.heap_block_delta(), 0);
    }
    leaks.expect_unchanged();
#endif
}

TEST(ThreadObject, ArgumentsAreDecayCopiedAndMoveOnlyValuesWork) {
    std::string seen;
    int sum = 0;
    std::string text = "abc";
    tavrin::thread t(
        [&](std::string s, std::unique_ptr<int> p, int const& n) {
            seen = std::move(s);
            sum = *p + n;
        },
        text, std::make_unique<int>(40), 2);
    text = "changed";  // the thread got its own copy
    wait_for_end(t);
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(sum, 42);

    struct move_only {
        std::unique_ptr<int> value;
        int* out;
        void operator()() { *out = *value; }
    };
    int got = 0;
    tavrin::thread u(move_only{std::make_unique<int>(7), &got});
    wait_for_end(u);
    EXPECT_EQ(got, 7);
}

TEST(ThreadObject, CallableOwningNormalHeapMemoryIsDestroyedWithTheRecord) {
    auto owned = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owned;
    {
        tavrin::thread t([held = std::move(owned)] { (void)*held; });
        wait_for_end(t);
        EXPECT_FALSE(watch.expired()) << "the object still holds the record";
    }
    EXPECT_TRUE(watch.expired()) << "the last reference destroyed the callable";
}

// A value that needs more alignment than the process heap gives on i686
// (8) or, for 64, on any platform.
template <std::size_t N>
struct alignas(N) over_aligned {
    int value = 0;
    bool aligned() const { return reinterpret_cast<std::uintptr_t>(this) % N == 0; }
};

// Whether the compiler itself places an over-aligned by-value parameter
// at its alignment. GCC 12 at -O0 on x86_64 mingw-w64 and on aarch64 does
// not for 64-byte alignment: the callee's copy of a by-value argument is
// misaligned in a program that uses nothing of the library (native x86_64
// and i686 are right, and every target is right when optimising). There
// the parameter's alignment is the compiler's fault and not checked; the
// copies the library makes and keeps (the callable with its captures, the
// exit function) are checked on every build.
template <std::size_t N>
constexpr bool compiler_aligns_by_value_parameter() {
#if defined(__GNUC__) && !defined(__clang__) && !defined(__OPTIMIZE__) && \
    (defined(__aarch64__) || (defined(_WIN64) && defined(__x86_64__)))
    return N <= 16;
#else
    return true;
#endif
}

// Starts a thread whose callable captures, and whose argument is, an
// over-aligned value, and which registers an exit function capturing one;
// true when every copy was aligned and intact.
template <std::size_t N>
bool over_aligned_round_trip() {
    over_aligned<N> v;
    v.value = 42;
    std::atomic<int> good{0};
    tavrin::thread t(
        [v, &good](over_aligned<N> arg) {
            bool const arg_aligned = !compiler_aligns_by_value_parameter<N>() || arg.aligned();
            if (v.aligned() && v.value == 42 && arg_aligned && arg.value == 42) ++good;
            tavrin::this_thread::at_thread_exit([v, &good] {
                if (v.aligned() && v.value == 42) ++good;
            });
        },
        v);
    platform::wait_one(t.native_handle(), platform::infinite);
    return good.load() == 2;
}

TEST(ThreadObject, OverAlignedCallablesArgumentsAndExitFunctionsAreAccepted) {
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    EXPECT_TRUE(over_aligned_round_trip<16>());
    EXPECT_TRUE(over_aligned_round_trip<64>());
#if defined(TAVRIN_TEST_SEAMS)
    leaks.expect_unchanged();
#endif
}

TEST(ThreadObject, MovesLeaveTheSourceEmpty) {
    gate release;
    tavrin::thread a([&] { release.wait(); });
    void* handle = a.native_handle();

    tavrin::thread b(std::move(a));
    EXPECT_FALSE(a.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.native_handle(), handle);

    tavrin::thread c(b.move());
    EXPECT_FALSE(b.joinable());
    tavrin::thread d(static_cast<tavrin::detail::thread_move_t<tavrin::thread>>(c));
    EXPECT_FALSE(c.joinable());
    EXPECT_EQ(d.native_handle(), handle);

    tavrin::thread e;
    e = std::move(d);
    EXPECT_FALSE(d.joinable());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(e.native_handle(), handle);

    // Self-move, both spellings, keeps the thread.
    e = e.move();
    EXPECT_EQ(e.native_handle(), handle);
    tavrin::thread& alias = e;
    e = std::move(alias);
    EXPECT_EQ(e.native_handle(), handle);

    release.open();
    wait_for_end(e);
}

TEST(ThreadObject, MoveAssignmentOverAHeldThreadDetachesIt) {
    gate release_first, first_done, release_second;
    std::atomic<bool> first_ran{false};
    tavrin::thread t([&] {
        release_first.wait();
        first_ran = true;
        first_done.open();
    });
    tavrin::thread other([&] { release_second.wait(); });
    void* second = other.native_handle();
    t = std::move(other);  // the first thread is detached, not joined or stopped
    EXPECT_EQ(t.native_handle(), second);
    release_first.open();
    first_done.wait();
    EXPECT_TRUE(first_ran.load());
    release_second.open();
    wait_for_end(t);
}

TEST(ThreadObject, SwapExchangesOnlyTheRecords) {
    gate release;
    tavrin::thread running([&] { release.wait(); });
    tavrin::thread empty;
    void* handle = running.native_handle();
    running.swap(empty);
    EXPECT_FALSE(running.joinable());
    EXPECT_EQ(empty.native_handle(), handle);
    swap(running, empty);
    EXPECT_EQ(running.native_handle(), handle);
    release.open();
    wait_for_end(running);
}

TEST(ThreadObject, DestroyingTheObjectLeavesTheThreadRunningAndItFreesTheRecord) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    gate release, done;
    tavrin_test::leak_check leaks;
    std::atomic<bool> ran{false};
    {
        tavrin::thread t([&] {
            release.wait();
            ran = true;
            done.open();
        });
    }
    // The record lives on through the thread's own reference.
    EXPECT_GE(leaks.heap_block_delta(), 1);
    release.open();
    done.wait();
    // The thread's end drops the last reference; give it the moment it
    // needs after opening the gate.
    for (int i = 0; i < 10000 && leaks.heap_block_delta() != 0; ++i)
        platform::sleep_ms(1);
    EXPECT_TRUE(ran.load());
    leaks.expect_unchanged();
#endif
}

// A callable whose destructor asks the object it was started from whether
// it is joinable: user code that runs when the last reference to the record
// goes. Moved-from copies ask nothing.
struct asks_its_object {
    tavrin::thread* const* object;
    std::atomic<int>* answers_false;
    asks_its_object(tavrin::thread* const* o, std::atomic<int>* a) : object(o), answers_false(a) {}
    asks_its_object(asks_its_object&& o) noexcept
        : object(std::exchange(o.object, nullptr)), answers_false(o.answers_false) {}
    asks_its_object& operator=(asks_its_object&&) = delete;
    ~asks_its_object() {
        if (object && *object && !(*object)->joinable()) ++*answers_false;
    }
    void operator()() const {}
};

TEST(ThreadObject, LettingGoOfAnEndedThreadRunsTheCallablesDestructorOutsideTheLock) {
    struct row {
        char const* name;
        void (*let_go)(std::unique_ptr<tavrin::thread>&);
    } const rows[] = {
        {"detach", [](std::unique_ptr<tavrin::thread>& t) { t->detach(); }},
        {"destructor", [](std::unique_ptr<tavrin::thread>& t) { t.reset(); }},
        {"move assignment", [](std::unique_ptr<tavrin::thread>& t) { *t = tavrin::thread(); }},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
#if defined(TAVRIN_TEST_SEAMS)
        tavrin_test::leak_check leaks;
#endif
        {
            std::atomic<int> answers_false{0};
            tavrin::thread* holder = nullptr;
            auto t = std::make_unique<tavrin::thread>(asks_its_object(&holder, &answers_false));
            holder = t.get();
            wait_for_end(*t);  // the object holds the only reference now
            gate done;
            std::thread helper([&] {
                r.let_go(t);
                done.open();
            });
            if (!done.wait_for(10000)) {
                ADD_FAILURE() << "letting go of the thread hangs";
                helper.detach();
                (void)t.release();  // still in use by the hanging helper
                return;
            }
            helper.join();
            EXPECT_EQ(answers_false.load(), 1) << "the destructor ran once and saw the object empty";
        }
#if defined(TAVRIN_TEST_SEAMS)
        leaks.expect_unchanged();
#endif
    }
}

TEST(ThreadObject, InterruptedBodyEndsNormally) {
    std::atomic<bool> after{false};
    tavrin::thread t([&] {
        after = true;
        throw tavrin::thread_interrupted();
    });
    wait_for_end(t);
    EXPECT_TRUE(after.load());
}

TEST(ThreadObject, StartFailuresRaiseAndLeaveNothingBehind) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    using platform::testing::service;
    struct failure {
        char const* name;
        service s;
        char const* what;
    } const failures[] = {
        {"heap exhausted", service::heap_alloc, "bad allocation"},
        {"event refused", service::create_event, "tavrin::thread_resource_error"},
        {"thread refused", service::create_thread, "tavrin::thread_resource_error"},
    };
    // The slot exists before the leak check starts.
    {
        tavrin::thread warm([] {});
        wait_for_end(warm);
    }
    for (auto const& f : failures) {
        SCOPED_TRACE(f.name);
        tavrin_test::leak_check leaks;
        auto owned = std::make_shared<int>(1);
        std::weak_ptr<int> watch = owned;
        bool ran = false;
        platform::testing::fail_next(f.s);
        try {
            tavrin::thread t([&ran, held = std::move(owned)] { ran = true; });
            FAIL() << "no error raised";
        } catch (std::exception const& e) {
            EXPECT_STREQ(e.what(), f.what);
        }
        EXPECT_FALSE(ran);
        EXPECT_TRUE(watch.expired()) << "the callable was destroyed";
        leaks.expect_unchanged();
    }
#endif
}

constexpr int detach_rounds = tavrin_test::scaled(300, 30);

TEST(ThreadObject, QueriesRacingDetachSeeTheRecordOrNothingNeverFreedMemory) {
    constexpr int readers = 4;
    for (int round = 0; round < detach_rounds; ++round) {
        tavrin::thread t([] {});
        wait_for_end(t);  // from here the object holds the only reference
        void* handle = t.native_handle();
        tavrin_test::start_line ready(readers + 1);
        std::atomic<int> wrong{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(readers));
        for (int i = 0; i < readers; ++i) {
            pool.emplace_back([&] {
                ready.arrive_and_wait();
                for (int n = 0; n < 50; ++n) {
                    void* h = t.native_handle();
                    bool j = t.joinable();
                    if (h != handle && h != platform::invalid_handle()) ++wrong;
                    if (h == platform::invalid_handle() && j) ++wrong;  // detached stays detached
                }
            });
        }
        ready.arrive_and_wait();
        t.detach();
        for (auto& p : pool)
            p.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_FALSE(t.joinable());
    }
}

// Four threads use one object while every event is refused: each
// operation either succeeds or raises thread_resource_error (never ends the
// process), and detaching it meanwhile never fails.
TEST(ThreadObject, RefusedLockEventsRaiseOrSucceedAndDetachNeverFails) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    constexpr int users = 4;
    constexpr int calls = detach_rounds * 20;
    using operation = void (*)(tavrin::thread&);
    operation const operations[] = {
        [](tavrin::thread& t) { (void)t.joinable(); },
        [](tavrin::thread& t) { (void)t.native_handle(); },
        [](tavrin::thread& t) { t.interrupt(); },
        [](tavrin::thread& t) { (void)t.interruption_requested(); },
        [](tavrin::thread& t) { (void)t.get_id(); },
        [](tavrin::thread& t) {
            tavrin::thread const& same = t;
            (void)(t == same);
        },
        [](tavrin::thread& t) {
            tavrin::thread const& same = t;
            (void)(t != same);
        },
        [](tavrin::thread& t) {
            (void)t.timed_join(tavrin::posix_time::ptime(tavrin::posix_time::minus_infinity));
        },
    };
    constexpr int operation_count = sizeof operations / sizeof operations[0];
    gate release;
    tavrin_test::leak_check leaks;
    {
        tavrin::thread t([&] { release.wait(); });
        platform::testing::fail_next(platform::testing::service::create_event, 100000000);
        tavrin_test::start_line ready(users + 1);
        std::atomic<int> succeeded{0};
        std::atomic<int> refused{0};
        std::atomic<int> other{0};
        std::vector<std::thread> pool;
        pool.reserve(static_cast<std::size_t>(users));
        for (int i = 0; i < users; ++i) {
            pool.emplace_back([&, i] {
                ready.arrive_and_wait();
                for (int n = 0; n < calls; ++n) {
                    try {
                        operations[(n + i) % operation_count](t);
                        ++succeeded;
                    } catch (tavrin::thread_resource_error const&) {
                        ++refused;
                    } catch (...) {
                        ++other;
                    }
                }
            });
        }
        ready.arrive_and_wait();
        platform::sleep_ms(1);
        t.detach();
        for (auto& p : pool)
            p.join();
        EXPECT_FALSE(t.joinable());
        EXPECT_EQ(other.load(), 0);
        EXPECT_EQ(succeeded.load() + refused.load(), users * calls);
        platform::testing::clear_failures();
    }
    release.open();
    for (int i = 0; i < 10000 && (leaks.heap_block_delta() != 0 || leaks.handle_delta() != 0); ++i)
        platform::sleep_ms(1);
    leaks.expect_unchanged();
#endif
}

TEST(ThreadObject, ProcessorCountAndYield) {
    EXPECT_GE(tavrin::thread::hardware_concurrency(), 1u);
    EXPECT_EQ(tavrin::thread::hardware_concurrency(), platform::processor_count());
    tavrin::thread::yield();
    tavrin::this_thread::yield();
}

// The address a pointer to a non-virtual member function holds (the
// Itanium C++ ABI's representation: the address, then a this-adjustment).
template <class Member>
void const* address_of_member(Member member) {
    struct representation {
        void const* address;
        std::ptrdiff_t adjustment;
    };
    static_assert(sizeof(Member) == sizeof(representation));
    representation r;
    std::memcpy(&r, &member, sizeof r);
    return r.address;
}

// Each pair is one function of the library exported under two names, so
// taking either name's address gives the same function.
TEST(ThreadObject, YieldAndMoveAreEachOneFunctionUnderTwoNames) {
    EXPECT_EQ(&tavrin::thread::yield, &tavrin::this_thread::yield);
    using conversion = tavrin::detail::thread_move_t<tavrin::thread> (tavrin::thread::*)() noexcept;
    EXPECT_EQ(address_of_member(conversion(&tavrin::thread::move)),
              address_of_member(
                  conversion(&tavrin::thread::operator tavrin::detail::thread_move_t<tavrin::thread>)));
}

}  // namespace
