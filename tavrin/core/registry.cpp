#include "tavrin/core/internal/registry.hpp"

#include <atomic>
#include <cstring>
#include <new>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

namespace {

// The lock: 0 free, 1 held. Taken by an acquire exchange, let go by a
// release store, so each holder sees the list as the last one left it.
constinit std::atomic<std::uint32_t> lock_word{0};
// Under the lock: the list, oldest first, and its length.
constinit thread_data_base* head = nullptr;
constinit thread_data_base* tail = nullptr;
constinit std::size_t linked = 0;

constexpr int reader_yields = 100000;

bool try_take() noexcept {
    return lock_word.load(std::memory_order_relaxed) == 0 &&
           lock_word.exchange(1, std::memory_order_acquire) == 0;
}

void take() noexcept {
    while (!try_take())
        platform::yield_processor();
}

bool take_bounded() noexcept {
    for (int i = 0; i < reader_yields; ++i) {
        if (try_take()) return true;
        platform::yield_processor();
    }
    return false;
}

void let_go() noexcept { lock_word.store(0, std::memory_order_release); }

// The length of the first `limit` bytes or fewer of `name` that end on a
// whole UTF-8 sequence.
std::size_t cut_length(std::string_view name) noexcept {
    if (name.size() <= registry_name_limit) return name.size();
    std::size_t n = registry_name_limit;
    // name[n] is the first byte left out: while it continues a sequence,
    // the sequence's start moves out too.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u)
        --n;
    return n;
}

// Under the lock: the entry's copy of its record's name.
void copy_name(registry_entry& e) noexcept {
    e.name[0] = '\0';
    if (char const* name = e.record->registry_name) std::memcpy(e.name, name, std::strlen(name) + 1);
}

// One more reference unless the count is 0: a record at 0 is being
// destroyed and waits for the lock to leave the list.
bool retain_if_alive(thread_data_base& record) noexcept {
    std::int32_t seen = record.ref_count.load();
    while (seen > 0) {
        if (record.ref_count.compare_exchange_weak(seen, seen + 1)) return true;
    }
    return false;
}

}  // namespace

void enter_registry(thread_data_base& own, bool adopted) noexcept {
    std::uint64_t const id = platform::current_os_thread_id();
    take();
    if ((own.registry_state & registry_linked) == 0) {
        own.os_thread_id = id;
        own.registry_state = registry_linked | (adopted ? registry_adopted : 0u);
        own.registry_prev = tail;
        own.registry_next = nullptr;
        if (tail)
            tail->registry_next = &own;
        else
            head = &own;
        tail = &own;
        ++linked;
    }
    let_go();
}

void leave_registry(thread_data_base& record) noexcept {
    take();
    if ((record.registry_state & registry_linked) != 0) {
        if (record.registry_prev)
            record.registry_prev->registry_next = record.registry_next;
        else
            head = record.registry_next;
        if (record.registry_next)
            record.registry_next->registry_prev = record.registry_prev;
        else
            tail = record.registry_prev;
        record.registry_prev = record.registry_next = nullptr;
        record.registry_state &= ~registry_linked;
        --linked;
    }
    let_go();
}

void name_record(thread_data_base& record, std::string_view name) {
    std::size_t const n = cut_length(name);
    char* copy = nullptr;
    if (n > 0) {
        copy = static_cast<char*>(allocate_raw_heap_memory(static_cast<unsigned int>(n + 1)));
        std::memcpy(copy, name.data(), n);
        copy[n] = '\0';
    }
    take();
    char* const old = record.registry_name;
    record.registry_name = copy;
    let_go();
    free_raw_heap_memory(old);
}

std::size_t registry_size() noexcept {
    if (!take_bounded()) return registry_busy;
    std::size_t const n = linked;
    let_go();
    return n;
}

std::size_t collect_registry(registry_entry* out, std::size_t capacity) noexcept {
    if (!take_bounded()) return registry_busy;
    if (linked > capacity) {
        std::size_t const n = linked;
        let_go();
        return n;
    }
    std::size_t n = 0;
    for (thread_data_base* r = head; r; r = r->registry_next) {
        if (!retain_if_alive(*r)) continue;
        registry_entry& e = out[n++];
        e.record = r;
        e.os_thread_id = r->os_thread_id;
        e.adopted = (r->registry_state & registry_adopted) != 0;
        copy_name(e);
    }
    let_go();
    return n;
}

bool copy_names(registry_entry* entries, std::size_t n) noexcept {
    if (!take_bounded()) return false;
    for (std::size_t i = 0; i < n; ++i)
        copy_name(entries[i]);
    let_go();
    return true;
}

}  // namespace tavrin::detail
