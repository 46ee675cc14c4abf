#include "tavrin/context/tss.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/context/internal/storage_index.hpp"
#include "tavrin/context/thread_exit.hpp"
#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"

namespace tavrin::detail {

namespace {

storage_entry* walk_list(thread_data_base const& record, void const* key) noexcept {
    for (storage_entry* e = record.storage_list; e; e = e->next) {
        if (e->key == key) return e;
    }
    return nullptr;
}

// The home place of `key` (context/detail/current_record.hpp: inline reads
// look there too).
inline std::uint32_t home_of(void const* key, std::uint32_t shift) noexcept {
    return storage_home_of(key, shift);
}

inline std::uint32_t mask_of(std::uint32_t shift) noexcept { return (~0u) >> shift; }

// The index's place of `key`, or null when the key has none: a free place
// ends the search, since the index holds every entry of the list with a
// non-null key. Only while the index is open and for a non-null key.
storage_index_slot* find_place(thread_data_base const& record, void const* key) noexcept {
    storage_index_slot* const slots = record.storage_slots;
    std::uint32_t const mask = mask_of(record.storage_shift);
    for (std::uint32_t i = home_of(key, record.storage_shift);; i = (i + 1) & mask) {
        if (slots[i].key == key) return &slots[i];
        if (!slots[i].key) return nullptr;
    }
}

// Whether lookups go through the index: while the thread runs, and for a
// non-null key (the index never holds the null key). Otherwise they walk
// the list.
inline bool indexed(thread_data_base const& record, void const* key) noexcept {
    return record.storage_slots != nullptr && key != nullptr;
}

void place(storage_index_slot* slots, std::uint32_t shift, storage_entry* entry) noexcept {
    std::uint32_t const mask = mask_of(shift);
    std::uint32_t i = home_of(entry->key, shift);
    while (slots[i].key)
        i = (i + 1) & mask;
    slots[i] = storage_index_slot{entry->key, entry->value, entry};
}

// Makes room in the index for one more key, doubling the table when it
// would be more than three quarters full. Raises std::bad_alloc when the
// larger table cannot be had; the index is then unchanged.
void reserve_one(thread_data_base& record) {
    std::uint32_t const places = mask_of(record.storage_shift) + 1;
    if ((record.storage_count + 1) * 4 <= places * 3) return;
    std::uint32_t const shift = record.storage_shift - 1;
    std::size_t const bytes = std::size_t(places) * 2 * sizeof(storage_index_slot);
    // The raw heap takes a 32-bit size on every build; a larger table (on
    // a 64-bit build, past some 10^8 keys) is memory the heap cannot give.
    if constexpr (sizeof(std::size_t) > sizeof(unsigned int)) {
        if (bytes > 0xFFFFFFFFu) raise_error(bad_allocation());
    }
    auto* const table =
        static_cast<storage_index_slot*>(allocate_raw_heap_memory(static_cast<unsigned>(bytes)));
    for (std::uint32_t i = 0; i < places * 2; ++i)
        table[i] = storage_index_slot{nullptr, nullptr, nullptr};
    storage_index_slot* const old = record.storage_slots;
    for (std::uint32_t i = 0; i < places; ++i)
        if (old[i].key) place(table, shift, old[i].entry);  // values are kept equal
    record.storage_slots = table;
    record.storage_shift = shift;
    if (old != record.storage_inline) free_raw_heap_memory(old);
}

}  // namespace

void close_storage_index(thread_data_base& own_record) noexcept {
    storage_index_slot* const slots = own_record.storage_slots;
    own_record.storage_slots = nullptr;
    own_record.storage_count = 0;
    if (slots && slots != own_record.storage_inline) free_raw_heap_memory(slots);
}

// The record is adopted before the node is allocated: if the node cannot
// be made, the thread keeps an empty record (freed at its end) and the
// function object stays the caller's.
void add_thread_exit_function(thread_exit_function_base* function) {
    thread_data_base* record = current_or_adopted_record();
    void* memory = allocate_raw_heap_memory(sizeof(exit_function_node));
    record->exit_list = new (memory) exit_function_node{function, record->exit_list};
}

namespace {

// The rest of a read: further places of the index, or the list walk.
[[gnu::noinline]] void* read_further(thread_data_base const& record, void const* key) noexcept {
    if (indexed(record, key)) {
        storage_index_slot const* place = find_place(record, key);
        return place ? place->value : nullptr;
    }
    storage_entry* e = walk_list(record, key);
    return e ? e->value : nullptr;
}

}  // namespace

// The key's home place answers most reads; only a collision or a thread
// whose end has begun goes further, out of line.
void* get_tss_data(void const* key) {
    thread_data_base* record = current_thread_record();
    if (!record) return nullptr;
    if (storage_index_slot const* const slots = record->storage_slots; slots && key) {
        storage_index_slot const& home = slots[home_of(key, record->storage_shift)];
        if (home.key == key) return home.value;
        if (!home.key) return nullptr;
    }
    return read_further(*record, key);
}

void set_tss_data(void const* key, shared_ptr<tss_cleanup_function> cleanup, void* value,
                  bool run_old_cleanup) {
    if (thread_data_base* record = current_thread_record()) {
        storage_index_slot* place = nullptr;
        storage_entry* e;
        if (indexed(*record, key)) {
            place = find_place(*record, key);
            e = place ? place->entry : nullptr;
        } else {
            e = walk_list(*record, key);
        }
        if (e) {
            // The cleanup stored with the old value disposes of it. If it
            // raises, the entry stays as it was.
            if (run_old_cleanup && e->cleanup && e->value) {
                e->cleanup->invoke(e->value);
                // The cleanup may have stored under other keys and so moved
                // the index to a larger table; the entry itself stays put.
                if (place) place = find_place(*record, key);
            }
            e->cleanup = std::move(cleanup);
            e->value = value;
            if (place) place->value = value;
            return;
        }
    }
    thread_data_base* record = current_or_adopted_record();
    // Room in the index first: if the larger table cannot be had, nothing
    // is stored; if the entry cannot be had after it, the index is merely
    // larger.
    bool const index_it = indexed(*record, key);
    if (index_it) reserve_one(*record);
    void* memory = allocate_raw_heap_memory(sizeof(storage_entry));
    // Filling the entry cannot raise: the cleanup's share is moved in.
    storage_entry* const e = new (memory) storage_entry{key, std::move(cleanup), value, record->storage_list};
    record->storage_list = e;
    if (index_it) {
        place(record->storage_slots, record->storage_shift, e);
        ++record->storage_count;
    }
}

}  // namespace tavrin::detail
