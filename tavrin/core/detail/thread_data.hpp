// The per-thread record and the small types hanging off it.
//
// Every thread the library knows has exactly one record, a
// detail::thread_data_base, counted in place. Its references are held by
// the thread itself (through the current-thread slot), by the `thread`
// object that started it, by every thread::id of it, and by short-lived
// copies inside operations. Whoever drops the last reference destroys the
// record and returns its memory to the process heap, on whichever thread
// that happens.
//
// Records, list nodes and exit-function objects all live in memory from
// detail::allocate_raw_heap_memory: the library frees them by calling their
// virtual destructor and then detail::free_raw_heap_memory. Objects that
// they own (a callable inside a record, say) may use the normal heap.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/core/detail/wait_record.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin {

namespace detail {

// A function to run when the calling thread ends (see
// detail::add_thread_exit_function). The object must live in memory from
// detail::allocate_raw_heap_memory: once handed over, the library calls
// invoke() at thread end, then the destructor, then frees the memory.
struct TAVRIN_VISIBLE thread_exit_function_base {
    virtual ~thread_exit_function_base() {}
    virtual void invoke() = 0;

protected:
    thread_exit_function_base() noexcept = default;
    thread_exit_function_base(thread_exit_function_base const&) noexcept = default;
    thread_exit_function_base& operator=(thread_exit_function_base const&) noexcept = default;
};

// Disposes of values stored under one thread-specific key. The library only
// calls invoke(); the object's life is governed by the shared_ptr holding it.
struct TAVRIN_VISIBLE tss_cleanup_function {
    virtual ~tss_cleanup_function() {}
    virtual void invoke(void* value) = 0;

protected:
    tss_cleanup_function() noexcept = default;
    tss_cleanup_function(tss_cleanup_function const&) noexcept = default;
    tss_cleanup_function& operator=(tss_cleanup_function const&) noexcept = default;
};

// The counts of a shared_ptr. A block starts with one strong and one weak
// share: the weak share stands for "some strong share exists" and is given
// up once the owned object has been released. Both counts change only by
// atomic read-modify-write operations with full ordering, so shares may be
// taken and dropped on any thread.
class TAVRIN_VISIBLE counter_block {
public:
    counter_block(counter_block const&) = delete;
    counter_block& operator=(counter_block const&) = delete;

    // Never called through a shared_ptr; release_block ends the block's life.
    virtual ~counter_block() {}
    // Disposes of the owned object; called once, when the last strong share goes.
    virtual void release_owned() noexcept = 0;
    // Frees the block itself; called once, when the last weak share goes.
    virtual void release_block() noexcept = 0;

    std::atomic<std::int32_t> strong_count{1};
    std::atomic<std::int32_t> weak_count{1};

    // Takes one more strong share.
    void add_strong() noexcept { strong_count.fetch_add(1); }
    // Drops one strong share; the last one releases the object, then the
    // block's weak share.
    void drop_strong() noexcept {
        if (strong_count.fetch_sub(1) == 1) {
            release_owned();
            if (weak_count.fetch_sub(1) == 1) release_block();
        }
    }

protected:
    counter_block() noexcept = default;
};

// The block made for a plain pointer: disposes of the object with delete
// and of itself likewise.
template <class T>
class TAVRIN_VISIBLE deleting_counter_block final : public counter_block {
public:
    explicit deleting_counter_block(T* p) noexcept : owned_(p) {}
    void release_owned() noexcept override { delete owned_; }
    void release_block() noexcept override { delete this; }

private:
    T* owned_;
};

// A small shared-ownership pointer: the object pointer, then its
// counter_block; both null when empty. Copying takes a strong share,
// destroying drops one, assigning takes the new share before dropping the
// old one (so self-assignment is safe).
template <class T>
class shared_ptr {
public:
    shared_ptr() noexcept = default;

    // Owns `p` (deleted with delete when the last share goes). A null `p`
    // gives an empty pointer. If the counter block cannot be made, `p` is
    // deleted and std::bad_alloc propagates.
    explicit shared_ptr(T* p) {
        if (!p) return;
        struct guard {
            T* owned;
            ~guard() { delete owned; }
        } hold{p};
        block_ = new deleting_counter_block<T>(p);
        hold.owned = nullptr;
        object_ = p;
    }

