// A user's program built with -fsanitize=thread against the shipped library,
// which is not instrumented: a pool of workers fed through a queue, and a
// three-stage pipeline. Every datum it shares is plain memory ordered only
// by the library: guarded by a tavrin::mutex (often contended, so the
// library's slow path takes it), handed over through a condition variable,
// published before an event is set, or written by a thread before it is
// joined. ThreadSanitizer sees that ordering only through the annotations
// of the library's headers; the program passes when it reports nothing and
// every count comes out exact. Detached threads, last, end while the
// program goes on.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/event.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"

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

// A race the annotations must not hide: two threads write one plain int
// with nothing ordering them (the check expects a report for this one).
int with_a_race() {
    int shared = 0;
    tavrin::thread a([&] { ++shared; });
    tavrin::thread b([&] { ++shared; });
    a.join();
    b.join();
    return shared > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--with-a-race") return with_a_race();
    for (int round = 0; round < 3; ++round) {
        pool();
        pipeline();
        detached();
    }
    std::printf("%s\n", failures == 0 ? "tsan user program: all counts exact" : "tsan user program: FAILED");
    return failures == 0 ? 0 : 1;
}
