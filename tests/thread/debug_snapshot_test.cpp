// The snapshot of the library's threads: what it says of a thread blocked
// in each kind of wait (kind, object, limit, flags), who the threads are
// (names, adoption, system ids), the text form, and snapshots taken over
// and over while threads start, wait and end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/kit.hpp"
#include "tavrin/thread/debug.hpp"
#include "tavrin/thread/future.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/descriptor_wait.hpp"

#if !defined(_WIN32)
#  include <unistd.h>
#endif

namespace {

namespace debug = tavrin::debug;
namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using debug::limit_clock;
using debug::wait_kind;
using tavrin::thread;

std::optional<debug::thread_state> state_of(debug::thread_snapshot const& taken, thread::id const& id) {
    for (debug::thread_state const& s : taken.threads)
        if (s.id == id) return s;
    return std::nullopt;
}

// The thread's state once a snapshot shows it in `kind` with a limit on
// `clock`; none if that never comes.
std::optional<debug::thread_state> await_kind(thread::id const& id, wait_kind kind,
                                              std::optional<limit_clock> clock = std::nullopt) {
    auto const shown = [&](std::optional<debug::thread_state> const& s) {
        return s && s->kind == kind && (!clock || s->limit == *clock);
    };
    std::optional<debug::thread_state> found;
    tavrin_test::eventually([&] {
        found = state_of(debug::snapshot(), id);
        return shown(found);
    });
    return shown(found) ? found : std::nullopt;
}

bool points_into(void const* p, void const* object, std::size_t size) {
    auto const a = reinterpret_cast<std::uintptr_t>(p);
    auto const o = reinterpret_cast<std::uintptr_t>(object);
    return a >= o && a < o + size;
}

// Everything the table's waits block on. `target` (what the join cases
// join) runs until the gate opens.
struct waits {
    tavrin::mutex m;
    tavrin::timed_mutex tm;
    tavrin::mutex cv_lock;
    tavrin::condition_variable cv;
    bool notified = false;
    tavrin::counting_semaphore<4> sem{0};
    tavrin::latch opened{1};
    tavrin::barrier<> pair{2};
    tavrin::event ev{tavrin::event::manual_reset};
    tavrin::promise<int> result;
    tavrin::future<int> result_future = result.get_future();
    tavrin::latch gate{1};
    thread target{[this] { gate.wait(); }};
    thread::id const target_id = target.get_id();

    // What a descriptor wait waits on: a pipe's reading end (posix), the
    // event's handle (win32); ready() makes it readable.
#if defined(_WIN32)
    void* readable() { return ev.native_handle(); }
    void ready() { ev.set(); }
#else
    int pipe_ends[2] = {-1, -1};
    int readable() {
        if (pipe_ends[0] < 0 && ::pipe(pipe_ends) != 0) ADD_FAILURE() << "no pipe";
        return pipe_ends[0];
    }
    void ready() { (void)!::write(pipe_ends[1], "x", 1); }
#endif