    // Takes over one strong share of `block` that the caller holds.
    shared_ptr(T* p, counter_block* block) noexcept : object_(p), block_(block) {}

    shared_ptr(shared_ptr const& o) noexcept : object_(o.object_), block_(o.block_) {
        if (block_) block_->add_strong();
    }
    shared_ptr(shared_ptr&& o) noexcept
        : object_(std::exchange(o.object_, nullptr)), block_(std::exchange(o.block_, nullptr)) {}

    shared_ptr& operator=(shared_ptr const& o) noexcept {
        // The copy takes the new share; the old one goes with the copy.
        if (this != &o) shared_ptr(o).swap(*this);
        return *this;
    }
    shared_ptr& operator=(shared_ptr&& o) noexcept {
        shared_ptr(std::move(o)).swap(*this);
        return *this;
    }

    ~shared_ptr() {
        if (block_) block_->drop_strong();
    }

    void swap(shared_ptr& o) noexcept {
        std::swap(object_, o.object_);
        std::swap(block_, o.block_);
    }
    void reset() noexcept { shared_ptr().swap(*this); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    counter_block* block() const noexcept { return block_; }

private:
    T* object_ = nullptr;
    counter_block* block_ = nullptr;
};

}  // namespace detail

// A node of a record's exit list, in memory from allocate_raw_heap_memory.
struct exit_function_node {
    detail::thread_exit_function_base* function;  // owned by the node; may be null
    exit_function_node* next;                     // the next older node
};

// A node of a record's storage list, in memory from allocate_raw_heap_memory.
struct storage_entry {
    void const* key;                                           // compared by address only
    detail::shared_ptr<detail::tss_cleanup_function> cleanup;  // may be empty
    void* value;                                               // may be null
    storage_entry* next;                                       // the next older entry
};

// One place of a record's storage index: an entry of its storage_list
// under its key, with a copy of the entry's value (kept equal to it by
// every store, so a read needs one place and not the entry). A null key
// marks a free place.
struct storage_index_slot {
    void const* key;
    void* value;
    storage_entry* entry;
};

namespace detail {

// Places of the storage index kept inside the record: up to
// storage_inline_slots * 3 / 4 keys need no table of their own.
inline constexpr std::uint32_t storage_inline_slots = 8;

// The record's std::stop_source and the callback that turns a stop request
// on it into an interruption request: made the first time the thread's
// token or source is asked for, destroyed with the record. Its class lives
// with the stop tokens (tavrin/thread/stop_token.cpp); the record only
// ends its life.
struct stop_state_base {
    virtual ~stop_state_base() = default;
};

// The record of one thread.
//
// Who touches what:
//   ref_count          any thread, atomic read-modify-write only
//   kernel_handle      written by start_thread before the thread runs and
//                      before the record is shared; read by any thread after
//   interrupt_event    signalled and polled by any thread, reset only by the
//                      record's own thread
//   exit_list,
//   storage_list,
//   interrupt_enabled  the record's own thread only, no lock
//   kernel_id          written by the thread-creation call, read by nobody
//   wake_event         made by the record's own thread; set by notifiers
//   interrupt_generation
//                      any thread, atomic read-modify-write; read by the
//                      record's own thread
//   seen_generation    the record's own thread only, no lock
//   storage_slots, storage_shift, storage_count, storage_inline
//                      the record's own thread only, no lock
//   stop_word          any thread, atomic read-modify-write
//   post_lock          any thread, atomic exchange and store
//   stop_scope         the record's own thread only, no lock
//   wake_on_interrupt  written by the record's own thread, read by posts
//   wake_word          any thread, atomic read-modify-write; waited on by
//                      the record's own thread
//   registry_prev, registry_next, registry_name, os_thread_id, registry_state
//                      under the registry's lock only (core/internal/registry.hpp)
//   waiting            written by the record's own thread, read by any
//                      (core/detail/wait_record.hpp)
//
// The two generation fields follow the fixed fields; nothing before them
// moves. Together with interrupt_event they let the owner see "nothing new"
// without asking the kernel:
//   - thread::interrupt sets interrupt_event, THEN increments
//     interrupt_generation (seq_cst). The order is what makes it work: a
//     generation that counts a request is only ever read after that
//     request's set has happened.
//   - The owner keeps in seen_generation a generation g that it read
//     before a poll of the event that found it clear, or before a reset
//     that consumed it. Every request counted in g was set before that
//     poll or reset, so it was either not there (already consumed) or
//     consumed by it; a request not counted in g increments the generation
//     later. Hence: interrupt_generation == seen_generation means no request
//     is pending, and the owner may answer without a kernel call.
//   - Incrementing before setting would lose a request: the owner could
//     read the new generation, poll before the set, find nothing and
//     remember that generation, after which the set is never looked at.
// A stale seen_generation only costs one poll. The counter wraps after
// 2^32 requests; a wrap lands on seen_generation only if exactly a multiple
// of 2^32 requests arrive between two looks of the owner.
// The protocol is checked exhaustively by tools/models/interruption_poll.pml.
//
// The storage index, also beside the fixed fields, finds an entry of
// storage_list by key in constant time: an open-addressed table with
// linear probing of 2^(32 - storage_shift) places (storage_inline, or a
// table from the raw heap once more keys live), at most three quarters
// full, holding every entry of the list whose key is not null. The list
// stays the record of what is stored, in its order; the index only finds.
// When the thread's end begins the index is given up (storage_slots
// null) and lookups walk the list from then on, so entries unlinked by the
// cleanup are never found, exactly as with the list alone.
class TAVRIN_API thread_data_base {
public:
    std::atomic<std::int32_t> ref_count;
    void* kernel_handle;
    void* interrupt_event;
    exit_function_node* exit_list;
    storage_entry* storage_list;
    // Written by the record's own thread alone, read relaxed by it and, for
    // a snapshot, by others: one byte, loaded and stored like a plain one.
    std::atomic<bool> interrupt_enabled;
    std::uint32_t kernel_id;
    // An auto-reset event the record's own thread sleeps on in a
    // condition_variable wait: null until its first such wait, closed with
    // the record. Made, read and waited on by the own thread only; other
    // threads only set it, through the waiter's queue entry.
    void* wake_event;
    std::atomic<std::uint32_t> interrupt_generation;  // requests made so far, counted after each set
    std::uint32_t seen_generation;      // see above; the owner's last generation without a request
    storage_index_slot* storage_slots;  // storage_inline, a raw-heap table, or null (end begun)
    std::uint32_t storage_shift;        // 32 - log2 of the number of places
    std::uint32_t storage_count;        // keys in the index
    storage_index_slot storage_inline[storage_inline_slots];
    // Stop requests (tavrin/thread/stop_token.hpp). Bit 0: a stop has been
    // requested of the thread; it is set once and stays. The other bits: the
    // thread's stop_state_base, null until its token or source is first
    // asked for, installed by compare-exchange and kept until the record
    // ends. Whoever sets bit 0 requests stop on the installed state, and
    // the installer requests it when it finds bit 0 set: so the source says
    // stop whenever bit 0 is set, however the two race.
    std::atomic<std::uintptr_t> stop_word;
    // 1 while a post of an interruption request sets the event and counts
    // it, or while the owner withdraws a request of its own; 0 otherwise.
    // Held for one kernel call at a time, waited for by yielding: so the
    // owner never resets a set whose count is yet to come.
    std::atomic<std::uint32_t> post_lock;
    // The innermost this_thread::interrupt_on_stop scope alive on the
    // thread, or null.
    void* stop_scope;
    // Nonzero while the record's own thread sleeps in a condition_variable
    // wait with interruption enabled, on one word alone: 1 on wake_event
    // (a wait with a limit), 2 on wake_word (one without); never where the
    // sleeper watches its interruption event (win32). A post then wakes
    // that word after it counted its request: 1, it sets wake_event; 2, it
    // adds 2 to wake_word and wakes it. The owner stores the value
    // (seq_cst) before it looks for a pending request (a seq_cst load of
    // interrupt_generation, then a poll of the event) and 0 once it woke;
    // a post loads it (seq_cst) after its increment. Either the owner's
    // look finds the request, or the post finds the value and wakes the
    // word (wake_event was published by the store). A wake that comes
    // after the owner woke costs the thread's next such wait one more look.
    std::atomic<std::uint32_t> wake_on_interrupt;
    // The word the record's own thread sleeps on in a condition_variable
    // wait without a limit. Bit 0: the notify that chose the wait has
    // released it (set once per such release by the releaser, whose last
    // touch of the record it is, and cleared by the owner before its wait
    // returns); the other bits change with every post that finds
    // wake_on_interrupt at 2, so that the owner's sleep on the word ends.
    std::atomic<std::uint32_t> wake_word;
    // The registry of live records (core/internal/registry.hpp): the
    // neighbours in its list, the name the thread was given (a
    // null-terminated string on the raw heap, or null), the system's id of
    // the thread, and whether it is linked and was adopted.
    thread_data_base* registry_prev;
    thread_data_base* registry_next;
    char* registry_name;
    std::uint64_t os_thread_id;
    std::uint32_t registry_state;
    // What the thread is blocked on now.
    wait_record waiting;

