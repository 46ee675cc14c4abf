// tavrin::promise, future, shared_future and packaged_task: the standard's
// semantics with the type swapped (every member, every error code, the
// at-thread-exit forms), every way a wait ends (ready, limit passed,
// interrupted, a request pending at entry) with the state left intact by an
// interruption, exact counts for many producers and consumers on shared
// futures, and interrupt, limit and ready racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gate.hpp"
#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/clock.hpp"

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;
using tavrin::future_errc;
using tavrin::future_status;

// The code of the std::future_error that `f` raises, or none.
template <class F>
std::optional<std::error_code> code_raised(F f) {
    try {
        f();
    } catch (std::future_error const& e) {
        return e.code();
    }
    return std::nullopt;
}

#define EXPECT_RAISES(code, ...) EXPECT_EQ(code_raised([&] { __VA_ARGS__; }), std::make_error_code(code))

// Every member that can refuse, refusing with the standard's code.
TEST(Future, EachMisuseRaisesItsStandardCode) {
    {
        tavrin::promise<int> p;
        auto f = p.get_future();
        EXPECT_RAISES(future_errc::future_already_retrieved, (void)p.get_future());
        p.set_value(1);
        EXPECT_RAISES(future_errc::promise_already_satisfied, p.set_value(2));
        EXPECT_RAISES(future_errc::promise_already_satisfied, p.set_exception(std::make_exception_ptr(1)));
        EXPECT_RAISES(future_errc::promise_already_satisfied, p.set_value_at_thread_exit(3));
        EXPECT_RAISES(future_errc::promise_already_satisfied,
                      p.set_exception_at_thread_exit(std::make_exception_ptr(1)));
        EXPECT_EQ(f.get(), 1);
        EXPECT_FALSE(f.valid());
        EXPECT_RAISES(future_errc::no_state, (void)f.get());
        EXPECT_RAISES(future_errc::no_state, f.wait());
        EXPECT_RAISES(future_errc::no_state, (void)f.wait_for(1ms));
        EXPECT_RAISES(future_errc::no_state, (void)f.wait_until(pt::utc_now()));
        tavrin::promise<int> moved_to(std::move(p));
        // NOLINTBEGIN(bugprone-use-after-move): a moved-from promise holds no state
        EXPECT_RAISES(future_errc::no_state, (void)p.get_future());
        EXPECT_RAISES(future_errc::no_state, p.set_value(1));
        EXPECT_RAISES(future_errc::no_state, p.set_exception(std::make_exception_ptr(1)));
        // NOLINTEND(bugprone-use-after-move)
    }
    {
        tavrin::future<void> none;
        EXPECT_FALSE(none.valid());
        EXPECT_RAISES(future_errc::no_state, none.get());
        tavrin::shared_future<void> shared = none.share();
        EXPECT_FALSE(shared.valid());
        EXPECT_RAISES(future_errc::no_state, shared.get());
    }
    {
        tavrin::packaged_task<int(int)> empty;
        EXPECT_FALSE(empty.valid());
        EXPECT_RAISES(future_errc::no_state, empty(1));
        EXPECT_RAISES(future_errc::no_state, (void)empty.get_future());
        EXPECT_RAISES(future_errc::no_state, empty.reset());
        tavrin::packaged_task<int(int)> task([](int x) { return x + 1; });
        auto f = task.get_future();
        EXPECT_RAISES(future_errc::future_already_retrieved, (void)task.get_future());
        task(1);
        EXPECT_RAISES(future_errc::promise_already_satisfied, task(2));
        EXPECT_RAISES(future_errc::promise_already_satisfied, task.make_ready_at_thread_exit(2));
        EXPECT_EQ(f.get(), 2);
    }
    // The codes are the standard's category; the error is a logic_error.
    try {
        tavrin::promise<int> p;
        (void)p.get_future();
        (void)p.get_future();
        ADD_FAILURE();
    } catch (std::logic_error const& e) {
        auto const* fe = dynamic_cast<std::future_error const*>(&e);
        ASSERT_NE(fe, nullptr);
        EXPECT_EQ(fe->code().category(), std::future_category());
    }
}

