// tavrin::shared_mutex, shared_timed_mutex, recursive_mutex and
// recursive_timed_mutex: exclusion with exact counts and the readers/writers
// invariant, neither readers nor writers starving, the std lock wrappers,
// every limit form of the timed tries, a UTC deadline under a step of the
// wall clock, re-lock depth, the misuse each checks, and that no lock is an
// interruption point.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "support/kit.hpp"
#include "support/leak_check.hpp"
#include "tavrin/sync/recursive_mutex.hpp"
#include "tavrin/sync/shared_mutex.hpp"
#include "tavrin/thread/thread.hpp"
#if defined(TAVRIN_TEST_SEAMS)
#  include "tavrin/testing/test_seams.hpp"
#endif

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

void wait_for_flag(std::atomic<bool> const& flag) {
    while (!flag.load())
        this_thread::yield();
}

template <class M>
void lock_as(M& m, bool shared) {
    if constexpr (requires { m.lock_shared(); }) {
        if (shared) {
            m.lock_shared();
            return;
        }
    }
    m.lock();
}
template <class M>
void unlock_as(M& m, bool shared) {
    if constexpr (requires { m.unlock_shared(); }) {
        if (shared) {
            m.unlock_shared();
            return;
        }
    }
    m.unlock();
}

// Holds `m` (exclusively, or shared) on a thread of its own until released.
template <class M>
class holder {
public:
    holder(M& m, bool shared)
        : t_([this, &m, shared] {
              lock_as(m, shared);
              held_ = true;
              wait_for_flag(release_);
              unlock_as(m, shared);
          }) {
        wait_for_flag(held_);
    }
    holder(holder const&) = delete;
    holder& operator=(holder const&) = delete;
    ~holder() { release(); }
    void release() {
        release_ = true;
        if (t_.joinable()) t_.join();
    }

private:
    std::atomic<bool> held_{false}, release_{false};
    tavrin::thread t_;
};

// ---- Shared mutexes: exclusion ---------------------------------------------

template <class M>
class SharedExclusion : public ::testing::Test {};
using shared_types = ::testing::Types<tavrin::shared_mutex, tavrin::shared_timed_mutex>;
TYPED_TEST_SUITE(SharedExclusion, shared_types);

// Two writers add to a plain counter through each of the std wrappers and
// try_lock; four readers, under std::shared_lock and try_lock_shared, read
// it twice and see no writer inside. A writer beside a reader or another
// writer shows as a count of overlaps, a torn read, a wrong total, or a
// race under TSan.
TYPED_TEST(SharedExclusion, ReadersAndWritersNeverOverlapAndCountExactly) {
    constexpr int writes = tavrin_test::scaled(40000, 4000);
    constexpr int reads = tavrin_test::scaled(40000, 4000);
    TypeParam m;
    std::uint64_t counter = 0;
    std::atomic<int> writers_in{0}, readers_in{0}, overlaps{0}, torn{0};
    tavrin_test::start_line go(6);
    auto write = [&](int which) {
        go.arrive_and_wait();
        for (int i = 0; i < writes; ++i) {
            auto step = [&] {
                if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) overlaps.fetch_add(1);
                ++counter;
                writers_in.fetch_sub(1);
            };
            switch ((i + which) % 4) {
                case 0: {
                    std::lock_guard<TypeParam> hold(m);
                    step();
                    break;
                }
                case 1: {
                    std::unique_lock<TypeParam> hold(m);
                    step();
                    break;
                }
                case 2: {
                    std::scoped_lock hold(m);
                    step();
                    break;
                }
                default:
                    while (!m.try_lock())
                        this_thread::yield();
                    step();
                    m.unlock();
            }
        }
    };
    auto read = [&](int which) {
        go.arrive_and_wait();
        for (int i = 0; i < reads; ++i) {
            auto look = [&] {
                readers_in.fetch_add(1);
                if (writers_in.load() != 0) overlaps.fetch_add(1);
                std::uint64_t const first = counter;
                this_thread::yield();
                if (counter != first) torn.fetch_add(1);
                readers_in.fetch_sub(1);
            };
            if ((i + which) % 3 != 0) {
                std::shared_lock<TypeParam> hold(m);
                look();
            } else {
                while (!m.try_lock_shared())
                    this_thread::yield();
                look();
                m.unlock_shared();
            }
        }
    };
    std::vector<tavrin::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back(write, w);
    for (int r = 0; r < 4; ++r)
        threads.emplace_back(read, r);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 2u * writes);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