    // ref_count 0, no thread handle, a new manual-reset interruption event
    // (not signalled), empty lists, interruption enabled, both generations
    // 0 (no request made, none pending), no stop state, no stop requested,
    // no scope, not sleeping in a condition_variable wait, in no registry,
    // no name, not waiting. Raises
    // thread_resource_error when the event cannot be made.
    thread_data_base();
    thread_data_base(thread_data_base const&) = delete;
    thread_data_base& operator=(thread_data_base const&) = delete;

    // Destroys the stop state (first: its callback posts to the
    // interruption event), closes the wake event, the interruption event,
    // then the thread handle (each only when it is a real handle), frees
    // a storage index table that the thread's end did not give up, leaves
    // the registry if it is still there, and frees the name. Neither
    // frees the record's memory nor touches the lists: they are emptied by
    // the thread's end-of-thread cleanup.
    virtual ~thread_data_base();

    // The body of the thread.
    virtual void run() = 0;
};

// One more reference (atomic increment, full ordering).
inline void retain_record(thread_data_base* record) noexcept { record->ref_count.fetch_add(1); }

// One reference fewer; the last one destroys the record and returns its
// memory to the process heap, on the calling thread.
inline void release_record(thread_data_base* record) noexcept {
    if (record->ref_count.fetch_sub(1) == 1) {
        record->~thread_data_base();
        free_raw_heap_memory(record);
    }
}

}  // namespace detail

// A counted pointer to a record: holding a non-null pointer is one reference.
// Contract level, not for application code. It lives in the namespace
// tavrin rather than detail because the exported private constructor
// thread(intrusive_ptr<detail::thread_data_base>) carries that name in its
// mangled signature.
template <class T>
class intrusive_ptr {
public:
    intrusive_ptr() noexcept = default;
    // Takes a new reference on `p` (if not null).
    intrusive_ptr(T* p) noexcept : p_(p) {
        if (p_) detail::retain_record(p_);
    }
    intrusive_ptr(intrusive_ptr const& o) noexcept : intrusive_ptr(o.p_) {}
    intrusive_ptr(intrusive_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    template <class U>
    intrusive_ptr(intrusive_ptr<U> const& o) noexcept : intrusive_ptr(o.get()) {}

    intrusive_ptr& operator=(intrusive_ptr o) noexcept {
        swap(o);
        return *this;
    }
    ~intrusive_ptr() {
        if (p_) detail::release_record(p_);
    }

    void swap(intrusive_ptr& o) noexcept { std::swap(p_, o.p_); }
    void reset() noexcept { intrusive_ptr().swap(*this); }
    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    T& operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    friend bool operator==(intrusive_ptr const& a, intrusive_ptr const& b) noexcept { return a.p_ == b.p_; }

private:
    T* p_ = nullptr;
};

}  // namespace tavrin