// An abandoned state holds broken_promise, whatever abandons it; one that
// was satisfied, or whose future was never made, does not.
TEST(Future, AnAbandonedStateIsABrokenPromise) {
    struct {
        char const* name;
        std::function<tavrin::future<int>()> make;
    } const rows[] = {
        {"promise destroyed",
         [] {
             tavrin::promise<int> p;
             return p.get_future();
         }},
        {"promise moved onto",
         [] {
             tavrin::promise<int> p;
             auto f = p.get_future();
             p = tavrin::promise<int>();
             return f;
         }},
        {"task destroyed",
         [] {
             tavrin::packaged_task<int()> t([] { return 1; });
             return t.get_future();
         }},
        {"task reset",
         [] {
             tavrin::packaged_task<int()> t([] { return 1; });
             auto f = t.get_future();
             t.reset();
             t();  // the new state, not the old one
             return f;
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        auto f = row.make();
        EXPECT_EQ(f.wait_for(0ms), future_status::ready);
        EXPECT_RAISES(future_errc::broken_promise, (void)f.get());
        EXPECT_FALSE(f.valid());
    }
    tavrin::future<int> kept;
    {
        tavrin::promise<int> p;
        kept = p.get_future();
        p.set_value(7);
    }
    EXPECT_EQ(kept.get(), 7);
}

// A null exception_ptr is refused with a clear error, nothing stored; a
// value whose copy raises leaves the state unsatisfied.
TEST(Future, RefusedSetsStoreNothing) {
    tavrin::promise<int> p;
    auto f = p.get_future();
    EXPECT_THROW(p.set_exception(nullptr), std::invalid_argument);
    EXPECT_THROW(p.set_exception_at_thread_exit(nullptr), std::invalid_argument);
    EXPECT_EQ(f.wait_for(0ms), future_status::timeout);
    p.set_value(3);
    EXPECT_EQ(f.get(), 3);

    struct throws_on_copy {
        throws_on_copy() = default;
        throws_on_copy(throws_on_copy const&) { throw std::runtime_error("copy"); }
        throws_on_copy(throws_on_copy&&) noexcept = default;
    };
    tavrin::promise<throws_on_copy> q;
    auto g = q.get_future();
    throws_on_copy const value;
    EXPECT_THROW(q.set_value(value), std::runtime_error);
    EXPECT_EQ(g.wait_for(0ms), future_status::timeout);
    q.set_value(throws_on_copy());
    EXPECT_EQ(g.wait_for(0ms), future_status::ready);
}

// Values, references, nothing and errors cross threads; the setter's
// writes before the set are seen after get; shared futures all see the one
// value.
TEST(Future, EveryKindOfResultCrossesThreads) {
    int written = 0;
    int referred = 5;
    tavrin::promise<std::unique_ptr<int>> value;
    tavrin::promise<int&> reference;
    tavrin::promise<void> nothing;
    tavrin::promise<std::string> error;
    auto fv = value.get_future();
    auto fr = reference.get_future();
    auto fn = nothing.get_future().share();
    auto fe = error.get_future();
    tavrin::thread setter([&] {
        written = 42;
        value.set_value(std::make_unique<int>(9));
        reference.set_value(referred);
        nothing.set_value();
        error.set_exception(std::make_exception_ptr(std::out_of_range("stored")));
    });
    std::unique_ptr<int> got = fv.get();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, 9);
    EXPECT_EQ(written, 42);
    EXPECT_EQ(&fr.get(), &referred);
    tavrin::shared_future<void> copy;
    copy = fn;
    fn.get();
    copy.get();
    EXPECT_TRUE(fn.valid());
    try {
        (void)fe.get();
        ADD_FAILURE();
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "stored");
    }
    EXPECT_FALSE(fe.valid());
    setter.join();

    tavrin::promise<std::string> text;
    tavrin::shared_future<std::string> a = text.get_future();
    tavrin::shared_future<std::string> b;
    b = a;
    text.set_value("one value");
    EXPECT_EQ(&a.get(), &b.get());
    EXPECT_EQ(b.get(), "one value");
}

