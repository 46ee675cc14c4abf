// A user's program built with -fsanitize=thread against the shipped library,
// which is not instrumented: a pool of workers fed through a queue, a
// three-stage pipeline, and one case for each way the library orders a
// thread's work before another's: the joins it makes itself (a jthread's
// destructor, a group's joins and destructor), what a thread runs after its
// body (exit functions, storage cleanups, thread_local destructors), a stop
// request through a thread or an interruption, a wait through the exported
// interruptible_wait(void*, detail::timeout), and an interruption request
// delivered. Every datum it shares is plain memory ordered only by the
// library. ThreadSanitizer sees that ordering only through what the
// library and its headers tell it; the program passes when it reports
// nothing and every count comes out exact. Detached threads, last, end
// while the program goes on.
//
// `--race NAME` runs one control instead: the shape of one case with a
// deliberate race, which ThreadSanitizer must report (check.cmake).
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/event.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/detail/timeout.hpp"

namespace {

int failures = 0;

void expect(bool ok, char const* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// A queue of ints guarded by a tavrin::mutex; pop blocks in the condition
// variable until an item or the end comes.
class channel {
public:
    void push(int v) {
        {
            std::lock_guard<tavrin::mutex> hold(m_);
            items_.push_back(v);
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard<tavrin::mutex> hold(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool pop(int& v) {
        std::unique_lock<tavrin::mutex> hold(m_);
        cv_.wait(hold, [this] { return !items_.empty() || closed_; });
        if (items_.empty()) return false;
        v = items_.front();
        items_.pop_front();
        return true;
    }

private:
    tavrin::mutex m_;
    tavrin::condition_variable cv_;
    std::deque<int> items_;
    bool closed_ = false;
};

void pool() {
    constexpr int workers = 4;
    constexpr int jobs = 2000;
    channel queue;
    tavrin::mutex totals_lock;
    long long total = 0;        // under totals_lock
    int done_by[workers] = {};  // each written by its worker alone, read after join
    std::vector<tavrin::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            int job;
            while (queue.pop(job)) {
                totals_lock.lock();
                total += job;
                totals_lock.unlock();
                ++done_by[w];
            }
        });
    }
    for (int j = 1; j <= jobs; ++j)
        queue.push(j);
    queue.close();
    for (auto& t : threads)
        t.join();
    int done = 0;
    for (int w = 0; w < workers; ++w)
        done += done_by[w];
    expect(done == jobs, "every job done once");
    expect(total == jobs * (jobs + 1LL) / 2, "the pool's total");
}

void pipeline() {
    constexpr int items = 1000;
    channel first, second;
    std::vector<int> results;  // written by the last stage, read after the event
    tavrin::event finished(tavrin::event::manual_reset);
    tavrin::thread produce([&] {
        for (int i = 0; i < items; ++i)
            first.push(i);
        first.close();
    });
    tavrin::thread square([&] {
        int v;
        while (first.pop(v))
            second.push(v * v);
        second.close();
    });
    tavrin::thread collect([&] {
        int v;
        while (second.pop(v))
            results.push_back(v);
        finished.set();
    });
    bool const set = tavrin::this_thread::interruptible_wait(finished.native_handle(), 60000);
    expect(set, "the pipeline finished");
    long long sum = 0;
    for (int v : results)
        sum += v;
    expect(results.size() == std::size_t(items), "every item through the pipeline");
    expect(sum == (items - 1LL) * items * (2 * items - 1) / 6, "the pipeline's sum");
    collect.join();
    square.join();
    produce.join();
}

// The threads of the process, as the kernel lists them.
int live_threads() {
    int n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent const* e = readdir(tasks))
            n += e->d_name[0] != '.';
        closedir(tasks);
    }
    return n;
}

// Detached threads end on their own: the library's last work on each (its
// handle's last reference, given up after every key destructor round the
// sanitizer's runtime still serves) must not reach the runtime after it has
// ended the thread's own state. Waits, at most 10 s, until the kernel lists
// none of them any more.
void detached() {
    constexpr int count = 16;
    int const before = live_threads();
    std::atomic<int> ran{0};
    for (int i = 0; i < count; ++i) {
        tavrin::thread t([&ran] { ran.fetch_add(1); });
        t.detach();
    }
    for (int i = 0; i < 10000 && (ran.load() < count || live_threads() > before); ++i)
        tavrin::this_thread::sleep_for(std::chrono::milliseconds(1));
    expect(ran.load() == count, "every detached thread ran");
    expect(live_threads() <= before, "every detached thread ended");
}

