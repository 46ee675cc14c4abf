#include "tavrin/thread/thread_group.hpp"

#include <algorithm>
#include <mutex>

namespace tavrin {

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
            t->join_or_let_go();
    }
}

// Room is made first: once the entry holds the thread, nothing can fail.
void thread_group::add_thread(thread&& t) {
    if (!t.joinable()) return;
    std::lock_guard<mutex> hold(lock_);
    if (threads_.size() == threads_.capacity()) threads_.reserve(threads_.empty() ? 8 : 2 * threads_.size());
    threads_.push_back(std::make_unique<thread>(std::move(t)));
}

// The catch only cleans up: the thread just started has no other owner.
thread::id thread_group::keep_started(thread& t) {
    thread::id id = t.get_id();
    try {
        add_thread(std::move(t));
    } catch (...) {
        t.interrupt();
        t.join_or_let_go();
        throw;
    }
    return id;
}

// interrupt() runs the callbacks registered on each thread's stop token,
// which may use the group, so it is called outside the lock: the entries
// held now are kept from being freed, as by a join, and each is read under
// the lock (a thread added meanwhile may move the list, never an entry).
// The count is the list's length when the call begins: while the entries
// are kept, the list only grows.
void thread_group::interrupt_all() {
    std::size_t count = 0;
    {
        std::lock_guard<mutex> hold(lock_);
        count = threads_.size();
        ++joins_running_;
    }
    struct at_end {
        thread_group* group;
        ~at_end() { group->end_join(); }
    } const end{this};
    for (std::size_t i = 0; i < count; ++i) {
        thread* t = nullptr;
        {
            std::lock_guard<mutex> hold(lock_);
            t = threads_[i].get();
        }
        t->interrupt();
    }
}

// While a join runs, no entry is freed: the joins work on thread objects
// outside the lock, and another join may have let go of them meanwhile.
std::vector<thread*> thread_group::begin_join() {
    std::lock_guard<mutex> hold(lock_);
    std::vector<thread*> threads;
    threads.reserve(threads_.size());
    for (entry const& t : threads_)
        threads.push_back(t.get());
    ++joins_running_;
    return threads;
}

void thread_group::end_join() noexcept {
    std::lock_guard<mutex> hold(lock_);
    if (--joins_running_ > 0) return;
    threads_.erase(
        std::remove_if(threads_.begin(), threads_.end(), [](entry const& t) { return !t->holds_record(); }),
        threads_.end());
}

void thread_group::join_all() {
    std::vector<thread*> const threads = begin_join();
    struct at_end {
        thread_group* group;
        ~at_end() { group->end_join(); }
    } const end{this};
    for (thread* t : threads)
        t->join();
}

bool thread_group::join_all_within(detail::wait_limit limit) {
    std::vector<thread*> const threads = begin_join();
    struct at_end {
        thread_group* group;
        ~at_end() { group->end_join(); }
    } const end{this};
    bool all = true;
    for (thread* t : threads)
        if (!t->join_within(limit)) all = false;
    return all;
}

// Threads joined by a join still running are not counted. Looking at an
// entry takes no counted copy of its record: a join letting the thread go
// meanwhile leaves the last reference to itself, and the callable's
// destructor runs there, outside the lock.
std::size_t thread_group::size() const {
    std::lock_guard<mutex> hold(lock_);
    return static_cast<std::size_t>(
        std::count_if(threads_.begin(), threads_.end(), [](entry const& t) { return t->holds_record(); }));
}

}  // namespace tavrin