// packaged_task: arguments in, what the task returns or raises out; reset
// gives a new future for the same task; deduction from a function.
TEST(Future, PackagedTaskStoresWhatItsTaskReturnsOrRaises) {
    int calls = 0;
    tavrin::packaged_task<int(int, int)> add([&calls](int a, int b) {
        ++calls;
        if (a < 0) throw std::domain_error("negative");
        return a + b;
    });
    auto f = add.get_future();
    tavrin::thread t(std::move(add), 2, 3);
    EXPECT_EQ(f.get(), 5);
    t.join();

    tavrin::packaged_task<int(int, int)> again([&calls](int a, int b) {
        ++calls;
        if (a < 0) throw std::domain_error("negative");
        return a * b;
    });
    auto g = again.get_future();
    again(-1, 1);
    EXPECT_THROW((void)g.get(), std::domain_error);
    again.reset();
    auto h = again.get_future();
    again(4, 5);
    EXPECT_EQ(h.get(), 20);
    EXPECT_EQ(calls, 3);

    tavrin::packaged_task deduced(+[](double x) { return x / 2; });
    static_assert(std::is_same_v<decltype(deduced), tavrin::packaged_task<double(double)>>);
    tavrin::packaged_task lambda([](int x) { return x; });
    static_assert(std::is_same_v<decltype(lambda), tavrin::packaged_task<int(int)>>);
}

struct allocation_counts {
    int allocated = 0, freed = 0;
};

