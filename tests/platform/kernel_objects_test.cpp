// Events, waitable timers, thread handles and the waits on them. Every case
// runs unchanged on both backends: the win32 kernel (under wine) is the
// reference for what the posix objects do with the same input.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {
namespace {

// One tick is 100 ns. Due times are given in ticks, negative for a span from now: 50 ms from now
// is -500000.
constexpr std::uint64_t ticks_per_ms = 10000;

// A poll is also a take: if it succeeds on an auto-reset event or timer, the object is unset
// afterwards. Asking twice can therefore give two different answers.
bool signalled(tp::handle h) { return tp::wait_one(h, 0) == 0; }

// ---- Events -------------------------------------------------------------

TEST(Events, ManualStaysSetAutoLetsOneThrough) {
    // Each row gives the kind of event, its starting state and the two answers expected. An
    // auto-reset event that starts set answers true, then false, because the first poll takes the
    // set.
    struct {
        bool manual, initially_set;
        bool first, second;  // two polls in a row
    } const cases[] = {
        {true, true, true, true},
        {true, false, false, false},
        {false, true, true, false},
        {false, false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initially set " << c.initially_set);
        owned_handle e(tp::create_event(c.manual, c.initially_set));
        ASSERT_NE(e.get(), nullptr);
        EXPECT_EQ(signalled(e.get()), c.first);
        EXPECT_EQ(signalled(e.get()), c.second);
        tp::set_event(e.get());
        tp::set_event(e.get());  // a second set while set adds nothing
        EXPECT_TRUE(signalled(e.get()));
        // Sets are not counted. Two of them let only one poll through on an auto-reset event,
        // while a manual one goes on answering true.
        EXPECT_EQ(signalled(e.get()), c.manual);
        tp::set_event(e.get());
        // A reset withdraws a set that nobody has taken, whichever kind the event is.
        tp::reset_event(e.get());
        EXPECT_FALSE(signalled(e.get()));
    }
}

TEST(Events, ManualSetWakesEveryBlockedWaiter) {
    int const waiters = scaled(16, 6);
    owned_handle e(tp::create_event(true, false));
    std::atomic<int> woken{0}, failed{0};
    std::vector<std::thread> threads;
    // The conditional picks which of the two counters to increment, so each waiter adds to exactly
    // one.
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] { (tp::wait_one(e.get(), 20000) == 0 ? woken : failed)++; });
    // Gives the waiters time to block, so that the set has sleeping threads to wake. A late one
    // still gets through, since the event stays set.
    tp::sleep_ms(20);
    tp::set_event(e.get());
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken.load(), waiters);
    EXPECT_EQ(failed.load(), 0);
}

// ---- Several objects at once ------------------------------------------------

TEST(WaitAny, LowestSignalledPositionWinsAndOnlyItIsConsumed) {
    // A poll and a real wait must answer alike here, because at least one event is set already.
    for (std::uint32_t limit : {0u, 1000u}) {
        // Masks 1 to 7 cover every non-empty choice of the three events; bit i says whether event
        // i starts set.
        for (unsigned mask = 1; mask < 8; ++mask) {
            SCOPED_TRACE(testing::Message() << "set mask " << mask << " limit " << limit);
            owned_handle e[3] = {owned_handle(tp::create_event(false, mask & 1)),
                                 owned_handle(tp::create_event(false, mask & 2)),
                                 owned_handle(tp::create_event(false, mask & 4))};
            tp::handle hs[3] = {e[0].get(), e[1].get(), e[2].get()};
            // The number of trailing zero bits is the lowest set position: mask 6, binary 110,
            // gives 1.
            unsigned lowest = unsigned(__builtin_ctz(mask));
            EXPECT_EQ(tp::wait_any(3, hs, limit), lowest);
            // With mask 6 the wait takes position 1, so only position 2 may still be signalled.
            // Position 0 was never set.
            for (unsigned i = 0; i < 3; ++i)
                EXPECT_EQ(signalled(hs[i]), i != lowest && (mask >> i & 1)) << i;
        }
    }
}

