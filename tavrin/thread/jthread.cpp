#include "tavrin/thread/jthread.hpp"

namespace tavrin {

jthread& jthread::operator=(jthread&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        thread_ = std::move(other.thread_);
        source_ = std::move(other.source_);
    }
    return *this;
}

jthread::~jthread() { stop_and_join(); }

// interrupt() also requests stop on the source this object keeps (the
// thread's own). A destructor may not raise: the join is
// thread::join_or_let_go.
void jthread::stop_and_join() noexcept {
    if (!joinable()) return;
    thread_.interrupt();
    thread_.join_or_let_go();
}

}  // namespace tavrin