template <class T>
struct counting {
    using value_type = T;
    allocation_counts* c;
    explicit counting(allocation_counts* to) : c(to) {}
    template <class U>
    counting(counting<U> const& other) : c(other.c) {}
    T* allocate(std::size_t n) {
        ++c->allocated;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) {
        ++c->freed;
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(counting<U> const& other) const {
        return c == other.c;
    }
};

// The state is made in the promise's allocator and given back to it.
TEST(Future, APromisesAllocatorHoldsTheState) {
    allocation_counts c;
    static_assert(std::uses_allocator_v<tavrin::promise<int>, counting<int>>);
    {
        tavrin::future<long> f;
        {
            tavrin::promise<long> p(std::allocator_arg, counting<char>(&c));
            f = p.get_future();
            p.set_value(11);
        }
        EXPECT_EQ(c.allocated, 1);
        EXPECT_EQ(c.freed, 0);
        EXPECT_EQ(f.get(), 11);
    }
    EXPECT_EQ(c.freed, 1);
}

// A limit that has passed is one look, in every form: timeout on a state
// not ready, ready on one that is.
TEST(Future, LimitsPassedAreOneLook) {
    tavrin::promise<int> p;
    tavrin::shared_future<int> f = p.get_future();
    for (bool const ready : {false, true}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        if (ready) p.set_value(1);
        future_status const expected = ready ? future_status::ready : future_status::timeout;
        EXPECT_EQ(f.wait_for(0ms), expected);
        EXPECT_EQ(f.wait_for(-5ms), expected);
        EXPECT_EQ(f.wait_for(pt::minus_infinity), expected);
        EXPECT_EQ(f.wait_for(pt::milliseconds(-1)), expected);
        EXPECT_EQ(f.wait_until(pt::utc_now() - pt::seconds(1)), expected);
        EXPECT_EQ(f.wait_until(std::chrono::system_clock::now() - 1s), expected);
        EXPECT_EQ(f.wait_until(std::chrono::steady_clock::time_point::min()), expected);
    }
}

// How a wait ended, as a test's thread saw it.
enum class ended { ready, timeout, interrupted };

// One blocking call on a future whose promise the test holds.
struct wait_case {
    char const* name;
    bool limited;
    std::function<ended(tavrin::future<int>&)> wait;
};

ended status_of(future_status s) { return s == future_status::ready ? ended::ready : ended::timeout; }

std::vector<wait_case> wait_cases() {
    return {
        {"get", false,
         [](tavrin::future<int>& f) {
             EXPECT_EQ(f.get(), 17);
             return ended::ready;
         }},
        {"wait", false,
         [](tavrin::future<int>& f) {
             f.wait();
             return ended::ready;
         }},
        {"wait_for chrono", true, [](tavrin::future<int>& f) { return status_of(f.wait_for(150ms)); }},
        {"wait_for time_span", true,
         [](tavrin::future<int>& f) { return status_of(f.wait_for(pt::milliseconds(150))); }},
        {"wait_until ptime", true,
         [](tavrin::future<int>& f) {
             return status_of(f.wait_until(pt::utc_now() + pt::milliseconds(150)));
         }},
        {"wait_until steady_clock", true,
         [](tavrin::future<int>& f) {
             return status_of(f.wait_until(std::chrono::steady_clock::now() + 150ms));
         }},
        {"wait_until system_clock", true,
         [](tavrin::future<int>& f) {
             return status_of(f.wait_until(std::chrono::system_clock::now() + 150ms));
         }},
    };
}

// Each wait ends as it should when the value comes, when it is interrupted
// (and a later get still gets the value), and when it is interrupted while
// interruption is disabled (the request stays pending; a limit passes, an
// unlimited wait gets the value).
TEST(Future, EveryWaitEndsAsItShouldAndAnInterruptionLeavesTheState) {
    enum class meanwhile { set, interrupt, interrupt_disabled };
    for (wait_case const& c : wait_cases()) {
        SCOPED_TRACE(c.name);
        for (meanwhile const m : {meanwhile::set, meanwhile::interrupt, meanwhile::interrupt_disabled}) {
            SCOPED_TRACE(static_cast<int>(m));
            tavrin::promise<int> p;
            tavrin::future<int> f = p.get_future();
            std::atomic<bool> waiting{false};
            ended how = ended::timeout;
            bool pending_after = false, still_valid = false;
            tavrin::thread waiter([&] {
                {
                    std::optional<this_thread::disable_interruption> off;
                    if (m == meanwhile::interrupt_disabled) off.emplace();
                    waiting = true;
                    try {
                        how = c.wait(f);
                    } catch (tavrin::thread_interrupted const&) {
                        how = ended::interrupted;
                    }
                }
                pending_after = this_thread::interruption_requested();
                still_valid = f.valid();
            });
            while (!waiting)
                this_thread::yield();
            std::this_thread::sleep_for(20ms);  // most often asleep by now
            if (m == meanwhile::set) {
                p.set_value(17);
            } else {
                waiter.interrupt();
                if (m == meanwhile::interrupt_disabled && !c.limited) {
                    std::this_thread::sleep_for(20ms);
                    p.set_value(17);
                }
            }
            bool const set_done = m == meanwhile::set || (m == meanwhile::interrupt_disabled && !c.limited);
            waiter.join();
            ended const expected = m == meanwhile::set         ? ended::ready
                                   : m == meanwhile::interrupt ? ended::interrupted
                                   : c.limited                 ? ended::timeout
                                                               : ended::ready;
            EXPECT_EQ(static_cast<int>(how), static_cast<int>(expected));
            EXPECT_EQ(pending_after, m == meanwhile::interrupt_disabled);
            if (std::string(c.name) != "get" || how != ended::ready) {
                // The state is intact: the value still arrives through it.
                ASSERT_TRUE(still_valid);
                if (!set_done) p.set_value(17);
                EXPECT_EQ(f.get(), 17);
            }
        }
    }
}

// A ready state wins over a pending request: get returns the value and the
// request stays for the next interruption point; without the value the
// request ends the get at once and the future stays valid.
TEST(Future, ARequestPendingAtEntryEndsOnlyAGetThatWouldBlock) {
    for (bool const ready : {false, true}) {
        SCOPED_TRACE(ready ? "ready" : "not ready");
        tavrin::promise<int> p;
        auto f = p.get_future();
        if (ready) p.set_value(4);
        tavrin_test::gate g;
        ended how = ended::timeout;
        bool pending_after = false;
        tavrin::thread t([&] {
            g.pass();
            try {
                EXPECT_EQ(f.get(), 4);
                how = ended::ready;
            } catch (tavrin::thread_interrupted const&) {
                how = ended::interrupted;
            }
            pending_after = this_thread::interruption_requested();
        });
        t.interrupt();
        g.open();
        t.join();
        EXPECT_EQ(how, ready ? ended::ready : ended::interrupted);
        EXPECT_EQ(pending_after, ready);
        EXPECT_EQ(f.valid(), !ready);
    }
}

// The set, a short limit and an interruption land together, round after
// round: every wait ends in exactly one way, an interrupted or timed-out
// wait leaves the state whole, and the value is got exactly once a round.
TEST(Future, InterruptLimitAndReadyRacingEndEachWaitOnce) {
    int const rounds = tavrin_test::scaled(1500, 150);
    int counts[3] = {0, 0, 0};
    int got = 0;
    for (int i = 0; i < rounds; ++i) {
        tavrin::promise<int> p;
        auto f = p.get_future();
        tavrin_test::start_line line(2);
        tavrin::thread waiter([&] {
            line.arrive_and_wait();
            ended how = ended::timeout;
            try {
                how = status_of(f.wait_for(std::chrono::microseconds(i % 200)));
            } catch (tavrin::thread_interrupted const&) {
                how = ended::interrupted;
            }
            ++counts[static_cast<int>(how)];
            // Whatever ended the wait, the state gives the value once.
            this_thread::disable_interruption off;
            if (f.get() == i) ++got;
        });
        line.arrive_and_wait();
        if (i % 2 == 0) {
            p.set_value(i);
            waiter.interrupt();
        } else {
            waiter.interrupt();
            p.set_value(i);
        }
        waiter.join();
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], rounds);
    EXPECT_EQ(got, rounds);
}

