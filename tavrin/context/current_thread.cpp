#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/context/internal/storage_index.hpp"

#include <exception>
#include <new>

#include "tavrin/context/internal/testing.hpp"
#include "tavrin/core/internal/descriptor_waker.hpp"
#include "tavrin/core/internal/registry.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/loader.hpp"

namespace tavrin::detail {

constinit std::atomic<std::uint32_t> current_thread_slot{0};
constinit once_state slot_once{};
constinit std::atomic<bool> process_detached{false};

namespace {

// The record of a thread the library did not start. Its slot owns its one
// initial reference; it has no body.
class externally_launched_thread final : public thread_data_base {
public:
    void run() override {}
};

// Closes slot_once's event when the module's static objects are
// destroyed, after the process-detach notification. The event is left
// installed only if threads waited on runs that raised and the slot was
// never made afterwards, so this is rarely anything but a look at a null
// word.
struct slot_once_closer {
    ~slot_once_closer() { platform::close_handle(slot_once.done_event.exchange(nullptr)); }
};
slot_once_closer close_slot_once_at_unload;

std::uint32_t obtain_index(std::uint32_t (*allocate)() noexcept, void (*release)(std::uint32_t) noexcept) {
    std::uint32_t index = allocate();
    if (index == 0) {
        // 0 is the "no slot" mark: hold it while asking for another, so the
        // kernel cannot hand it out again, then give it back.
        index = allocate();
        release(0);
    }
    if (index == 0 || index == platform::tls_out_of_indexes) raise_error(thread_resource_error());
    return index;
}

thread_data_base* adopt_foreign_thread() {
    auto* record = new_on_raw_heap<externally_launched_thread>();
    // Nobody else can see the record yet: relaxed. It reaches other threads
    // only through an id or a copy made later, by means that order this
    // store before their use.
    record->ref_count.store(1, std::memory_order_relaxed);
    record->interrupt_enabled.store(false, std::memory_order_relaxed);
    return record;
}

// Runs one step of the end-of-thread cleanup. An error it raises is kept
// (only the first one) instead of cutting the cleanup short, so every
// remaining entry still runs and is freed.
template <class Step>
void run_step(std::exception_ptr& first_error, Step const& step) noexcept {
    try {
        step();
    } catch (...) {
        if (!first_error) first_error = std::current_exception();
    }
}

}  // namespace

// The record lives in the current word, kept at the slot's index
// (platform/detail/current_word.hpp): bound before the index is published,
// unbound before it is freed.
void create_current_thread_slot() {
    std::uint32_t const index = obtain_index(&platform::tls_alloc, &platform::tls_free);
    platform::bind_current_word(index);
    current_thread_slot.store(index);
}

void free_current_thread_slot() noexcept {
    process_detached.store(true);
    // A thread still running keeps its record: a store of its own from
    // the body, while exit() runs, must not fail (it would end the process
    // through std::terminate rather than by the exit).
    if (platform::threads_outlive_process_detach()) return;
    std::uint32_t slot = current_thread_slot.exchange(0);
    if (slot == 0) return;
    platform::bind_current_word(0);
    platform::tls_free(slot);
}

thread_data_base* current_or_adopted_record() {
    if (thread_data_base* record = current_thread_record()) return record;
    // The slot first: if it cannot be made, no record has to be undone.
    ensure_current_thread_slot();
    thread_data_base* record = adopt_foreign_thread();
    std::uint32_t slot = current_thread_slot.load();
    if (slot == 0) {
        // The module was detached from the process (win32); nowhere to
        // keep it.
        release_record(record);
        raise_error(thread_resource_error());
    }
    if (!platform::set_current_word(record)) {
        // The thread is ending past the point where a record could still
        // be cleaned (posix: the library's key made its last call; win32:
        // its DLL_THREAD_DETACH was handled).
        release_record(record);
        raise_error(thread_resource_error());
    }
    enter_registry(*record, true);
    return record;
}

// Exit functions and cleanups must not raise. If one does, the others
// still run, every node is freed, the slot is cleared and its reference
// given up; then the first error goes on to the caller: out of the thread's
// entry routine on a library thread (which ends the process, as an error
// out of the thread's body does), into the noexcept thread-end notification
// on an adopted one (std::terminate).
void thread_end_cleanup() {
    thread_data_base* record = current_thread_record();
    if (!record) return;
    std::exception_ptr first_error;
    // From here on lookups walk the list, which the loop below unlinks
    // entry by entry (an unlinked entry is never found again).
    close_storage_index(*record);
    while (record->exit_list || record->storage_list) {
        while (exit_function_node* node = record->exit_list) {
            record->exit_list = node->next;
            if (thread_exit_function_base* f = node->function) {
                run_step(first_error, [f] { f->invoke(); });
                run_step(first_error, [f] { f->~thread_exit_function_base(); });
                free_raw_heap_memory(f);
            }
            free_raw_heap_memory(node);
        }
        while (storage_entry* entry = record->storage_list) {
            record->storage_list = entry->next;
            if (entry->cleanup) run_step(first_error, [entry] { entry->cleanup->invoke(entry->value); });
            entry->~storage_entry();  // drops the entry's share of its cleanup
            free_raw_heap_memory(entry);
        }
    }
    // After the last exit function or cleanup that could wait on descriptors.
    close_own_descriptor_waker(*record);
    // The thread is gone for a snapshot from here on, whole: nothing it
    // does after this is a wait of the library.
    leave_registry(*record);
    // Cleared even when process detach withdrew the slot meanwhile: inline
    // code reads the word without looking at the slot.
    platform::set_current_word(nullptr);
    release_record(record);
    if (first_error) std::rethrow_exception(first_error);
}

unsigned TAVRIN_THREAD_CALL thread_entry(void* argument) {
    auto* record = static_cast<thread_data_base*>(argument);
    // start_thread made the slot before creating the thread; this is the
    // one-read done path.
    ensure_current_thread_slot();
    std::uint32_t slot = current_thread_slot.load();
    if (slot != 0) {
        platform::set_current_word(record);
        enter_registry(*record, false);
    }
    try {
        record->run();
    } catch (thread_interrupted const&) {
        // An interruption that leaves the body is a normal end.
    }
    if (slot == 0) {
        // Process detach withdrew the slot between start_thread's check
        // and this thread's first step: the record never reached a slot,
        // so the thread's reference is given up here.
        release_record(record);
        return 0;
    }
    thread_end_cleanup();
    return 0;
}

#if defined(TAVRIN_TEST_SEAMS)
namespace testing {

std::uint32_t obtain_slot_index(std::uint32_t (*allocate)() noexcept,
                                void (*release)(std::uint32_t) noexcept) {
    return obtain_index(allocate, release);
}
thread_data_base* current_record() noexcept { return current_thread_record(); }
thread_data_base* current_or_adopted() { return current_or_adopted_record(); }
std::uint32_t slot_index() noexcept { return current_thread_slot.load(); }
void end_current_thread() { thread_end_cleanup(); }

}  // namespace testing
#endif

}  // namespace tavrin::detail
