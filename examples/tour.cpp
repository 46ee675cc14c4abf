// A tour of tavrin_thread, in the order a newcomer meets it. Read it top to
// bottom; run it with tools/run-tour. Every line it prints says what just
// happened and why.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/thread/thread.hpp"

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using namespace std::chrono_literals;

namespace {

void say(char const* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// ---- 1. Starting threads -------------------------------------------------
//
// A thread runs any callable; its arguments are copied (or moved) into the
// new thread, as with std::thread. Each worker keeps a thread-specific
// value (every thread sees its own) and registers a function to run when
// it ends.

tavrin::thread_specific_ptr<std::string> worker_name;
std::atomic<int> exit_functions_run{0};

std::string seen_names[4];

void worker(int id, std::string name, int count, std::atomic<long>* total) {
    worker_name.reset(new std::string(name));
    seen_names[id] = *worker_name;  // this thread's own value
    this_thread::at_thread_exit([] { ++exit_functions_run; });
    long sum = 0;
    for (int i = 1; i <= count; ++i)
        sum += i * id;
    *total += sum;
    // The value is disposed of (deleted) on this thread when it ends.
}

void starting_threads() {
    say("== 1. Starting threads");
    std::printf("   this machine runs %u threads at once\n", tavrin::thread::hardware_concurrency());
    worker_name.reset(new std::string("main"));
    std::atomic<long> total{0};
    std::vector<tavrin::thread> workers;
    for (int id = 1; id <= 3; ++id)
        workers.emplace_back(worker, id, "worker-" + std::to_string(id), 100, &total);
    for (tavrin::thread& t : workers)
        t.join();
    std::printf("   three workers summed %ld; %d exit functions ran as they ended\n", total.load(),
                exit_functions_run.load());
    std::printf("   each saw its own name (%s, %s, %s); the main thread's is still \"%s\"\n",
                seen_names[1].c_str(), seen_names[2].c_str(), seen_names[3].c_str(), worker_name->c_str());
}

// ---- 2. Moving, detaching and identity --------------------------------

void identity() {
    say("== 2. Moving, detaching and identity");
    std::atomic<bool> go{false};
    tavrin::thread::id seen_inside;
    tavrin::thread first([&] {
        seen_inside = this_thread::get_id();
        while (!go)
            this_thread::sleep(pt::milliseconds(1));
    });
    tavrin::thread second(std::move(first));  // ownership moves; `first` is empty
    std::printf("   after the move: first is %s, second is %s\n", first.joinable() ? "joinable" : "empty",
                second.joinable() ? "joinable" : "empty");
    tavrin::thread::id const id = second.get_id();
    go = true;
    second.join();
    std::printf("   the id seen inside the thread %s the object's id\n",
                seen_inside == id ? "equals" : "differs from");
    std::ostringstream text;
    text << this_thread::get_id();
    std::printf("   the main thread (not started by the library) has an id too: %s\n", text.str().c_str());

    tavrin::thread background([] { this_thread::sleep(pt::milliseconds(5)); });
    background.detach();  // runs on alone; its record goes when it ends
    std::printf("   detached: the object is %s, the thread runs on\n",
                background.joinable() ? "joinable" : "empty");
}

// ---- 3. Interrupting a thread blocked in a wait ------------------------
//
// interrupt() only records a request. The target sees it at its next
// interruption point (sleep, join, timed_join, interruptible_wait,
// interruption_point), which throws thread_interrupted. Leaving the
// thread's function that way is a normal end.

void interrupting() {
    say("== 3. Interrupting a thread blocked in a wait");
    std::atomic<bool> interrupted{false};
    tavrin::thread sleeper([&] {
        try {
            this_thread::sleep(pt::ptime(pt::plus_infinity));  // a deadline that never passes
        } catch (tavrin::thread_interrupted const&) {
            interrupted = true;
            throw;  // ends the thread normally
        }
    });
    this_thread::sleep(pt::milliseconds(20));
    sleeper.interrupt();
    sleeper.join();
    std::printf("   the sleeper %s, and its thread ended normally\n",
                interrupted ? "was woken by thread_interrupted" : "was not interrupted");
}

// ---- 3b. An interruptible worker pool ------------------------------------
//
// The pool a user writes: workers take jobs from a queue under a
// tavrin::mutex and wait for more on a tavrin::condition_variable. Every
// wait of the condition variable is an interruption point, so interrupt()
// stops a worker wherever it waits: the wait wakes, takes the lock back and
// throws thread_interrupted, which ends the worker normally.

void worker_pool() {
    say("== 3b. An interruptible worker pool");
    tavrin::mutex lock;
    tavrin::condition_variable more_work;
    std::deque<int> jobs;
    std::atomic<int> done{0}, stopped{0};
    auto work = [&] {
        try {
            for (;;) {
                std::unique_lock<tavrin::mutex> hold(lock);
                more_work.wait(hold, [&] { return !jobs.empty(); });  // an interruption point
                jobs.pop_front();
                hold.unlock();
                ++done;  // the job itself runs without the lock
            }
        } catch (tavrin::thread_interrupted const&) {
            ++stopped;  // the lock is held again here; unique_lock lets it go
            throw;
        }
    };
    tavrin::thread::attributes named;
    std::vector<tavrin::thread> pool;
    for (int i = 1; i <= 4; ++i)
        pool.emplace_back(named.set_name("pool-" + std::to_string(i)),
                          work);  // visible in ps, top, debuggers
    for (int j = 0; j < 100; ++j) {
        {
            std::lock_guard<tavrin::mutex> hold(lock);
            jobs.push_back(j);
        }
        more_work.notify_one();
    }
    while (done < 100)
        this_thread::sleep(pt::milliseconds(1));
    auto const asked = std::chrono::steady_clock::now();
    for (tavrin::thread& t : pool)
        t.interrupt();  // each worker is asleep in wait(): it wakes at once
    for (tavrin::thread& t : pool)
        t.join();
    auto const took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("   4 workers did %d jobs; interrupt() stopped %d of them in %lld us\n", done.load(),
                stopped.load(), static_cast<long long>(took.count()));
}

// ---- 3c. The same pool on a semaphore and a latch --------------------------
//
// The C++20 way to write it: a semaphore counts the jobs waiting, a latch
// counts the jobs still to finish. Their waits are interruption points
// too, so the same interrupt() stops a worker asleep in acquire().

void semaphore_pool() {
    say("== 3c. The same pool on a semaphore and a latch");
    constexpr int job_count = 100;
    tavrin::mutex lock;
    std::deque<int> jobs;
    tavrin::counting_semaphore<> waiting_jobs(0);
    tavrin::latch finished(job_count);
    std::atomic<int> stopped{0};
    auto work = [&] {
        try {
            for (;;) {
                waiting_jobs.acquire();  // an interruption point
                {
                    std::lock_guard<tavrin::mutex> hold(lock);
                    jobs.pop_front();
                }
                finished.count_down();  // the job itself would run here
            }
        } catch (tavrin::thread_interrupted const&) {
            ++stopped;
            throw;
        }
    };
    std::vector<tavrin::thread> pool;
    for (int i = 0; i < 4; ++i)
        pool.emplace_back(work);
    for (int j = 0; j < job_count; ++j) {
        {
            std::lock_guard<tavrin::mutex> hold(lock);
            jobs.push_back(j);
        }
        waiting_jobs.release();
    }
    finished.wait();  // an interruption point as well
    auto const asked = std::chrono::steady_clock::now();
    for (tavrin::thread& t : pool)
        t.interrupt();  // each worker is asleep in acquire(): it wakes at once
    for (tavrin::thread& t : pool)
        t.join();
    auto const took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked);
    std::printf("   4 workers did %d jobs; interrupt() stopped %d of them in %lld us\n", job_count,
                stopped.load(), static_cast<long long>(took.count()));
}

// ---- 4. Joining with a deadline ------------------------------------------

void timed_joins() {
    say("== 4. Joining with a deadline");
    tavrin::thread slow([] { this_thread::sleep(pt::milliseconds(200)); });
    bool const early = slow.timed_join(pt::utc_now() + pt::milliseconds(10));
    std::printf("   a 10 ms deadline passes first: timed_join says %s, the object is still %s\n",
                early ? "true" : "false", slow.joinable() ? "joinable" : "empty");
    bool const late = slow.timed_join(5s);  // std::chrono durations work too
    std::printf("   a 5 s deadline does not pass: timed_join says %s, the object is now %s\n",
                late ? "true" : "false", slow.joinable() ? "joinable" : "empty");
}

// ---- 5. Scopes without interruption ----------------------------------------

void scopes() {
    say("== 5. Scopes without interruption");
    std::atomic<bool> requested{false};
    std::atomic<bool> asked{false};
    std::string story;
    tavrin::thread careful([&] {
        {
            this_thread::disable_interruption no_interruptions;
            while (!asked)
                this_thread::sleep(pt::milliseconds(1));  // the request arrives here
            this_thread::interruption_point();            // disabled: returns, the request stays pending
            requested = this_thread::interruption_requested();
            story += "finished its critical step; ";
        }
        try {
            this_thread::interruption_point();  // enabled again: the pending request is delivered
        } catch (tavrin::thread_interrupted const&) {
            story += "then took the request";
        }
    });
    careful.interrupt();
    asked = true;
    careful.join();
    std::printf("   inside the scope the request was %s; the thread %s\n", requested ? "pending" : "lost",
                story.c_str());
}

// ---- 6. Deadlines are UTC time points ------------------------------------

void deadlines() {
    say("== 6. Deadlines are UTC time points");
    pt::ptime const now = pt::utc_now();
    std::ostringstream text;
    text << "   now is " << now << "; in 90 minutes it is " << now + pt::minutes(90);
    say(text.str().c_str());
    pt::ptime const never(pt::plus_infinity);
    std::ostringstream specials;
    specials << "   " << never << " + 1 h is " << never + pt::hours(1) << "; it minus itself is "
             << (never - never);
    say(specials.str().c_str());
}

// ---- 7. Errors can be cloned and thrown again ------------------------------

void errors() {
    say("== 7. Errors can be cloned and thrown again");
    std::unique_ptr<tavrin::exception_detail::clone_base const> saved;
    try {
        (void)pt::ptime::from_count(0).day_part();  // the year -4713: outside the calendar
    } catch (tavrin::exception_detail::clone_base const& e) {
        saved.reset(e.clone());
    }
    tavrin::thread elsewhere([&] {
        try {
            saved->rethrow();
        } catch (std::out_of_range const& e) {
            std::printf("   rethrown on another thread: %s\n", e.what());
        }
    });
    elsewhere.join();
}

}  // namespace

int main() {
    say("tavrin_thread: a tour");
    starting_threads();
    identity();
    interrupting();
    worker_pool();
    semaphore_pool();
    timed_joins();
    scopes();
    deadlines();
    errors();
    say("== end of the tour");
    return 0;
}