// Producers each set a promise; consumers each hold shared futures of all
// of them and get every value: the sums are exact, and every consumer saw
// each producer's write made before its set.
TEST(Future, ManyProducersAndConsumersOnSharedFuturesCountExactly) {
    constexpr int producers = 6, consumers = 6;
    int const rounds = tavrin_test::scaled(100, 10);
    for (int round = 0; round < rounds; ++round) {
        std::vector<tavrin::promise<int>> promises(producers);
        std::vector<tavrin::shared_future<int>> futures;
        for (auto& p : promises)
            futures.push_back(p.get_future().share());
        int written[producers] = {};
        std::atomic<long> sum{0};
        std::atomic<int> stale{0};
        tavrin_test::start_line line(producers + consumers);
        std::vector<tavrin::thread> threads;
        for (int c = 0; c < consumers; ++c)
            threads.emplace_back([&, mine = futures, c] {
                line.arrive_and_wait();
                for (int k = 0; k < producers; ++k) {
                    int const j = (k + c) % producers;
                    int const v = mine[j].get();
                    if (written[j] != v) stale.fetch_add(1);
                    sum.fetch_add(v);
                }
            });
        for (int j = 0; j < producers; ++j)
            threads.emplace_back([&, j] {
                line.arrive_and_wait();
                written[j] = 100 + j;
                promises[j].set_value(100 + j);
            });
        for (auto& t : threads)
            t.join();
        ASSERT_EQ(sum.load(), long(consumers) * (producers * 100 + producers * (producers - 1) / 2));
        ASSERT_EQ(stale.load(), 0);
    }
}

// The state outlives whichever side goes first: a future got and dropped
// while its setter is still on its way out of set_value (ASan would see a
// touch after the free).
TEST(Future, EitherSideMayGoFirst) {
    int const rounds = tavrin_test::scaled(2000, 200);
    for (int i = 0; i < rounds; ++i) {
        auto p = std::make_unique<tavrin::promise<int>>();
        auto f = std::make_unique<tavrin::future<int>>(p->get_future());
        tavrin::thread setter([&p, i] {
            p->set_value(i);
            if (i % 2 == 0) p.reset();
        });
        EXPECT_EQ(f->get(), i);
        f.reset();
        setter.join();
    }
}

// What the at-thread-exit test's observers saw: each of them looks at the
// future while the thread ends.
struct end_observers {
    tavrin::shared_future<int> f;
    std::atomic<int> looks{0}, saw_ready{0};
    void look() {
        looks.fetch_add(1);
        if (f.wait_for(0ms) == future_status::ready) saw_ready.fetch_add(1);
    }
};
end_observers* observers;