TEST(WaitAny, SetWhileBlockedReportsThatPosition) {
    for (unsigned target = 0; target < 3; ++target) {
        SCOPED_TRACE(testing::Message() << "position " << target);
        owned_handle e[3] = {owned_handle(tp::create_event(false, false)),
                             owned_handle(tp::create_event(true, false)),
                             owned_handle(tp::create_event(false, false))};
        tp::handle hs[3] = {e[0].get(), e[1].get(), e[2].get()};
        // 99 is none of the three positions, so it shows when the waiter stored no result.
        std::uint32_t result = 99;
        std::thread waiter([&] { result = tp::wait_any(3, hs, 20000); });
        // Long enough for the waiter to block first, as this is about being woken and not about
        // finding an event already set.
        tp::sleep_ms(20);
        tp::set_event(hs[target]);
        waiter.join();
        EXPECT_EQ(result, target);
        EXPECT_EQ(signalled(hs[target]), target == 1);  // only the manual-reset one stays set
    }
}

// A waiter on several objects that was woken through one of them must not
// take the only wake of another object's single waiter.
TEST(WaitAny, WaiterOnSeveralObjectsDoesNotSwallowAnotherWaitersWake) {
    int const rounds = scaled(100, 20);
    for (int round = 0; round < rounds; ++round) {
        owned_handle other(tp::create_event(true, false));
        owned_handle e(tp::create_event(false, false));
        tp::handle both[2] = {other.get(), e.get()};
        std::uint32_t a = 99, b = 99;
        std::thread many([&] { a = tp::wait_any(2, both, 20000); });
        std::thread one([&] { b = tp::wait_one(e.get(), 20000); });
        // Even rounds let both waiters block before the sets; odd rounds let the sets race with
        // the start of the waits.
        if (round % 2 == 0) tp::sleep_ms(2);
        // The order matters. With `other` set first, `many` finds position 0 signalled at any
        // moment when `e` is set, and the lowest position wins.
        tp::set_event(other.get());
        tp::set_event(e.get());
        many.join();
        one.join();
        // `other` was set first and stays set, so `many` always reports it;
        // `e` then belongs to `one`.
        ASSERT_EQ(a, 0u) << "round " << round;
        ASSERT_EQ(b, 0u) << "round " << round;
        // The single set was taken by `one`, so nothing may be left over.
        EXPECT_FALSE(signalled(e.get()));
    }
}

// ---- Sets racing waits ------------------------------------------------------

// Waiters take an auto-reset event in a loop while one setter sets it again
// each time the previous set was taken. Every set must be taken exactly
// once: a timeout that swallowed a set stalls the setter (reported as a lost
// set), a set that let two waiters through shows as an extra take.
struct relay_case {
    char const* name;
    int waiters;
    std::uint32_t limit;  // each waiter's wait, in ms
    bool several;         // wait_any on {an unsignalled event, the event}
};

void run_relay(relay_case const& c, int sets) {
    owned_handle e(tp::create_event(false, false));
    // Manual-reset, so one set at the end reaches every waiter on the pair and stays visible to
    // those that come back late.
    owned_handle idle(tp::create_event(true, false));
    tp::handle pair[2] = {idle.get(), e.get()};
    // The result that means the event was taken: position 1 in the pair, or 0 when it is waited on
    // alone.
    std::uint32_t const mine = c.several ? 1 : 0;
    std::atomic<int> taken{0}, timeouts{0}, wrong{0}, finished{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < c.waiters; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                // On the pair, 0 means `idle`, which is right only once `stop` is true. With a
                // single object 0 is `mine` and is counted as a take.
                std::uint32_t r = c.several ? tp::wait_any(2, pair, c.limit) : tp::wait_one(e.get(), c.limit);
                if (r == mine)
                    taken++;
                else if (r == tp::wait_timeout)
                    timeouts++;
                else if (r != 0 || !stop.load())
                    wrong++;  // 0: `idle`, set to stop
            }
            finished++;
        });
    }
    int lost_at = -1, twice_at = -1;
    for (int i = 0; i < sets && lost_at < 0 && twice_at < 0; ++i) {
        // Before set number i exactly i takes must have been counted. With i = 3, a count of 4
        // means that one of the first three sets let two waiters through.
        if (taken.load() != i) twice_at = i;
        tp::set_event(e.get());
        // The next set waits until this one is taken, because two sets on an event that is still
        // set would merge into one.
        if (!eventually([&] { return taken.load() > i; })) lost_at = i;
    }
    // Read before the shutdown below, whose extra sets are taken and counted as well.
    int const taken_by_sets = taken.load();
    // Waiters with long limits may still be asleep: let each one through.
    stop = true;
    // `stop` is already true here, so a waiter that wakes through `idle` does not count it as a
    // wrong result.
    tp::set_event(idle.get());
    // Waiters on the single event are let through one per set, so the set is repeated on each try
    // until all of them have finished.
    bool ended = eventually([&] {
        tp::set_event(e.get());
        return finished.load() == c.waiters;
    });
    // Joined before any assertion can return from the function: destroying a thread that is still
    // joinable ends the program.
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(lost_at, -1) << "a set was lost";
    EXPECT_EQ(twice_at, -1) << "a set was taken twice";
    // The check at the head of the loop does not run after the last set, so an extra take of that
    // one can only show here.
    EXPECT_EQ(taken_by_sets, sets);
    EXPECT_EQ(wrong.load(), 0);
    std::printf("%s: %d sets taken, %d timeouts on the way\n", c.name, sets, timeouts.load());
}