// The joins the library makes itself: what a thread wrote is read after
// a jthread's destructor, a group's join_all, timed_join_all and
// destructor. An id of each thread is held, so its record outlives the
// join and is not destroyed inside it.
void library_joins() {
    std::vector<tavrin::thread::id> kept;
    int by_jthread = 0;
    {
        tavrin::jthread t([&] { by_jthread = 1; });
        kept.push_back(t.get_id());
    }
    expect(by_jthread == 1, "a jthread's destructor joined");

    int joined[3] = {};
    tavrin::thread_group group;
    for (int& v : joined)
        kept.push_back(group.create_thread([&v] { v = 1; }));
    group.join_all();
    for (int v : joined)
        expect(v == 1, "join_all joined");

    int timed = 0;
    kept.push_back(group.create_thread([&] { timed = 1; }));
    expect(group.timed_join_all(std::chrono::seconds(60)), "timed_join_all saw the end");
    expect(timed == 1, "timed_join_all joined");

    int by_destructor = 0;
    {
        tavrin::thread_group last;
        kept.push_back(last.create_thread([&] { by_destructor = 1; }));
    }
    expect(by_destructor == 1, "a group's destructor joined");
}

// What a thread runs after its body, read after its join.
int exit_written = 0;
int cleanup_written = 0;
int destructor_written = 0;

void clean_up(int* value) {
    cleanup_written = *value;
    delete value;
}

struct writes_at_end {
    ~writes_at_end() { destructor_written = 1; }
};

void thread_end() {
    exit_written = cleanup_written = destructor_written = 0;
    tavrin::thread_specific_ptr<int> stored(clean_up);
    tavrin::thread t([&] {
        tavrin::this_thread::at_thread_exit([] { exit_written = 1; });
        stored.reset(new int(1));
        thread_local writes_at_end at_end;
        (void)at_end;
    });
    t.join();
    expect(exit_written == 1, "the exit function ran before the join");
    expect(cleanup_written == 1, "the storage cleanup ran before the join");
    expect(destructor_written == 1, "the thread_local destructor ran before the join");
}

// Waits, at most 60 s, until `token` says stop (a thread's stop request
// interrupts it too: its sleeps here are no interruption points).
bool stop_seen(std::stop_token const& token) {
    tavrin::this_thread::disable_interruption no_interruption;
    for (int i = 0; i < 60000 && !token.stop_requested(); ++i)
        tavrin::this_thread::sleep_for(std::chrono::milliseconds(1));
    return token.stop_requested();
}

// A stop request, through the thread (request_stop, interrupt) or a copy
// of its source: what the requester wrote is read by the thread once its
// token says stop, whether the thread was started with its token or asks
// for it itself (the state is then made by the thread, or made and stopped
// on the requester's behalf). And a std::jthread's own request into a
// library scope, which interrupts its sleep.
void stop_hand_over() {
    for (int how = 0; how < 3; ++how) {
        int handed = 0;
        int seen = 0;
        int seen_late = 0;
        tavrin::thread t([&](std::stop_token token) {
            if (stop_seen(token)) seen = handed;
        });
        tavrin::thread late([&] {
            if (stop_seen(tavrin::this_thread::get_stop_token())) seen_late = handed;
        });
        handed = 1;
        if (how == 0) {
            expect(t.request_stop(), "request_stop made the request");
            expect(late.request_stop(), "request_stop made the request");
        } else if (how == 1) {
            expect(t.get_stop_source().request_stop(), "a copy of the source made the request");
            expect(late.get_stop_source().request_stop(), "a copy of the source made the request");
        } else {
            t.interrupt();
            late.interrupt();
        }
        t.join();
        late.join();
        expect(seen == 1 && seen_late == 1, "the stop request handed the data over");
    }

    int handed = 0;
    int seen = 0;
    {
        std::jthread worker([&](std::stop_token st) {
            tavrin::this_thread::interrupt_on_stop scope(st);
            try {
                tavrin::this_thread::sleep(std::chrono::hours(1));
            } catch (tavrin::thread_interrupted const&) {
                seen = handed;
            }
        });
        handed = 1;
        worker.request_stop();
    }
    expect(seen == 1, "the scope's interruption handed the data over");
}

// The exported wait with a detail::timeout, called directly.
void exported_wait() {
    int published = 0;
    tavrin::event ready(tavrin::event::auto_reset);
    tavrin::thread t([&] {
        published = 1;
        ready.set();
    });
    bool const set =
        tavrin::this_thread::interruptible_wait(ready.native_handle(), tavrin::detail::timeout(60000));
    expect(set, "the exported wait saw the set");
    expect(published == 1, "the exported wait handed the data over");
    t.join();
}