void look_and_drop(int* v) {
    observers->look();
    delete v;
}
tavrin::thread_specific_ptr<int> late_storage(&look_and_drop);

// A storage cleanup that registers an exit function and stores a value of
// another key, both of which look again.
void look_and_register_more(int* v) {
    observers->look();
    delete v;
    this_thread::at_thread_exit([] { observers->look(); });
    late_storage.reset(new int(2));
}

// The at-thread-exit forms: stored at once (a second set raises), ready only
// at the end of the thread's cleanup, after every exit function and storage
// cleanup (those registered during the cleanup too); a join returns after.
// The promise or task goes first and does not break the state.
TEST(Future, AtThreadExitFormsBecomeReadyAfterTheThreadsCleanups) {
    enum class form { value, exception, task };
    for (form const which : {form::value, form::exception, form::task}) {
        SCOPED_TRACE(static_cast<int>(which));
        end_observers seen;
        observers = &seen;
        tavrin::thread_specific_ptr<int> storage(&look_and_register_more);
        tavrin_test::gate stored, finish;
        tavrin::thread t([&] {
            storage.reset(new int(1));
            this_thread::at_thread_exit([&] { seen.look(); });
            if (which == form::task) {
                tavrin::packaged_task<int()> task([] { return 5; });
                seen.f = task.get_future();
                task.make_ready_at_thread_exit();
                EXPECT_RAISES(future_errc::promise_already_satisfied, task());
            } else {
                tavrin::promise<int> p;
                seen.f = p.get_future();
                if (which == form::value)
                    p.set_value_at_thread_exit(5);
                else
                    p.set_exception_at_thread_exit(std::make_exception_ptr(std::length_error("late")));
                EXPECT_RAISES(future_errc::promise_already_satisfied, p.set_value(6));
            }
            this_thread::at_thread_exit([&] { seen.look(); });
            stored.open();
            finish.pass();
        });
        stored.pass();
        EXPECT_EQ(seen.f.wait_for(10ms), future_status::timeout);
        finish.open();
        t.join();
        EXPECT_EQ(seen.looks.load(), 5);
        EXPECT_EQ(seen.saw_ready.load(), 0);
        ASSERT_EQ(seen.f.wait_for(0ms), future_status::ready);
        if (which == form::exception)
            EXPECT_THROW((void)seen.f.get(), std::length_error);
        else
            EXPECT_EQ(seen.f.get(), 5);
    }
}

// An at-thread-exit set that cannot register for the thread's end (its
// exit function, then its list node refused) raises and stores nothing; a
// later set works. A step of the publication that finds no memory to pass
// itself on with publishes at once rather than never.
TEST(Future, AtThreadExitWithoutMemory) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    namespace seams = tavrin::platform::testing;
    using seams::service;
    tavrin_test::leak_check leaks;
    tavrin::thread refused([] {
        tavrin::promise<int> p;
        auto f = p.get_future();
        for (std::uint32_t const successes : {0u, 1u}) {
            SCOPED_TRACE(successes);
            seams::fail_after(service::heap_alloc, successes);
            EXPECT_THROW(p.set_value_at_thread_exit(1), std::bad_alloc);
            EXPECT_EQ(seams::refusals_delivered(service::heap_alloc), 1u);
            seams::clear_failures();
            EXPECT_EQ(f.wait_for(0ms), future_status::timeout);
        }
        p.set_value(2);
        EXPECT_EQ(f.get(), 2);
    });
    refused.join();

    // The publication passes itself behind the older exit function, which
    // then refuses the next block: the storage entry it would move to.
    end_observers seen;
    observers = &seen;
    tavrin::thread_specific_ptr<int> storage(&look_and_drop);
    tavrin::thread early([&] {
        storage.reset(new int(1));
        this_thread::at_thread_exit([] { seams::fail_next(service::heap_alloc); });
        tavrin::promise<int> p;
        seen.f = p.get_future();
        p.set_value_at_thread_exit(3);
    });
    early.join();
    EXPECT_EQ(seams::refusals_delivered(service::heap_alloc), 1u);
    seams::clear_failures();
    EXPECT_EQ(seen.looks.load(), 1);
    EXPECT_EQ(seen.saw_ready.load(), 1);
    EXPECT_EQ(seen.f.get(), 3);
    seen.f = {};
    leaks.expect_unchanged();