TEST(Races, NoSetIsLostOrTakenTwiceWhileWaitsTimeOut) {
    // A limit of 0 makes pollers that never block, 1 ms makes timeouts collide with sets, and
    // 20000 ms keeps the waiters blocked until a set wakes them.
    relay_case const cases[] = {
        {"one poller", 1, 0, false},
        {"one waiter, 1 ms limit", 1, 1, false},
        {"four waiters, 1 ms limit", 4, 1, false},
        {"four waiters on two objects, 1 ms limit", 4, 1, true},
        {"two pollers on two objects", 2, 0, true},
        {"eight blocked waiters", 8, 20000, false},
        {"eight blocked waiters on two objects", 8, 20000, true},
    };
    int const sets = scaled(2000, 200);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        run_relay(c, sets);
    }
}

// ---- Waitable timers ------------------------------------------------------------

TEST(Timers, PastOrZeroDueTimesFireAtOnceAndAreConsumed) {
    // Signed, because the sign of a due time tells absolute from relative: zero and above is a
    // point in time, below zero a span from now.
    std::int64_t const now = std::int64_t(tp::system_time());
    struct {
        char const* name;
        std::int64_t due;
    } const cases[] = {
        {"absolute 0", 0},
        {"absolute 10 s ago", now - 10000 * std::int64_t(ticks_per_ms)},
        {"absolute 1601-01-01 plus one tick", 1},
        {"relative one tick", -1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        owned_handle t(tp::create_timer());
        ASSERT_NE(t.get(), nullptr);
        ASSERT_TRUE(tp::set_timer(t.get(), c.due));
        // The limit is far above what is needed. It only bounds the test if the timer does not
        // fire.
        EXPECT_EQ(tp::wait_one(t.get(), 10000), 0u);
        EXPECT_EQ(tp::wait_one(t.get(), 0), tp::wait_timeout)
            << "an auto-reset timer is consumed by its waiter";
    }
}

TEST(Timers, FutureDueTimesAreNotSignalledEarly) {
    struct {
        char const* name;
        bool absolute;
    } const cases[] = {{"relative 50 ms", false}, {"absolute now + 50 ms", true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        owned_handle t(tp::create_timer());
        std::int64_t span = 50 * std::int64_t(ticks_per_ms);
        // The same moment in both forms: the current time plus 500000 ticks, or the bare span of
        // -500000.
        ASSERT_TRUE(tp::set_timer(t.get(), c.absolute ? std::int64_t(tp::system_time()) + span : -span));
        // Polled straight after arming, with nearly all of the 50 ms still to go.
        EXPECT_EQ(tp::wait_one(t.get(), 0), tp::wait_timeout);
        EXPECT_EQ(tp::wait_one(t.get(), 10000), 0u);
    }
    owned_handle never(tp::create_timer());
    EXPECT_EQ(tp::wait_one(never.get(), 20), tp::wait_timeout) << "a timer never set is never signalled";
    // An hour is 36000000000 ticks, more than 32 bits can hold, so the product is formed in 64-bit
    // numbers. Cut short, it could become a near due time and fire within the wait.
    ASSERT_TRUE(tp::set_timer(never.get(), -3600ll * 1000 * std::int64_t(ticks_per_ms)));
    EXPECT_EQ(tp::wait_one(never.get(), 20), tp::wait_timeout);
}

TEST(Timers, RearmingWhileWaitedOnMovesTheWaitersDueTime) {
    std::int64_t const hour = 3600ll * 1000 * std::int64_t(ticks_per_ms);
    {
        SCOPED_TRACE("from an hour to now");
        owned_handle t(tp::create_timer());
        ASSERT_TRUE(tp::set_timer(t.get(), -hour));
        std::uint32_t r = 99;
        // The wait ends after 20 s, long before the hour, so a result of 0 can come only from the
        // new due time.
        std::thread waiter([&] { r = tp::wait_one(t.get(), 20000); });
        tp::sleep_ms(20);
        ASSERT_TRUE(tp::set_timer(t.get(), -1));
        waiter.join();
        EXPECT_EQ(r, 0u);
    }
    {
        SCOPED_TRACE("from soon to an hour, on a wait for several");
        owned_handle t(tp::create_timer());
        owned_handle idle(tp::create_event(false, false));
        tp::handle hs[2] = {idle.get(), t.get()};
        ASSERT_TRUE(tp::set_timer(t.get(), -300 * std::int64_t(ticks_per_ms)));
        std::uint32_t r = 99;
        // The limit of 900 ms lies beyond the first due time of 300 ms. A waiter that kept to the
        // old time would return position 1 instead of timing out.
        std::thread waiter([&] { r = tp::wait_any(2, hs, 900); });
        tp::sleep_ms(20);
        // Done about 20 ms into the wait, well before the first due time, so the timer has not
        // fired yet.
        ASSERT_TRUE(tp::set_timer(t.get(), -hour));
        waiter.join();
        EXPECT_EQ(r, tp::wait_timeout);
    }
}

TEST(Timers, TimerBesideAnEventReportsItsPosition) {
    owned_handle idle(tp::create_event(true, false));
    owned_handle t(tp::create_timer());
    tp::handle hs[2] = {idle.get(), t.get()};
    ASSERT_TRUE(tp::set_timer(t.get(), -30 * std::int64_t(ticks_per_ms)));
    // The event at position 0 stays unset, so 1 names the timer. The wait consumes it, and the
    // poll below times out.
    EXPECT_EQ(tp::wait_any(2, hs, 10000), 1u);
    EXPECT_EQ(tp::wait_any(2, hs, 0), tp::wait_timeout);
}

// ---- Thread handles ------------------------------------------------------------

struct flag_routine {
    std::atomic<bool> ran{false};
    tp::handle gate = nullptr;  // waited on first, when set
    // Static, so that it fits the plain function the thread creation takes; the object comes back
    // through the pointer.
    static unsigned TAVRIN_THREAD_CALL run(void* p) {
        auto* self = static_cast<flag_routine*>(p);
        // The result is not looked at: after 30 s the routine goes on even if the gate was never
        // opened, so a failed test does not leave the thread blocked for good.
        if (self->gate) tp::wait_one(self->gate, 30000);
        self->ran = true;
        return 0;
    }
};

TEST(Threads, SuspendedThreadRunsOnlyAfterResumeAndStaysSignalledUntilClosed) {
    flag_routine f;
    std::uint32_t id = 0;
    owned_handle t(tp::create_suspended_thread(&flag_routine::run, &f, &id));
    ASSERT_NE(t.get(), nullptr);
    EXPECT_NE(id, 0u);
    // Time for a thread that was not really suspended to set the flag.
    tp::sleep_ms(30);
    EXPECT_FALSE(f.ran.load()) << "ran before resume";
    EXPECT_EQ(tp::wait_one(t.get(), 0), tp::wait_timeout) << "a suspended thread's handle is signalled";
    tp::resume_thread(t.get());
    EXPECT_EQ(tp::wait_one(t.get(), 20000), 0u);
    EXPECT_TRUE(f.ran.load());
    // Waiting on a thread's handle consumes nothing, unlike an auto-reset event, so the later
    // waits must succeed as well.
    tp::sleep_ms(10);
    EXPECT_EQ(tp::wait_one(t.get(), 0), 0u) << "an ended thread's handle stays signalled";
    EXPECT_EQ(tp::wait_one(t.get(), 100), 0u);
}

TEST(Threads, ResumeRightAfterCreationIsNotLost) {
    int const threads = scaled(200, 30);
    for (int i = 0; i < threads; ++i) {
        flag_routine f;
        std::uint32_t id = 0;
        owned_handle t(tp::create_suspended_thread(&flag_routine::run, &f, &id));
        ASSERT_NE(t.get(), nullptr);
        // Resumed with no pause, when the new thread may not yet have reached the point where it
        // waits. A resume that was lost would leave the wait below to run out its 20 s.
        tp::resume_thread(t.get());
        ASSERT_EQ(tp::wait_one(t.get(), 20000), 0u) << "thread " << i;
        ASSERT_TRUE(f.ran.load());
    }
}

// Reads, on the new thread, the places the creator asked create_thread to
// fill: they must hold the handle and identifier before the routine runs,
// not only once the call has returned.
struct slot_reader {
    // The start values tell the failures apart: `seen_handle` is still null if the routine never
    // ran, and is the invalid handle if it ran before the slot was filled.
    tp::handle slot = tp::invalid_handle();
    std::uint32_t id = 0;
    tp::handle seen_handle = nullptr;
    std::uint32_t seen_id = 0;
    static unsigned TAVRIN_THREAD_CALL run(void* p) {
        auto* self = static_cast<slot_reader*>(p);
        // Copied at once, so the test compares what was there at the start with what is there
        // after the call.
        self->seen_handle = self->slot;
        self->seen_id = self->id;
        return 0;
    }
};

TEST(Threads, RunningThreadFindsItsHandleAndIdInPlaceWhenItStarts) {
    int const threads = scaled(200, 30);
    for (int i = 0; i < threads; ++i) {
        slot_reader r;
        // The places to fill lie in the object that the routine reads. `t` alone closes the
        // handle; the slot holds only its value.
        owned_handle t(tp::create_thread(&slot_reader::run, &r, &r.slot, &r.id));
        ASSERT_NE(t.get(), nullptr);
        ASSERT_EQ(tp::wait_one(t.get(), 20000), 0u) << "thread " << i;
        ASSERT_EQ(r.slot, t.get());
        ASSERT_EQ(r.seen_handle, t.get()) << "thread " << i << " ran before its handle was stored";
        ASSERT_NE(r.id, 0u);
        ASSERT_EQ(r.seen_id, r.id) << "thread " << i;
    }
}

TEST(Threads, LiveThreadsHaveDistinctNonzeroIds) {
    // The gate keeps all four threads alive while their identifiers are compared, because the
    // identifier of an ended thread may be given out again.
    owned_handle gate(tp::create_event(true, false));
    flag_routine f[4];
    owned_handle t[4];
    std::uint32_t ids[4] = {};
    for (int i = 0; i < 4; ++i) {
        // Set before the resume, as the routine reads it as soon as it runs.
        f[i].gate = gate.get();
        t[i].reset(tp::create_suspended_thread(&flag_routine::run, &f[i], &ids[i]));
        ASSERT_NE(t[i].get(), nullptr);
        tp::resume_thread(t[i].get());
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(ids[i], 0u);
        // Compares each identifier with those before it, six pairs in all.
        for (int j = 0; j < i; ++j)
            EXPECT_NE(ids[i], ids[j]);
    }
    tp::set_event(gate.get());
    for (auto& h : t)
        EXPECT_EQ(tp::wait_one(h.get(), 20000), 0u);
}

TEST(Threads, ClosingTheHandleOfARunningThreadLetsItFinish) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    owned_handle gate(tp::create_event(true, false));
    flag_routine f;
    f.gate = gate.get();
    std::uint32_t id = 0;
    tp::handle t = tp::create_suspended_thread(&flag_routine::run, &f, &id);
    ASSERT_NE(t, nullptr);
    tp::resume_thread(t);
    // Closed while the gate is still shut, so the thread cannot have finished. From here on only
    // the flag in `f` can tell when it does.
    tp::close_handle(t);
    tp::set_event(gate.get());
    EXPECT_TRUE(eventually([&] { return f.ran.load(); }));
    tp::sleep_ms(20);  // let it leave its routine before `f` goes
    // Closed by hand, because its owner would close it only at the end of the test, after the
    // handles have been compared.
    gate.reset();
    leaks.expect_unchanged();
#endif
}

// Thread-local values across as many indexes as the backend gives out (up
// to 100: on win32 past the 64 kept in the thread's own block): each index
// keeps its own value per thread, and a new index reads null everywhere.
TEST(ThreadLocalStorage, EveryIndexKeepsItsOwnValuePerThread) {
    std::vector<std::uint32_t> indexes;
    for (int i = 0; i < 100; ++i) {
        std::uint32_t const index = tp::tls_alloc();
        // Running out before 100 is allowed; the assertion below asks for at least 30.
        if (index == tp::tls_out_of_indexes) break;
        indexes.push_back(index);
    }
    ASSERT_GE(indexes.size(), 30u);
    // Only the addresses matter, one distinct non-null value for each index. The characters are
    // never read.
    static char values[100], others[100];
    int unset_not_null = 0, wrong = 0, others_wrong = 0, others_unset_not_null = 0;
    for (std::uint32_t index : indexes)
        if (tp::tls_get(index) != nullptr) ++unset_not_null;
    // All the values are stored before any is read back, so an index that overwrote its neighbour
    // would be noticed.
    for (std::size_t i = 0; i < indexes.size(); ++i)
        tp::tls_set(indexes[i], &values[i]);
    std::thread([&] {
        for (std::size_t i = 0; i < indexes.size(); ++i) {
            // The first thread has stored its own values by now, so anything but null here would
            // be a value leaking between threads.
            if (tp::tls_get(indexes[i]) != nullptr) ++others_unset_not_null;
            tp::tls_set(indexes[i], &others[i]);
        }
        for (std::size_t i = 0; i < indexes.size(); ++i)
            if (tp::tls_get(indexes[i]) != &others[i]) ++others_wrong;
        for (std::uint32_t index : indexes)
            tp::tls_set(index, nullptr);
    }).join();
    // Read after the other thread has set and cleared the same indexes, neither of which may reach
    // this thread's values.
    for (std::size_t i = 0; i < indexes.size(); ++i)
        if (tp::tls_get(indexes[i]) != &values[i]) ++wrong;
    for (std::uint32_t index : indexes) {
        tp::tls_set(index, nullptr);
        tp::tls_free(index);
    }
    std::printf("[ backend  ] %zu indexes, the highest %u\n", indexes.size(), indexes.back());
    EXPECT_EQ(unset_not_null, 0);
    EXPECT_EQ(others_unset_not_null, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(others_wrong, 0);
}

// The detach notification of a library thread has run by the time its
// handle is signalled; a foreign thread that stored a thread-local value
// gets the notification too, on itself, with its values still readable.
#if defined(TAVRIN_TEST_SEAMS)
std::uint32_t observed_index = tp::tls_out_of_indexes;
// Written on the thread that is ending and read on the test's thread, hence atomic.
std::atomic<void*> observed_value{nullptr};
void record_detach() {
    // Null is skipped, so other threads that end without a value at this index do not wipe out the
    // one recorded.
    if (void* v = tp::tls_get(observed_index)) observed_value = v;
}
#endif

TEST(Threads, DetachNotificationRunsOnTheEndingThreadBeforeItsHandleIsSignalled) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    observed_index = tp::tls_alloc();
    ASSERT_NE(observed_index, tp::tls_out_of_indexes);
    // Installed after the index is allocated, since the callback reads through that index.
    tp::testing::observe_thread_detach(&record_detach);
    static int library_marker, foreign_marker;
    {
        auto body = [] { tp::tls_set(observed_index, &library_marker); };
        platform_thread t(&body);
        ASSERT_NE(t.handle(), nullptr);
        // The test waits on the handle and does not join before looking, so the value must have
        // been recorded by the time the handle is signalled.
        ASSERT_EQ(tp::wait_one(t.handle(), 20000), 0u);
        EXPECT_EQ(observed_value.load(), &library_marker);
    }
    std::thread([] { tp::tls_set(observed_index, &foreign_marker); }).join();
    EXPECT_EQ(observed_value.load(), &foreign_marker) << "the foreign thread got no detach notification";
    // The observer goes before the index is freed; otherwise a thread that ended later would read
    // through an index no longer held.
    tp::testing::observe_thread_detach(nullptr);
    tp::tls_free(observed_index);
#endif
}

// ---- Bad handles and failing services --------------------------------------------

TEST(BadHandles, WaitsOnClosedOrBogusHandlesFailWithoutCrashOrHang) {
    // Every handle is made before any is closed: the win32 kernel hands a
    // closed handle's value to the next object made.
    owned_handle set_auto(tp::create_event(false, true));
    owned_handle unset(tp::create_event(true, false));
    // Both events to be closed or kept beside it are made signalled where it matters: a wait that
    // still reached this closed one would return 0 instead of failing.
    tp::handle closed_event = tp::create_event(true, true);
    tp::handle closed_timer = tp::create_timer();
    tp::close_handle(closed_event);
    tp::close_handle(closed_timer);
    struct {
        char const* name;
        tp::handle h;
        bool fails;  // wait_failed exactly (the all-ones value is the
                     // current process on win32: its waits time out)
    } const cases[] = {
        {"closed event", closed_event, true},
        {"closed timer", closed_timer, true},
        {"null", nullptr, true},
        {"bogus", reinterpret_cast<tp::handle>(std::uintptr_t(0x7FFF0000u)), true},
        {"all ones", tp::invalid_handle(), false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t limit : {0u, 10u}) {
            std::uint32_t r = tp::wait_one(c.h, limit);
            // 0 would mean that the handle was signalled, which none of these may report.
            EXPECT_GE(r, 1u);
            if (c.fails) {
                EXPECT_EQ(r, tp::wait_failed);
            }
            tp::handle after[2] = {c.h, unset.get()};
            // For two handles 0 and 1 are positions, so 2 or more means that neither was reported:
            // the wait failed or timed out.
            EXPECT_GE(tp::wait_any(2, after, limit), 2u);
        }
        if (c.fails) {
            // The good event comes first and is set, so it would win at once if the handles were
            // not all checked before one is taken.
            tp::handle before[2] = {set_auto.get(), c.h};
            EXPECT_EQ(tp::wait_any(2, before, 0), tp::wait_failed);
            EXPECT_EQ(tp::wait_any(2, before, 10), tp::wait_failed);
            EXPECT_TRUE(signalled(set_auto.get())) << "a failed wait consumed an event";
            // The check above consumed the set, so it is renewed for the next row.
            tp::set_event(set_auto.get());
        }
        tp::set_event(c.h);  // ignored, whatever it names
        tp::reset_event(c.h);
    }
}

TEST(BadHandles, ClosingNullAllOnesOrAClosedHandleChangesNothing) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    tp::close_handle(nullptr);
    tp::close_handle(tp::invalid_handle());
    tp::handle e = tp::create_event(false, false);
    EXPECT_EQ(leaks.handle_delta(), 1);
    tp::close_handle(e);
    // Nothing is created between the two closes, so the value cannot have passed to another
    // object. The count must come back to where it was, not drop below.
    tp::close_handle(e);
    leaks.expect_unchanged();
#endif
}