// interrupt() orders what the interrupter wrote before the catch of the
// thread_interrupted it causes: delivered in a wait, and at an interruption
// point polled in a loop.
void interruption() {
    for (int where = 0; where < 2; ++where) {
        int handed = 0;
        int seen = 0;
        tavrin::event waiting(tavrin::event::manual_reset);
        tavrin::thread t([&] {
            waiting.set();
            try {
                if (where == 0) {
                    tavrin::this_thread::sleep(std::chrono::hours(1));
                } else {
                    for (int i = 0; i < 60000; ++i) {
                        tavrin::this_thread::interruption_point();
                        tavrin::this_thread::disable_interruption no_interruption;
                        tavrin::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
            } catch (tavrin::thread_interrupted const&) {
                seen = handed;
            }
        });
        (void)tavrin::this_thread::interruptible_wait(waiting.native_handle(), 60000);
        handed = 1;
        t.interrupt();
        t.join();
        expect(seen == 1, "the interruption handed the data over");
    }
}

// ---- Controls: each case's shape with a deliberate race -------------------

// Keeps a racing read: the compiler may not drop it, nor fold what it read.
int volatile race_sink = 0;

int kept(int value) {
    race_sink = value;
    return 0;
}

// The body writes while the owner of the jthread writes too, before the
// destructor's join.
int race_jthread() {
    int shared = 0;
    {
        tavrin::jthread t([&] { shared = 1; });
        shared = 2;
    }
    return kept(shared);
}

// An exit function writes what the creator reads before its join.
int race_thread_end() {
    exit_written = 0;
    tavrin::event registered(tavrin::event::manual_reset);
    // Relaxed: it orders nothing for the sanitizer, only the real order of
    // the two accesses, so the read always comes first and the write finds
    // it unordered, however the threads are scheduled.
    std::atomic<bool> read{false};
    tavrin::thread t([&] {
        tavrin::this_thread::at_thread_exit([] { exit_written = 1; });
        registered.set();
        while (!read.load(std::memory_order_relaxed))
            std::this_thread::yield();
    });
    (void)tavrin::this_thread::interruptible_wait(registered.native_handle(), 60000);
    int const early = exit_written;
    read.store(true, std::memory_order_relaxed);
    t.join();
    return kept(early);
}

// The requester writes after its request_stop.
int race_stop() {
    int handed = 0;
    int seen = 0;
    tavrin::thread t([&](std::stop_token token) {
        if (stop_seen(token)) seen = handed;
    });
    (void)t.request_stop();
    handed = 1;
    t.join();
    return kept(seen);
}

// The interrupter writes after its interrupt().
int race_interrupt() {
    int handed = 0;
    int seen = 0;
    tavrin::event waiting(tavrin::event::manual_reset);
    tavrin::thread t([&] {
        waiting.set();
        try {
            tavrin::this_thread::sleep(std::chrono::hours(1));
        } catch (tavrin::thread_interrupted const&) {
            seen = handed;
        }
    });
    (void)tavrin::this_thread::interruptible_wait(waiting.native_handle(), 60000);
    t.interrupt();
    handed = 1;
    t.join();
    return kept(seen);
}

// The setter writes after its set(), before the exported wait's reader.
int race_exported_wait() {
    int published = 0;
    tavrin::event ready(tavrin::event::auto_reset);
    tavrin::thread t([&] {
        ready.set();
        published = 1;
    });
    (void)tavrin::this_thread::interruptible_wait(ready.native_handle(), tavrin::detail::timeout(60000));
    int const seen = published;
    t.join();
    return kept(seen);
}

// A race the annotations must not hide: two threads write one plain int
// with nothing ordering them (the check expects a report for this one).
int with_a_race() {
    int shared = 0;
    tavrin::thread a([&] { ++shared; });
    tavrin::thread b([&] { ++shared; });
    a.join();
    b.join();
    return kept(shared);
}

}  // namespace

struct control {
    char const* name;
    int (*run)();
};
constexpr control controls[] = {
    {"two-writers", with_a_race}, {"jthread", race_jthread},     {"thread-end", race_thread_end},
    {"stop", race_stop},          {"interrupt", race_interrupt}, {"exported-wait", race_exported_wait},
};

int main(int argc, char** argv) {
    if (argc > 2 && std::string_view(argv[1]) == "--race") {
        for (control const& c : controls)
            if (std::string_view(argv[2]) == c.name) return c.run();
        std::printf("no control named %s\n", argv[2]);
        return 2;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--controls") {
        for (control const& c : controls)
            std::printf("%s\n", c.name);
        return 0;
    }
    for (int round = 0; round < 3; ++round) {
        pool();
        pipeline();
        library_joins();
        thread_end();
        stop_hand_over();
        exported_wait();
        interruption();
        detached();
    }
    std::printf("%s\n", failures == 0 ? "tsan user program: all counts exact" : "tsan user program: FAILED");
    return failures == 0 ? 0 : 1;
}
