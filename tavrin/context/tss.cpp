#include "tavrin/context/tss.hpp"

#include <atomic>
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

// The home place of `key` in the record's index
// (context/detail/current_record.hpp: inline reads look there too).
inline std::uint32_t home_of(thread_data_base const& record, void const* key) noexcept {
    return storage_home_of(key, record.storage_multiplier, record.storage_shift);
}

inline std::uint32_t mask_of(std::uint32_t shift) noexcept { return (~0u) >> shift; }

// The index's place of `key`, or null when the key has none: a free place
// ends the search, since the index holds every entry of the list with a
// non-null key. Only while the index is open and for a non-null key.
storage_index_slot* find_place(thread_data_base const& record, void const* key) noexcept {
    storage_index_slot* const slots = record.storage_slots;
    std::uint32_t const mask = mask_of(record.storage_shift);
    for (std::uint32_t i = home_of(record, key);; i = (i + 1) & mask) {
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

// Puts `entry` at the first free place from its home; returns how far
// from home that is.
std::uint32_t place(thread_data_base& record, storage_entry* entry) noexcept {
    storage_index_slot* const slots = record.storage_slots;
    std::uint32_t const mask = mask_of(record.storage_shift);
    std::uint32_t i = home_of(record, entry->key);
    std::uint32_t distance = 0;
    while (slots[i].key) {
        i = (i + 1) & mask;
        ++distance;
    }
    slots[i] = storage_index_slot{entry->key, entry->value, entry};
    return distance;
}

// Empties the index's places and puts every entry of the list with a
// non-null key back (values are kept equal to the entries').
void rebuild(thread_data_base& record) noexcept {
    std::uint32_t const places = mask_of(record.storage_shift) + 1;
    for (std::uint32_t i = 0; i < places; ++i)
        record.storage_slots[i] = storage_index_slot{nullptr, nullptr, nullptr};
    for (storage_entry* e = record.storage_list; e; e = e->next)
        if (e->key) place(record, e);
}

// The multiplier the last search of any thread settled on: threads store
// the same keys, mostly, so a new index starts with it. Relaxed: it is a
// hint, any odd value is correct.
constinit std::atomic<std::uint32_t> multiplier_hint{storage_multipliers[0]};

// Indexes of up to this many places search for a better multiplier; a
// larger one keeps the one it has (its reads cost a cache miss anyway).
constexpr std::uint32_t searched_places = 1024;

// How far from home the index's keys would lie, in all, if placed (newest
// first, as rebuild places them) with `multiplier`; `limit` once that is
// reached.
std::uint32_t distance_with(thread_data_base const& record, std::uint32_t multiplier,
                            std::uint32_t limit) noexcept {
    std::uint32_t taken[searched_places / 32] = {};
    std::uint32_t const mask = mask_of(record.storage_shift);
    std::uint32_t total = 0;
    for (storage_entry* e = record.storage_list; e && total < limit; e = e->next) {
        if (!e->key) continue;
        std::uint32_t i = storage_home_of(e->key, multiplier, record.storage_shift);
        while (taken[i / 32] & (1u << (i % 32))) {
            i = (i + 1) & mask;
            ++total;
        }
        taken[i / 32] |= 1u << (i % 32);
    }
    return total;
}

// A key just placed away from its home: looks for the multiplier that
// puts the keys nearest their homes and moves the index to it when that
// is nearer than the one it has. Small indexes only; never raises.
void settle_multiplier(thread_data_base& record) noexcept {
    if (mask_of(record.storage_shift) + 1 > searched_places) return;
    std::uint32_t best = record.storage_multiplier;
    std::uint32_t best_distance = distance_with(record, best, ~0u);
    for (std::uint32_t const m : storage_multipliers) {
        if (best_distance == 0) break;
        if (m == record.storage_multiplier) continue;
        std::uint32_t const d = distance_with(record, m, best_distance);
        if (d < best_distance) {
            best = m;
            best_distance = d;
        }
    }
    if (best == record.storage_multiplier) return;
    record.storage_multiplier = best;
    rebuild(record);
    multiplier_hint.store(best, std::memory_order_relaxed);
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
    storage_index_slot* const old = record.storage_slots;
    record.storage_slots = table;
    record.storage_shift = shift;
    rebuild(record);
    if (old != record.storage_inline) free_raw_heap_memory(old);
}

// Room in the index for one more key (reserve_one); an empty index
// (every place free) first takes the multiplier other threads settled on.
void make_room(thread_data_base& record) {
    if (record.storage_count == 0)
        record.storage_multiplier = multiplier_hint.load(std::memory_order_relaxed);
    reserve_one(record);
}

// Puts a new entry of the list in the index, which has room for it.
void index_entry(thread_data_base& record, storage_entry* e) noexcept {
    ++record.storage_count;
    if (place(record, e) != 0) settle_multiplier(record);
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
        storage_index_slot const& home = slots[home_of(*record, key)];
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
                // the index to a larger table or to other places; the entry
                // itself stays put.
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
    if (index_it) make_room(*record);
    void* memory = allocate_raw_heap_memory(sizeof(storage_entry));
    // Filling the entry cannot raise: the cleanup's share is moved in.
    storage_entry* const e = new (memory) storage_entry{key, std::move(cleanup), value, record->storage_list};
    record->storage_list = e;
    if (index_it) index_entry(*record, e);
}

}  // namespace tavrin::detail
