#include "tavrin/context/tss.hpp"

#include <new>
#include <utility>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/context/thread_exit.hpp"
#include "tavrin/core/raw_heap_memory.hpp"

namespace tavrin::detail {

namespace {

storage_entry* find_entry(thread_data_base* record, void const* key) noexcept {
    for (storage_entry* e = record->storage_list; e; e = e->next) {
        if (e->key == key) return e;
    }
    return nullptr;
}

}  // namespace

// The record is adopted before the node is allocated: if the node cannot
// be made, the thread keeps an empty record (freed at its end) and the
// function object stays the caller's.
void add_thread_exit_function(thread_exit_function_base* function) {
    thread_data_base* record = current_or_adopted_record();
    void* memory = allocate_raw_heap_memory(sizeof(exit_function_node));
    record->exit_list = new (memory) exit_function_node{function, record->exit_list};
}

void* get_tss_data(void const* key) {
    thread_data_base* record = current_thread_record();
    if (!record) return nullptr;
    storage_entry* e = find_entry(record, key);
    return e ? e->value : nullptr;
}

void set_tss_data(void const* key, shared_ptr<tss_cleanup_function> cleanup, void* value,
                  bool run_old_cleanup) {
    if (thread_data_base* record = current_thread_record()) {
        if (storage_entry* e = find_entry(record, key)) {
            // The cleanup stored with the old value disposes of it. If it
            // raises, the entry stays as it was.
            if (run_old_cleanup && e->cleanup && e->value) e->cleanup->invoke(e->value);
            e->cleanup = std::move(cleanup);
            e->value = value;
            return;
        }
    }
    thread_data_base* record = current_or_adopted_record();
    void* memory = allocate_raw_heap_memory(sizeof(storage_entry));
    // Filling the entry cannot raise: the cleanup's share is moved in.
    record->storage_list = new (memory) storage_entry{key, std::move(cleanup), value, record->storage_list};
}

}  // namespace tavrin::detail
