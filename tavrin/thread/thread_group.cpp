#include "tavrin/thread/thread_group.hpp"

#include <algorithm>
#include <mutex>

#include "tavrin/context/internal/current_thread.hpp"

namespace tavrin {

namespace {

// Waits for `t` to end without being an interruption point; a thread of
// the group that waits for itself lets go of itself instead.
void stop_wait(thread& t) noexcept {
    if (t.get_id() == thread::id(detail::current_thread_record())) {
        t.detach();
        return;
    }
    this_thread::disable_interruption no_interruption;
    t.join();
}

}  // namespace

thread_group::thread_group() noexcept = default;

// Entries are taken out of the list (the list is left empty, so taking them
// allocates nothing), stopped and joined outside the lock; the group's own
// threads may have added more meanwhile, so it goes on until none is left.
thread_group::~thread_group() {
    for (;;) {
        std::vector<entry> taken;
        {
            std::lock_guard<mutex> hold(lock_);
            taken.swap(threads_);
        }
        if (taken.empty()) return;
        for (entry const& t : taken)
            t->interrupt();
        for (entry const& t : taken)
            stop_wait(*t);
    }
}

// Room is made first: once the entry holds the thread, nothing can fail.
void thread_group::add_thread(thread&& t) {
    if (!t.joinable()) return;
    std::lock_guard<mutex> hold(lock_);
    if (threads_.size() == threads_.capacity()) threads_.reserve(threads_.empty() ? 8 : 2 * threads_.size());
    threads_.push_back(std::make_shared<thread>(std::move(t)));
}

// The catch only cleans up: the thread just started has no other owner.
thread::id thread_group::keep_started(thread& t) {
    thread::id id = t.get_id();
    try {
        add_thread(std::move(t));
    } catch (...) {
        t.interrupt();
        stop_wait(t);
        throw;
    }
    return id;
}

// interrupt() takes each thread's record lock briefly and runs no user
// code (a callback registered on a thread's stop token excepted), so it is
// called under the group's lock.
void thread_group::interrupt_all() {
    std::lock_guard<mutex> hold(lock_);
    for (entry const& t : threads_)
        t->interrupt();
}

std::vector<thread_group::entry> thread_group::snapshot() const {
    std::lock_guard<mutex> hold(lock_);
    return threads_;
}

void thread_group::drop_joined() noexcept {
    std::lock_guard<mutex> hold(lock_);
    threads_.erase(
        std::remove_if(threads_.begin(), threads_.end(), [](entry const& t) { return !t->joinable(); }),
        threads_.end());
}

// The entries are shared: another thread's join_all may let go of one
// while it is joined here, and the thread object lives on for this join.
void thread_group::join_all() {
    std::vector<entry> const threads = snapshot();
    // Lets go of the joined threads on every way out.
    struct at_end {
        thread_group* group;
        ~at_end() { group->drop_joined(); }
    } const drop{this};
    for (entry const& t : threads)
        t->join();
}

bool thread_group::join_all_within(detail::wait_limit limit) {
    std::vector<entry> const threads = snapshot();
    // Lets go of the joined threads on every way out.
    struct at_end {
        thread_group* group;
        ~at_end() { group->drop_joined(); }
    } const drop{this};
    bool all = true;
    for (entry const& t : threads)
        if (!t->join_within(limit)) all = false;
    return all;
}

std::size_t thread_group::size() const {
    std::lock_guard<mutex> hold(lock_);
    return threads_.size();
}

}  // namespace tavrin