    ~waits() {
#if !defined(_WIN32)
        for (int const end : pipe_ends)
            if (end >= 0) ::close(end);
#endif
        if (gate.try_wait()) return;
        gate.count_down();
        target.join();
    }
    void notify() {
        {
            std::lock_guard<tavrin::mutex> hold(cv_lock);
            notified = true;
        }
        cv.notify_all();
    }
    void wait_notified(std::chrono::system_clock::time_point const* until) {
        std::unique_lock<tavrin::mutex> hold(cv_lock);
        if (until)
            cv.wait_until(hold, *until, [this] { return notified; });
        else
            cv.wait(hold, [this] { return notified; });
    }
};

// What a snapshot must find pointed at: an address inside [at, at + size).
struct place {
    void const* at;
    std::size_t size;
};

struct wait_case {
    char const* what;
    wait_kind kind;
    limit_clock clock;
    place (*object)(waits&);  // null: the object is not looked at (a join is checked by its id)
    void (*prepare)(waits&);  // on the test's thread, before the waiter starts; may be null
    void (*block)(waits&);    // the waiter's wait
    void (*release)(waits&);  // on the test's thread; null: interrupt the waiter
};

constexpr auto hour = std::chrono::hours(1);

// A join names its thread once that thread runs.
void target_waits(waits& w) { EXPECT_TRUE(await_kind(w.target_id, wait_kind::latch)); }

wait_case const every_wait[] = {
    {"sleep for a length", wait_kind::sleep, limit_clock::monotonic, nullptr, nullptr,
     [](waits&) { this_thread::sleep_for(hour); }, nullptr},
    {"sleep until a UTC deadline", wait_kind::sleep, limit_clock::utc, nullptr, nullptr,
     [](waits&) { this_thread::sleep(pt::utc_now() + pt::hours(1)); }, nullptr},
    {"join", wait_kind::join, limit_clock::none, nullptr, &target_waits, [](waits& w) { w.target.join(); },
     [](waits& w) { w.gate.count_down(); }},
    {"timed join", wait_kind::join, limit_clock::monotonic, nullptr, &target_waits,
     [](waits& w) { (void)w.target.timed_join(hour); }, [](waits& w) { w.gate.count_down(); }},
    {"condition variable", wait_kind::condition_variable, limit_clock::none,
     [](waits& w) {
         return place{&w.cv, sizeof w.cv};
     },
     nullptr, [](waits& w) { w.wait_notified(nullptr); }, [](waits& w) { w.notify(); }},
    {"condition variable until a UTC deadline", wait_kind::condition_variable, limit_clock::utc,
     [](waits& w) {
         return place{&w.cv, sizeof w.cv};
     },
     nullptr,
     [](waits& w) {
         auto const until = std::chrono::system_clock::now() + hour;
         w.wait_notified(&until);
     },
     [](waits& w) { w.notify(); }},
    {"mutex", wait_kind::mutex, limit_clock::none,
     [](waits& w) {
         return place{&w.m, sizeof w.m};
     },
     [](waits& w) { w.m.lock(); }, [](waits& w) { std::lock_guard<tavrin::mutex> hold(w.m); },
     [](waits& w) { w.m.unlock(); }},
    {"timed mutex", wait_kind::mutex, limit_clock::monotonic,
     [](waits& w) {
         return place{&w.tm, sizeof w.tm};
     },
     [](waits& w) { w.tm.lock(); },
     [](waits& w) {
         if (w.tm.try_lock_for(hour)) w.tm.unlock();
     },
     [](waits& w) { w.tm.unlock(); }},
    {"semaphore", wait_kind::semaphore, limit_clock::none,
     [](waits& w) {
         return place{&w.sem, sizeof w.sem};
     },
     nullptr, [](waits& w) { w.sem.acquire(); }, [](waits& w) { w.sem.release(); }},
    {"semaphore for a length", wait_kind::semaphore, limit_clock::monotonic,
     [](waits& w) {
         return place{&w.sem, sizeof w.sem};
     },
     nullptr, [](waits& w) { (void)w.sem.try_acquire_for(hour); }, [](waits& w) { w.sem.release(); }},
    {"latch", wait_kind::latch, limit_clock::none,
     [](waits& w) {
         return place{&w.opened, sizeof w.opened};
     },
     nullptr, [](waits& w) { w.opened.wait(); }, [](waits& w) { w.opened.count_down(); }},
    {"barrier", wait_kind::barrier, limit_clock::none,
     [](waits& w) {
         return place{&w.pair, sizeof w.pair};
     },
     nullptr, [](waits& w) { w.pair.arrive_and_wait(); }, [](waits& w) { w.pair.arrive_and_wait(); }},
    {"future", wait_kind::future, limit_clock::none, nullptr, nullptr,
     [](waits& w) { (void)w.result_future.get(); }, [](waits& w) { w.result.set_value(1); }},
    {"future for a length", wait_kind::future, limit_clock::monotonic, nullptr, nullptr,
     [](waits& w) { (void)w.result_future.wait_for(hour); }, [](waits& w) { w.result.set_value(1); }},
    {"descriptor", wait_kind::descriptor, limit_clock::monotonic, nullptr,
     [](waits& w) { (void)w.readable(); },
     [](waits& w) { (void)this_thread::wait_readable(w.readable(), hour); }, [](waits& w) { w.ready(); }},
    {"handle", wait_kind::handle, limit_clock::monotonic,
     [](waits& w) {
         return place{w.ev.native_handle(), 1};
     },
     nullptr, [](waits& w) { (void)this_thread::interruptible_wait(w.ev.native_handle(), hour); },
     [](waits& w) { w.ev.set(); }},
};

TEST(Snapshot, ShowsEveryKindOfWaitWithItsObjectLimitAndFlags) {
    for (wait_case const& c : every_wait) {
        SCOPED_TRACE(c.what);
        waits w;
        if (c.prepare) c.prepare(w);
        std::atomic<bool> ended{false};
        thread waiter([&] {
            try {
                c.block(w);
            } catch (tavrin::thread_interrupted const&) {
            }
            ended = true;
        });
        std::optional<debug::thread_state> const s = await_kind(waiter.get_id(), c.kind, c.clock);
        if (c.release)
            c.release(w);
        else
            waiter.interrupt();
        waiter.join();
        ASSERT_TRUE(s) << "never seen in " << debug::wait_kind_name(c.kind) << " with its limit";
        EXPECT_TRUE(ended);
        EXPECT_FALSE(s->adopted);
        if (c.clock != limit_clock::none) {
            EXPECT_GT(s->limit_left_ns, std::int64_t{30} * 60 * 1'000'000'000);
            EXPECT_LE(s->limit_left_ns, std::int64_t{3600} * 1'000'000'000 + 1'000'000'000);
        }
        if (c.object) {
            place const p = c.object(w);
            EXPECT_TRUE(points_into(s->object, p.at, p.size)) << s->object << " outside " << p.at;
        } else if (c.kind == wait_kind::join) {
            EXPECT_EQ(s->joined, w.target_id);
        } else if (c.kind == wait_kind::future || c.kind == wait_kind::descriptor) {
            EXPECT_NE(s->object, nullptr);  // the shared state; the descriptor
        } else {
            EXPECT_EQ(s->object, nullptr);
        }
        EXPECT_GT(s->since_ns, 0);
        EXPECT_TRUE(s->interruption_enabled);
        EXPECT_FALSE(s->interruption_pending);
        EXPECT_FALSE(s->stop_requested);
        // Once the wait is over, the thread is gone.
        EXPECT_FALSE(state_of(debug::snapshot(), waiter.get_id()));
    }
}

// A request made while interruption is disabled stays pending, and the
// sleep it cannot end shows it, with the stop that came with it.
TEST(Snapshot, ShowsARequestPendingBehindDisabledInterruption) {
    std::atomic<bool> go{false};
    thread waiter([&] {
        this_thread::disable_interruption off;
        while (!go.load())
            this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(await_kind(waiter.get_id(), wait_kind::sleep));
    waiter.interrupt();
    std::optional<debug::thread_state> s;
    EXPECT_TRUE(tavrin_test::eventually([&] {
        s = state_of(debug::snapshot(), waiter.get_id());
        return s && s->interruption_pending;
    }));
    go = true;
    waiter.join();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->interruption_enabled);
    EXPECT_TRUE(s->stop_requested);
}

// A thread the library did not start is known once it names itself, and
// shows its wait and its name; it is gone once it has ended.
TEST(Snapshot, ShowsAnAdoptedThreadByItsNameUntilItEnds) {
    tavrin::mutex m;
    m.lock();
    std::promise<thread::id> id_of;
    std::thread foreign([&] {
        this_thread::set_name("foreign-1");
        id_of.set_value(this_thread::get_id());
        std::lock_guard<tavrin::mutex> hold(m);
    });
    thread::id const id = id_of.get_future().get();
    std::optional<debug::thread_state> const s = await_kind(id, wait_kind::mutex);
    m.unlock();
    foreign.join();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->adopted);
    EXPECT_EQ(s->name, "foreign-1");
    EXPECT_FALSE(s->interruption_enabled) << "an adopted thread starts with interruption disabled";
    EXPECT_NE(s->os_thread_id, 0u);
    EXPECT_FALSE(state_of(debug::snapshot(), id));
}

// Names come from the attributes and from set_name, the later one winning,
// cut to 63 bytes before a UTF-8 sequence that would not fit; distinct
// live threads have distinct system ids.
TEST(Snapshot, KeepsEachThreadsLastNameAndItsOwnSystemId) {
    std::string const long_name = std::string(62, 'x') + "\xC3\xA9";  // 64 bytes, the last sequence cut
    struct {
        char const* what;
        std::optional<std::string> attribute;
        std::optional<std::string> set;
        std::string expected;
    } const cases[] = {
        {"unnamed", std::nullopt, std::nullopt, ""},
        {"by its attributes", "pool-7", std::nullopt, "pool-7"},
        {"renamed by itself", "pool-7", "pool-7-busy", "pool-7-busy"},
        {"a name beyond the limit", std::nullopt, long_name, std::string(62, 'x')},
        {"a name with a null inside", std::nullopt, std::string("ab\0cd", 5), "ab"},
    };
    tavrin::latch done{1};
    std::vector<thread> threads;
    for (auto const& c : cases) {
        thread::attributes attrs;
        if (c.attribute) attrs.set_name(*c.attribute);
        threads.emplace_back(attrs, [&done, set = c.set] {
            if (set) this_thread::set_name(*set);
            done.wait();
        });
    }
    std::vector<debug::thread_state> seen;
    for (thread& t : threads) {
        std::optional<debug::thread_state> s = await_kind(t.get_id(), wait_kind::latch);
        ASSERT_TRUE(s);
        seen.push_back(*s);
    }
    done.count_down();
    for (thread& t : threads)
        t.join();
    std::unordered_set<std::uint64_t> ids;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(seen[i].name, cases[i].expected);
        ids.insert(seen[i].os_thread_id);
    }
    EXPECT_EQ(ids.size(), seen.size());
}

// The text form: one block per thread, its name, the wait in words, and a
// join's thread by name.
TEST(Snapshot, TextFormNamesTheWaitTheObjectAndTheJoinedThread) {
    waits w;
    thread::attributes attrs;
    attrs.set_name("worker-3");
    thread worker(attrs, [&] { w.wait_notified(nullptr); });
    attrs.set_name("joiner");
    thread joiner(attrs, [&] { worker.join(); });
    bool const both_seen = await_kind(worker.get_id(), wait_kind::condition_variable).has_value() &&
                           await_kind(joiner.get_id(), wait_kind::join).has_value();
    std::ostringstream text;
    debug::write_snapshot(text);
    w.notify();
    joiner.join();
    ASSERT_TRUE(both_seen);
    std::string const out = text.str();
    std::ostringstream cv_wait;
    cv_wait << "  waiting ";
    std::ostringstream cv_tail;
    cv_tail << " in condition_variable::wait on " << static_cast<void const*>(&w.cv)
            << ", no limit, interruption enabled, nothing pending\n";
    EXPECT_EQ(out.rfind("tavrin threads: ", 0), 0u) << out;
    EXPECT_NE(out.find("worker-3 (tid "), std::string::npos) << out;
    EXPECT_NE(out.find(", started by the library)\n  waiting "), std::string::npos) << out;
    EXPECT_NE(out.find(cv_tail.str()), std::string::npos) << out;
    EXPECT_NE(out.find(" in thread::join of worker-3 (tid "), std::string::npos) << out;
}

// Snapshots taken over and over while threads start, wait and end: each is
// a set of whole, distinct, live entries (ASan and TSan see every read),
// and once every worker is joined none of them is left.
TEST(Snapshot, StaysWholeWhileThousandsOfThreadsStartWaitAndEnd) {
    int const total = tavrin_test::scaled(1000, 200);
    int const batch = 50;
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::atomic<int> bad{0};
    std::atomic<int> most_seen{0};
    thread reader([&] {
        while (!done.load()) {
            debug::thread_snapshot const taken = debug::snapshot();
            std::unordered_set<thread::id> ids;
            int workers = 0;
            for (debug::thread_state const& s : taken.threads) {
                if (!ids.insert(s.id).second || s.since_ns > taken.taken_at_ns) ++bad;
                if (s.name == "churn") ++workers;
            }
            if (!taken.complete || workers > batch) ++bad;
            if (workers > most_seen.load()) most_seen = workers;
            ++snapshots;
        }
    });
    thread::attributes attrs;
    attrs.set_name("churn");
    tavrin::mutex m;
    tavrin::condition_variable cv;
    int round = 0;
    for (int started = 0; started < total; started += batch) {
        std::vector<thread> threads;
        tavrin::latch all_in{batch};
        // The first batch meets the lock held until the reader has seen
        // one of it, so the loop is known to have read live workers.
        if (started == 0) m.lock();
        for (int i = 0; i < batch; ++i) {
            threads.emplace_back(attrs, [&, i] {
                all_in.arrive_and_wait();
                std::unique_lock<tavrin::mutex> hold(m);
                cv.wait_for(hold, std::chrono::microseconds(100 * (i % 4)));
            });
        }
        if (started == 0) {
            EXPECT_TRUE(tavrin_test::eventually([&] { return most_seen.load() > 0; }));
            m.unlock();
        }
        for (thread& t : threads)
            t.join();
        ++round;
    }
    int const before_end = snapshots.load();
    // At least one snapshot after the last join.
    EXPECT_TRUE(tavrin_test::eventually([&] { return snapshots.load() > before_end + 1; }));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(snapshots.load(), 1);
    EXPECT_GT(most_seen.load(), 0);
    EXPECT_EQ(round * batch, (total + batch - 1) / batch * batch);
    for (debug::thread_state const& s : debug::snapshot().threads)
        EXPECT_NE(s.name, "churn");
}

}  // namespace
