// tavrin::thread_group: a set of threads stopped and joined together.
//
//   class thread_group {
//   public:
//       thread_group() noexcept;
//       ~thread_group();                        // interrupt_all(), then joins every thread
//       template <class F, class... Args>
//       thread::id create_thread(F&& f, Args&&... args);  // starts a thread and keeps it
//       void add_thread(thread&& t);            // keeps t's thread; t is left empty
//       void interrupt_all();                   // interrupt() on every thread
//       void join_all();                        // joins the threads held, lets them go
//       bool timed_join_all(limit);             // one limit for all; true: all ended
//       std::size_t size() const;               // threads held
//   };
//
// The group owns its threads. join_all and timed_join_all work on the
// threads the group holds when they begin, and let go of each one that has
// ended: size() counts the threads not yet joined. join_all is an
// interruption point, like join: thread_interrupted leaves the group holding
// the threads not yet joined. timed_join_all takes a limit in any form the
// timed joins take (a length, a UTC deadline, a time point of any clock;
// see thread::timed_join) and bounds the whole call by it, not each join:
// a length is turned into one deadline when the call begins; once it has
// passed, each remaining thread is looked at once. It returns true when
// every thread it began with has ended (and was let go), false otherwise.
//
// interrupt_all calls interrupt() on each thread the group holds when it
// begins, which also requests stop on each thread's stop source, so threads
// stop in library waits and in waits on their std::stop_token alike. The
// std::stop_callbacks registered on those tokens run on the calling thread
// and may use the group (count it, add a replacement); a thread they add
// is not interrupted by this call.
//
// The destructor interrupts every thread the group still holds and waits
// for each to end, with interruption disabled (it is no interruption point;
// a request pending for the calling thread stays pending). Threads that
// the group's threads add meanwhile are interrupted and joined too. A
// thread of the group that ends the group itself is let go, not joined.
//
// Every member may be called from several threads at once (the group's
// list is guarded by a tavrin::mutex, never held across a wait nor while
// code of the caller's runs: stop callbacks, a callable's destructor), except
// the destructor: nothing else may use the group once it has begun.
// create_thread raises what thread's constructor raises; add_thread and
// create_thread raise std::bad_alloc when the list cannot grow, and then
// add_thread leaves `t` holding its thread, while create_thread stops and
// joins the thread it started before raising. An empty `t` adds nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

class TAVRIN_API thread_group {
public:
    thread_group() noexcept;
    ~thread_group();

    thread_group(thread_group const&) = delete;
    thread_group& operator=(thread_group const&) = delete;

    template <class F, class... Args>
    thread::id create_thread(F&& f, Args&&... args) {
        thread t(std::forward<F>(f), std::forward<Args>(args)...);
        return keep_started(t);
    }

    void add_thread(thread&& t);

    void interrupt_all();

    void join_all();

    template <detail::time_limit L>
    bool timed_join_all(L const& limit) {
        return detail::within(limit, [this](detail::wait_limit l) { return this->join_all_within(l); });
    }

    std::size_t size() const;

private:
    using entry = std::unique_ptr<thread>;

    // Adds the started `t`; if it cannot, stops and joins it and raises.
    thread::id keep_started(thread& t);
    // Joins the threads held now within one `limit`; true: all ended.
    bool join_all_within(detail::wait_limit limit);
    // The threads held now, counted as a running join (begin_join), and
    // the end of that join or of an interrupt_all (end_join), which lets go
    // of the joined threads once none of either runs.
    std::vector<thread*> begin_join();
    void end_join() noexcept;

    mutable mutex lock_;
    std::vector<entry> threads_;  // guarded by lock_
    // Guarded by lock_: the joins and interrupt_all calls running, which use
    // entries outside the lock; entries are freed only when 0.
    std::size_t joins_running_{0};
};

}  // namespace tavrin