#endif
}

// async runs its task on a library thread with decayed copies of its
// arguments; the result or the error arrives through the future; letting
// go of the last future (its destructor or its get) returns only after the
// thread has ended, its exit functions run.
TEST(Future, AsyncRunsOnALibraryThreadAndItsLastFutureWaitsForTheEnd) {
    auto sum =
        tavrin::async([](std::unique_ptr<int> p, int k) { return *p + k; }, std::make_unique<int>(40), 2);
    EXPECT_EQ(sum.get(), 42);

    auto failing = tavrin::async([] { throw std::range_error("task"); });
    EXPECT_THROW(failing.get(), std::range_error);

    struct {
        char const* name;
        std::function<void(tavrin::future<bool>&)> let_go;
    } const rows[] = {
        {"destructor", [](tavrin::future<bool>& f) { f = tavrin::future<bool>(); }},
        {"get", [](tavrin::future<bool>& f) { EXPECT_TRUE(f.get()); }},
        {"last shared copy",
         [](tavrin::future<bool>& f) {
             auto a = f.share();
             auto b = a;
             a = {};
             b = {};
         }},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> ended{false};
        tavrin_test::gate go;
        auto task = tavrin::async([&] {
            this_thread::at_thread_exit([&] {
                std::this_thread::sleep_for(5ms);
                ended = true;
            });
            go.pass();
            return this_thread::interruption_enabled();
        });
        go.open();
        row.let_go(task);
        EXPECT_TRUE(ended.load());
    }
}

// The last future of an async task let go on the task's own thread, while
// the task runs or from its exit function, cannot wait for that thread: it
// lets it go, and the state is freed once the task is done with it (ASan
// sees a leak or a touch after the free).
TEST(Future, AnAsyncFutureLetGoOnItsOwnThread) {
    for (bool const from_exit_function : {false, true}) {
        SCOPED_TRACE(from_exit_function ? "from its exit function" : "while the task runs");
        std::optional<tavrin::future<int>> own;
        std::atomic<bool> ended{false};
        tavrin_test::gate placed;
        own.emplace(tavrin::async([&] {
            this_thread::at_thread_exit([&] { ended = true; });
            placed.pass();
            if (from_exit_function)
                this_thread::at_thread_exit([&] { own.reset(); });
            else
                own.reset();
            return 1;
        }));
        placed.open();
        EXPECT_TRUE(tavrin_test::eventually([&] { return ended.load(); }));
    }
}

// An interrupted get of an async task's future leaves the state: a later
// get gets the result (and joins the task's thread).
TEST(Future, AnInterruptedGetOfAnAsyncFutureLeavesTheState) {
    tavrin::promise<int> inner;
    auto inner_future = inner.get_future();
    auto task = tavrin::async([&] { return inner_future.get() * 2; });
    bool interrupted = false;
    int got = 0;
    tavrin::thread waiter([&] {
        try {
            got = task.get();
        } catch (tavrin::thread_interrupted const&) {
            interrupted = true;
        }
        this_thread::disable_interruption off;
        if (interrupted) got = task.get();
    });
    std::this_thread::sleep_for(20ms);
    waiter.interrupt();
    std::this_thread::sleep_for(5ms);
    inner.set_value(21);
    waiter.join();
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(got, 42);
}

// A thread the library did not start makes an at-thread-exit result ready
// when it ends.
TEST(Future, AtThreadExitOnAThreadTheLibraryDidNotStart) {
    tavrin::promise<void> p;
    auto f = p.get_future();
    std::thread t([&] { p.set_value_at_thread_exit(); });
    t.join();
    EXPECT_TRUE(tavrin_test::eventually([&] { return f.wait_for(0ms) == future_status::ready; }));
    f.get();
}

}  // namespace