// Readers hold together; a writer is refused while any does, and readers
// while a writer holds.
TYPED_TEST(SharedExclusion, ReadersShareAndWritersExclude) {
    TypeParam m;
    {
        holder<TypeParam> reader(m, true);
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
        EXPECT_FALSE(m.try_lock());
    }
    {
        holder<TypeParam> writer(m, false);
        EXPECT_FALSE(m.try_lock_shared());
        EXPECT_FALSE(m.try_lock());
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// A writer waiting for a reader stops new readers (writers are preferred),
// and takes the lock once the reader leaves.
TYPED_TEST(SharedExclusion, WaitingWriterStopsNewReaders) {
    TypeParam m;
    auto reader = std::make_unique<holder<TypeParam>>(m, true);
    std::atomic<bool> wrote{false};
    tavrin::thread writer([&] {
        std::lock_guard<TypeParam> hold(m);
        wrote = true;
    });
    EXPECT_TRUE(tavrin_test::eventually([&] {
        if (!m.try_lock_shared()) return true;
        m.unlock_shared();
        return false;
    })) << "readers kept coming in ahead of a waiting writer";
    EXPECT_FALSE(wrote.load());
    reader.reset();
    writer.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(m.try_lock_shared());
    m.unlock_shared();
}

// Overlapping readers that never all leave at once must not keep a writer
// out, and writers taking the lock back to back must not keep readers out:
// each side, looping without pause, lets the other finish a fixed amount.
TYPED_TEST(SharedExclusion, NeitherReadersNorWritersStarve) {
    constexpr int rounds = tavrin_test::scaled(2000, 200);
    for (bool readers_loop : {true, false}) {
        SCOPED_TRACE(readers_loop ? "readers loop, writers count" : "writers loop, readers count");
        TypeParam m;
        std::atomic<bool> stop{false};
        std::atomic<int> finished{0};
        std::uint64_t data = 0;
        std::atomic<std::uint64_t> spins{0};
        auto reader = [&] {
            for (int i = 0; readers_loop ? !stop.load() : i < rounds; ++i) {
                std::shared_lock<TypeParam> hold(m);
                std::uint64_t const seen = data;
                for (int k = 0; k < 50; ++k)
                    spins.fetch_add(1, std::memory_order_relaxed);
                EXPECT_EQ(seen, data);
            }
            if (!readers_loop) finished.fetch_add(1);
        };
        auto writer = [&] {
            for (int i = 0; !readers_loop ? !stop.load() : i < rounds; ++i) {
                std::lock_guard<TypeParam> hold(m);
                ++data;
            }
            if (readers_loop) finished.fetch_add(1);
        };
        std::vector<tavrin::thread> threads;
        for (int r = 0; r < 4; ++r)
            threads.emplace_back(reader);
        for (int w = 0; w < 2; ++w)
            threads.emplace_back(writer);
        int const counted = readers_loop ? 2 : 4;
        EXPECT_TRUE(tavrin_test::eventually([&] { return finished.load() == counted; }, 60000))
            << finished.load() << " of " << counted << " finished";
        stop = true;
        for (auto& t : threads)
            t.join();
    }
}

// ---- Recursive mutexes -------------------------------------------------------

template <class M>
class RecursiveExclusion : public ::testing::Test {};
using recursive_types = ::testing::Types<tavrin::recursive_mutex, tavrin::recursive_timed_mutex>;
TYPED_TEST_SUITE(RecursiveExclusion, recursive_types);

// Four threads add under nested locks (the std wrappers and try_lock, one
// to three deep): exact total, no overlap; an inner unlock that gave the
// lock away shows as an overlap.
TYPED_TEST(RecursiveExclusion, NestedLocksCountExactly) {
    constexpr int increments = tavrin_test::scaled(100000, 10000);
    TypeParam m;
    std::uint64_t counter = 0;
    bool inside = false;
    std::atomic<int> overlaps{0};
    tavrin_test::start_line go(4);
    auto body = [&](int which) {
        go.arrive_and_wait();
        for (int i = 0; i < increments; ++i) {
            std::unique_lock<TypeParam> outer(m);
            if (inside) overlaps.fetch_add(1);
            inside = true;
            switch ((i + which) % 3) {
                case 0: {
                    std::lock_guard<TypeParam> inner(m);
                    std::scoped_lock innermost(m);
                    ++counter;
                    break;
                }
                case 1: {
                    EXPECT_TRUE(m.try_lock());
                    ++counter;
                    m.unlock();
                    break;
                }
                default:
                    ++counter;
            }
            inside = false;
        }
    };
    tavrin::thread t[4] = {tavrin::thread(body, 0), tavrin::thread(body, 1), tavrin::thread(body, 2),
                           tavrin::thread(body, 3)};
    for (auto& x : t)
        x.join();
    EXPECT_EQ(counter, 4u * increments);
    EXPECT_EQ(overlaps.load(), 0);
}

// The lock stays the holder's through every level and is free after the
// last unlock; past max_depth a lock is refused (lock_error, false from the
// tries) and the levels taken stay intact.
TYPED_TEST(RecursiveExclusion, DepthHoldsToTheLastUnlockAndStopsAtTheMaximum) {
    TypeParam m;
    auto other_takes = [&] {
        bool got = false;
        tavrin::thread t([&] {
            got = m.try_lock();
            if (got) m.unlock();
        });
        t.join();
        return got;
    };
    std::uint32_t const max = TypeParam::max_depth;
    for (std::uint32_t i = 0; i < max; ++i)
        m.lock();
    EXPECT_FALSE(m.try_lock());
    EXPECT_THROW(m.lock(), tavrin::lock_error);
    if constexpr (requires { m.try_lock_for(1ms); }) {
        EXPECT_FALSE(m.try_lock_for(pt::time_span(pt::plus_infinity)));
    }
    EXPECT_FALSE(other_takes());
    for (std::uint32_t i = 1; i < max; ++i)
        m.unlock();
    EXPECT_FALSE(other_takes()) << "free before the last unlock";
    m.unlock();
    EXPECT_TRUE(other_takes());
}

// unlock() by a thread that does not hold the lock, held by another or
// free, raises lock_error and leaves the lock as it was.
TYPED_TEST(RecursiveExclusion, UnlockByNonHolderRaisesAndChangesNothing) {
    TypeParam m;
    EXPECT_THROW(m.unlock(), tavrin::lock_error);
    m.lock();
    m.lock();
    bool raised = false;
    tavrin::thread t([&] {
        try {
            m.unlock();
        } catch (tavrin::lock_error const&) {
            raised = true;
        }
    });
    t.join();
    EXPECT_TRUE(raised);
    m.unlock();
    m.unlock();
    EXPECT_THROW(m.unlock(), tavrin::lock_error);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// ---- Misuse of the shared mutexes ----------------------------------------------

// unlock() with no writer in and unlock_shared() with no reader in raise
// lock_error, and the lock works on as before, readers and writers.
TYPED_TEST(SharedExclusion, UnlockWithoutHoldingRaisesAndChangesNothing) {
    if (TAVRIN_TSAN) GTEST_SKIP() << "ThreadSanitizer reports the misuse itself";
    TypeParam m;
    EXPECT_THROW(m.unlock(), tavrin::lock_error);
    EXPECT_THROW(m.unlock_shared(), tavrin::lock_error);
    m.lock_shared();
    EXPECT_THROW(m.unlock(), tavrin::lock_error);
    m.unlock_shared();
    m.lock();
    EXPECT_THROW(m.unlock_shared(), tavrin::lock_error);
    m.unlock();
    {
        holder<TypeParam> reader(m, true);
        EXPECT_FALSE(m.try_lock());
        EXPECT_TRUE(m.try_lock_shared());
        m.unlock_shared();
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// ---- Timed tries: every limit form ---------------------------------------------

// Every limit form of 30 ms against a lock held throughout: false, never
// before the limit; limits that have passed are plain tries; limits that
// never pass wait until the lock is let go.
template <class M, class For, class Until>
void check_every_limit_form(bool hold_shared, For try_for, Until try_until, std::function<void(M&)> undo) {
    M m;
    {
        holder<M> other(m, hold_shared);
        struct row {
            char const* form;
            std::function<bool()> attempt;
        } const rows[] = {
            {"for(chrono ms)", [&] { return try_for(m, 30ms); }},
            {"for(chrono us, double)",
             [&] { return try_for(m, std::chrono::duration<double, std::micro>(30000)); }},
            {"for(time_span)", [&] { return try_for(m, pt::milliseconds(30)); }},
            {"until(steady_clock)", [&] { return try_until(m, steady::now() + 30ms); }},
            {"until(system_clock)", [&] { return try_until(m, std::chrono::system_clock::now() + 30ms); }},
            {"until(ptime)", [&] { return try_until(m, pt::utc_now() + pt::milliseconds(30)); }},
        };
        for (row const& r : rows) {
            SCOPED_TRACE(r.form);
            auto const start = steady::now();
            EXPECT_FALSE(r.attempt());
            EXPECT_GE(steady::now() - start, 29ms);
        }
        struct passed {
            char const* form;
            std::function<bool()> attempt;
        } const passed_rows[] = {
            {"for(0)", [&] { return try_for(m, 0ms); }},
            {"for(-5 ms)", [&] { return try_for(m, -5ms); }},
            {"for(minus_infinity)", [&] { return try_for(m, pt::time_span(pt::minus_infinity)); }},
            {"until(minus_infinity)", [&] { return try_until(m, pt::ptime(pt::minus_infinity)); }},
            {"until(special minus_infinity)", [&] { return try_until(m, pt::minus_infinity); }},
            {"until(steady past)", [&] { return try_until(m, steady::now() - 1s); }},
            {"until(ptime past)", [&] { return try_until(m, pt::utc_now() - pt::seconds(1)); }},
        };
        for (passed const& r : passed_rows) {
            SCOPED_TRACE(r.form);
            EXPECT_FALSE(r.attempt());
        }
    }
    // Passed limits still take a free lock.
    EXPECT_TRUE(try_for(m, -5ms));
    undo(m);
    EXPECT_TRUE(try_until(m, pt::ptime(pt::minus_infinity)));
    undo(m);
    struct endless {
        char const* form;
        std::function<bool()> attempt;
    } const endless_rows[] = {
        {"for(plus_infinity)", [&] { return try_for(m, pt::time_span(pt::plus_infinity)); }},
        {"for(not_a_time)", [&] { return try_for(m, pt::time_span(pt::not_a_time)); }},
        {"until(plus_infinity)", [&] { return try_until(m, pt::ptime(pt::plus_infinity)); }},
        {"until(not_a_time)", [&] { return try_until(m, pt::not_a_time); }},
        {"until(year 9999)", [&] { return try_until(m, pt::utc_now() + pt::hours(24 * 365 * 7000)); }},
    };
    for (endless const& r : endless_rows) {
        SCOPED_TRACE(r.form);
        auto other = std::make_unique<holder<M>>(m, hold_shared);
        std::atomic<bool> done{false};
        bool got = false;
        tavrin::thread t([&] {
            got = r.attempt();
            if (got) undo(m);
            done = true;
        });
        tavrin::thread::sleep(pt::milliseconds(30));
        EXPECT_FALSE(done.load());
        other.reset();
        t.join();
        EXPECT_TRUE(got);
    }
}

TEST(TimedForms, SharedTimedMutexExclusiveTries) {
    check_every_limit_form<tavrin::shared_timed_mutex>(
        true, [](auto& m, auto const& l) { return m.try_lock_for(l); },
        [](auto& m, auto const& l) { return m.try_lock_until(l); }, [](auto& m) { m.unlock(); });
}

TEST(TimedForms, SharedTimedMutexSharedTries) {
    check_every_limit_form<tavrin::shared_timed_mutex>(
        false, [](auto& m, auto const& l) { return m.try_lock_shared_for(l); },
        [](auto& m, auto const& l) { return m.try_lock_shared_until(l); },
        [](auto& m) { m.unlock_shared(); });
}

TEST(TimedForms, RecursiveTimedMutexTries) {
    check_every_limit_form<tavrin::recursive_timed_mutex>(
        false, [](auto& m, auto const& l) { return m.try_lock_for(l); },
        [](auto& m, auto const& l) { return m.try_lock_until(l); }, [](auto& m) { m.unlock(); });
}

// A reader's timed try takes the lock beside other readers at once, and the
// std wrappers' timed forms work: std::shared_lock and std::unique_lock.
TEST(TimedForms, StdWrappersTakeTimedForms) {
    tavrin::shared_timed_mutex m;
    {
        holder<tavrin::shared_timed_mutex> reader(m, true);
        std::shared_lock<tavrin::shared_timed_mutex> shared(m, 10s);
        EXPECT_TRUE(shared.owns_lock());
        std::unique_lock<tavrin::shared_timed_mutex> exclusive(m, 20ms);
        EXPECT_FALSE(exclusive.owns_lock());
    }
    std::unique_lock<tavrin::shared_timed_mutex> exclusive(m, steady::now() + 10s);
    EXPECT_TRUE(exclusive.owns_lock());
    tavrin::recursive_timed_mutex r;
    std::unique_lock<tavrin::recursive_timed_mutex> first(r, 10s);
    std::unique_lock<tavrin::recursive_timed_mutex> again(r, std::chrono::system_clock::now());
    EXPECT_TRUE(first.owns_lock() && again.owns_lock());
}

// A reader whose limit passes while a writer is about leaves no trace: the
// writer's unlock lets the other queued readers in, and a writer after them
// takes the lock; a writer whose limit passes while readers hold lets the
// readers queued behind it in.
TEST(TimedForms, GivingUpLeavesTheQueueWhole) {
    tavrin::shared_timed_mutex m;
    {
        holder<tavrin::shared_timed_mutex> writer(m, false);
        EXPECT_FALSE(m.try_lock_shared_for(20ms));
        std::atomic<bool> in{false};
        tavrin::thread reader([&] {
            std::shared_lock<tavrin::shared_timed_mutex> hold(m);
            in = true;
        });
        EXPECT_FALSE(m.try_lock_shared_for(20ms));
        writer.release();
        reader.join();
        EXPECT_TRUE(in.load());
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    {
        holder<tavrin::shared_timed_mutex> reader(m, true);
        std::atomic<bool> writer_waiting{true};
        tavrin::thread writer([&] {
            EXPECT_FALSE(m.try_lock_for(300ms));
            writer_waiting = false;
        });
        // A reader queued behind the waiting writer gets in when it gives up.
        EXPECT_TRUE(tavrin_test::eventually([&] {
            if (!m.try_lock_shared()) return true;
            m.unlock_shared();
            return !writer_waiting.load();
        }));
        EXPECT_TRUE(m.try_lock_shared_for(20s)) << "still queued after the writer gave up";
        m.unlock_shared();
        writer.join();
    }
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// ---- A UTC deadline under a step of the wall clock -----------------------------

#if defined(TAVRIN_TEST_SEAMS)
struct clock_restored {
    ~clock_restored() { tavrin::platform::testing::unpin_system_time(); }
};
#endif

// Every timed try on a held lock, 2 s long, with the wall clock stepped 10 s
// forward 200 ms in: each UTC deadline ends soon after the step, each length
// (and steady_clock point) lasts its 2 s. On the shared mutex a writer with
// a length is the pending writer first, so the UTC writers wait in line
// behind it and the UTC readers queue behind its mark.
TEST(TimedForms, UtcDeadlinesFollowAStepOfTheWallClock) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    clock_restored restore;
    tavrin::shared_timed_mutex s;
    tavrin::recursive_timed_mutex r;
    holder<tavrin::shared_timed_mutex> hold_s(s, true);
    holder<tavrin::recursive_timed_mutex> hold_r(r, false);
    constexpr pt::time_span length = pt::seconds(2);
    auto system_deadline = [&] { return pt::to_time_point(pt::utc_now() + length); };
    struct row {
        char const* name;
        bool wall;
        std::function<bool()> attempt;
    } const rows[] = {
        {"shared_timed try_lock_for(time_span)", false, [&] { return s.try_lock_for(length); }},
        {"shared_timed try_lock_until(ptime)", true,
         [&] { return s.try_lock_until(pt::utc_now() + length); }},
        {"shared_timed try_lock_shared_until(ptime)", true,
         [&] { return s.try_lock_shared_until(pt::utc_now() + length); }},
        {"shared_timed try_lock_until(system_clock)", true,
         [&] { return s.try_lock_until(system_deadline()); }},
        {"shared_timed try_lock_shared_until(system_clock)", true,
         [&] { return s.try_lock_shared_until(system_deadline()); }},
        {"recursive_timed try_lock_until(ptime)", true,
         [&] { return r.try_lock_until(pt::utc_now() + length); }},
        {"recursive_timed try_lock_until(system_clock)", true,
         [&] { return r.try_lock_until(system_deadline()); }},
        {"recursive_timed try_lock_for(duration)", false,
         [&] { return r.try_lock_for(pt::to_duration(length)); }},
        {"recursive_timed try_lock_until(steady_clock)", false,
         [&] { return r.try_lock_until(steady::now() + pt::to_duration(length)); }},
    };
    struct result {
        steady::time_point start, end;
        bool got = true;
    };
    std::vector<result> results(std::size(rows));
    std::vector<tavrin::thread> waiters;
    steady::time_point const t0 = steady::now();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        waiters.emplace_back([&, i] {
            results[i].start = steady::now();
            results[i].got = rows[i].attempt();
            results[i].end = steady::now();
        });
        // The first writer is waiting once new readers are refused.
        if (i == 0) {
            EXPECT_TRUE(tavrin_test::eventually([&] {
                if (!s.try_lock_shared()) return true;
                s.unlock_shared();
                return false;
            }));
        }
    }
    std::this_thread::sleep_until(t0 + 200ms);
    steady::time_point const stepped = steady::now();
    tavrin::platform::testing::step_system_time(10 * 10000000ll);
    for (auto& w : waiters)
        w.join();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_FALSE(results[i].got);
        if (rows[i].wall) {
            EXPECT_LT(results[i].end - stepped, 1s);
        } else {
            EXPECT_GE(results[i].end - results[i].start, 2s);
        }
    }
#endif
}

// ---- No lock is an interruption point ------------------------------------------

// Each blocking lock sleeps through an interruption request: it takes the
// lock once it is free, and the request is still pending afterwards.
TEST(Interruption, NoLockIsAnInterruptionPoint) {
    tavrin::shared_mutex s;
    tavrin::shared_timed_mutex st;
    tavrin::recursive_mutex r;
    tavrin::recursive_timed_mutex rt;
    struct row {
        char const* name;
        std::function<void()> hold, release, lock, unlock;
    } const rows[] = {
        {"shared_mutex::lock", [&] { s.lock(); }, [&] { s.unlock(); }, [&] { s.lock(); },
         [&] { s.unlock(); }},
        {"shared_mutex::lock_shared", [&] { s.lock(); }, [&] { s.unlock(); }, [&] { s.lock_shared(); },
         [&] { s.unlock_shared(); }},
        {"shared_timed_mutex::try_lock_for", [&] { st.lock_shared(); }, [&] { st.unlock_shared(); },
         [&] { EXPECT_TRUE(st.try_lock_for(20s)); }, [&] { st.unlock(); }},
        {"shared_timed_mutex::try_lock_shared_until", [&] { st.lock(); }, [&] { st.unlock(); },
         [&] { EXPECT_TRUE(st.try_lock_shared_until(pt::utc_now() + pt::seconds(20))); },
         [&] { st.unlock_shared(); }},
        {"recursive_mutex::lock", [&] { r.lock(); }, [&] { r.unlock(); }, [&] { r.lock(); },
         [&] { r.unlock(); }},
        {"recursive_timed_mutex::try_lock_for", [&] { rt.lock(); }, [&] { rt.unlock(); },
         [&] { EXPECT_TRUE(rt.try_lock_for(20s)); }, [&] { rt.unlock(); }},
    };
    for (row const& x : rows) {
        SCOPED_TRACE(x.name);
        std::atomic<bool> held{false}, release{false}, started{false};
        tavrin::thread owner([&] {
            x.hold();
            held = true;
            wait_for_flag(release);
            x.release();
        });
        wait_for_flag(held);
        bool still_requested = false;
        tavrin::thread t([&] {
            started = true;
            x.lock();
            still_requested = this_thread::interruption_requested();
            x.unlock();
        });
        wait_for_flag(started);
        t.interrupt();
        tavrin::thread::sleep(pt::milliseconds(20));
        release = true;
        owner.join();
        t.join();
        EXPECT_TRUE(still_requested);
    }
}

}  // namespace
