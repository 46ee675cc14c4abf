// The errors of the futures, raised out of line so that the inline paths
// carry only a call, and the publication of an at-thread-exit result at
// the end of its thread's cleanup.
//
// An at-thread-exit result is made ready as the last step of the thread's
// end-of-thread cleanup (context/current_thread.cpp, thread_end_cleanup),
// which runs the exit functions newest first, then the storage cleanups
// newest first, again until both lists stay empty. The publication starts
// as an exit function. Each time it runs it looks at the thread's two
// lists (owner-only fields, and this is the owner): while the exit list
// holds more, it passes itself on to the list's tail, so it runs after
// everything there; else, while the storage list holds more, to that
// list's tail, as an entry under a key of its own (the index is closed
// during the cleanup, so lookups walk the list and this key is never
// asked for). Once both are empty it makes the result ready. It passes
// itself on only while other entries are left, so it ends when they do.
// Should a step find no memory to pass itself on with, it publishes at
// once: a result is never left unready.
#include "tavrin/thread/future.hpp"

#include <exception>
#include <future>
#include <new>
#include <stdexcept>
#include <utility>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/context/thread_exit.hpp"
#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/errors/raise_error.hpp"

namespace tavrin::detail {

void raise_future_error(std::future_errc code) { raise_error(std::future_error(code)); }

std::exception_ptr future_error_ptr(std::future_errc code) noexcept {
    try {
        raise_future_error(code);
    } catch (...) {
        return std::current_exception();
    }
}

void raise_null_exception_ptr() {
    raise_error(std::invalid_argument("a null exception_ptr is no error to store"));
}

namespace {

// One reference to a claimed state with its result stored, or none.
class held_state {
public:
    held_state() noexcept = default;
    held_state(held_state const&) = delete;
    held_state& operator=(held_state const&) = delete;
    ~held_state() {
        if (state_ != nullptr) state_->drop_reference();
    }
    void take(future_state_base* s) noexcept { state_ = s; }
    void take(held_state& other) noexcept { state_ = std::exchange(other.state_, nullptr); }

    // One step of the publication (see the top).
    void step() noexcept;

private:
    bool pass_to_exit_tail(thread_data_base& record) noexcept;
    bool pass_to_storage_tail(thread_data_base& record) noexcept;

    future_state_base* state_ = nullptr;
};

class exit_step final : public thread_exit_function_base {
public:
    void invoke() override { held.step(); }
    held_state held;
};

class storage_step final : public tss_cleanup_function {
public:
    void invoke(void*) override { held.step(); }
    held_state held;
};

void held_state::step() noexcept {
    if (state_ == nullptr) return;
    if (thread_data_base* record = current_thread_record()) {
        if (record->exit_list != nullptr && pass_to_exit_tail(*record)) return;
        if (record->exit_list == nullptr && record->storage_list != nullptr && pass_to_storage_tail(*record))
            return;
    }
    state_->publish();
}

bool held_state::pass_to_exit_tail(thread_data_base& record) noexcept {
    void* node_memory = nullptr;
    exit_step* next = nullptr;
    try {
        node_memory = allocate_raw_heap_memory(sizeof(exit_function_node));
        next = new_on_raw_heap<exit_step>();
    } catch (...) {
        if (node_memory != nullptr) free_raw_heap_memory(node_memory);
        return false;
    }
    next->held.take(*this);
    exit_function_node** tail = &record.exit_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = new (node_memory) exit_function_node{next, nullptr};
    return true;
}

bool held_state::pass_to_storage_tail(thread_data_base& record) noexcept {
    void* entry_memory = nullptr;
    storage_step* next = nullptr;
    shared_ptr<tss_cleanup_function> cleanup;
    try {
        entry_memory = allocate_raw_heap_memory(sizeof(storage_entry));
        next = new storage_step();
        cleanup = shared_ptr<tss_cleanup_function>(next);  // deletes `next` if it raises
    } catch (...) {
        if (entry_memory != nullptr) free_raw_heap_memory(entry_memory);
        return false;
    }
    next->held.take(*this);
    storage_entry** tail = &record.storage_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = new (entry_memory) storage_entry{next, std::move(cleanup), nullptr, nullptr};
    return true;
}

}  // namespace

void publish_at_thread_end(future_state_base* s) {
    exit_step* first = new_on_raw_heap<exit_step>();
    try {
        add_thread_exit_function(first);
    } catch (...) {
        first->~exit_step();
        free_raw_heap_memory(first);
        throw;
    }
    first->held.take(s);
}

}  // namespace tavrin::detail