TEST(Seams, CreationAndSettingFailOnDemandWithoutLeaking) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    leak_check leaks;
    tp::testing::fail_next(tp::testing::service::create_event);
    EXPECT_EQ(tp::create_event(true, false), nullptr);
    tp::testing::fail_next(tp::testing::service::create_timer);
    EXPECT_EQ(tp::create_timer(), nullptr);
    flag_routine f;
    std::uint32_t id = 0;
    tp::testing::fail_next(tp::testing::service::create_thread);
    EXPECT_EQ(tp::create_suspended_thread(&flag_routine::run, &f, &id), nullptr);
    tp::handle slot = tp::invalid_handle();
    // The recognisable values in `slot` and `id` show whether the refused call wrote to either
    // place.
    id = 7;
    tp::testing::fail_next(tp::testing::service::create_thread);
    EXPECT_EQ(tp::create_thread(&flag_routine::run, &f, &slot, &id), nullptr);
    EXPECT_EQ(slot, tp::invalid_handle()) << "a refused thread changed the handle's place";
    EXPECT_EQ(id, 7u) << "a refused thread changed the identifier's place";
    leaks.expect_unchanged();
    {
        owned_handle t(tp::create_timer());
        ASSERT_NE(t.get(), nullptr);
        EXPECT_EQ(leaks.handle_delta(), 1);
        // The failure covers one call. The timer must stay unarmed after it, and the same timer
        // must work when it is set again.
        tp::testing::fail_next(tp::testing::service::set_timer);
        EXPECT_FALSE(tp::set_timer(t.get(), -1));
        EXPECT_EQ(tp::wait_one(t.get(), 20), tp::wait_timeout) << "a failed set armed the timer";
        EXPECT_TRUE(tp::set_timer(t.get(), -1));
        EXPECT_EQ(tp::wait_one(t.get(), 10000), 0u);
    }
    // Leaves time for a thread started in spite of the refusal to set the flag before it is
    // checked.
    tp::sleep_ms(10);
    EXPECT_FALSE(f.ran.load());
    leaks.expect_unchanged();
#endif
}

}  // namespace
}  // namespace tavrin_test
