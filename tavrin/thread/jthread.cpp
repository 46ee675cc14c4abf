#include "tavrin/thread/jthread.hpp"

#include "tavrin/context/internal/current_thread.hpp"

namespace tavrin {

jthread& jthread::operator=(jthread&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        thread::operator=(std::move(other));
    }
    return *this;
}

jthread::~jthread() { stop_and_join(); }

// A destructor may not raise: the join runs with interruption disabled, so
// it is no interruption point; a thread that would join itself lets go of
// itself instead. What is left, a kernel refusing the wait, ends the
// process as an error out of a destructor does.
void jthread::stop_and_join() noexcept {
    if (!joinable()) return;
    interrupt();
    if (get_id() == thread::id(detail::current_thread_record())) {
        detach();
        return;
    }
    this_thread::disable_interruption no_interruption;
    join();
}

}  // namespace tavrin
