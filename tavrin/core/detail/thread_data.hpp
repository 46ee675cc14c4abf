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

// The multipliers a storage index may hash with (storage_multiplier):
// odd, with their bits spread over the whole word. A new record starts with
// the first; the library moves its index to another when that one sends
// too many of the keys held away from their home places.
inline constexpr std::uint32_t storage_multipliers[] = {
    0x9E3779B1u, 0x85EBCA77u, 0xC2B2AE3Du, 0x27D4EB2Fu, 0x165667B1u, 0xCC9E2D51u, 0x1B873593u, 0x7FEB352Du,
    0x846CA68Bu, 0x2C1B3C6Du, 0x297A2D39u, 0xD168AAADu, 0xAF723597u, 0x68E31DA5u, 0xB5297A4Du, 0x1B56C4E9u,
};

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
//   interrupt_event    auto-reset; set by any thread, waited on by the
//                      record's own thread alone, whose waits take its
//                      sets: the kernel's wake for the owner's waits
//   exit_list,
//   storage_list,
//   interrupt_enabled  the record's own thread only, no lock
//   kernel_id          written by the thread-creation call, read by nobody
//   wake_event         the sleeper's event (win32): made by the record's
//                      own thread before its first park; set by posters
//   interrupt_generation
//                      any thread, atomic read-modify-write; read by the
//                      record's own thread
//   seen_generation    the record's own thread only, no lock
//   storage_slots, storage_shift, storage_multiplier, storage_count,
//   storage_inline     the record's own thread only, no lock
//   stop_word          any thread, atomic read-modify-write
//   interrupt_state    any thread, atomic read-modify-write; brought back
//                      to 0 only by the record's own thread
//   stop_scope         the record's own thread only, no lock
//   wake_word          the sleeper's word: any thread, atomic
//                      read-modify-write; parked on by the record's own
//                      thread
//   descriptor_waker   made and closed by the record's own thread, under
//                      descriptor_lock; poked by posts under descriptor_lock
//   descriptor_waiting written by the record's own thread, read by posts
//   registry_prev, registry_next, registry_name, os_thread_id, registry_state
//                      under the registry's lock only (core/internal/registry.hpp)
//   waiting            written by the record's own thread, read by any
//                      (core/detail/wait_record.hpp)
//
// The two generation fields follow the fixed fields; nothing before them
// moves. Together with interrupt_state they let the owner see "nothing
// new" without a read of the word, and inline code without a call:
//   - whoever adds to interrupt_state (a post, a scope's claim) then sets
//     the event, THEN increments interrupt_generation (seq_cst). A
//     generation that counts a change is only ever read after that change.
//   - The owner keeps in seen_generation a generation g that it read
//     (acquire) before a look that found interrupt_state 0. Every change
//     counted in g came before that look, so it was gone already (only the
//     owner takes the word back to 0); a change not counted in g increments
//     the generation later. Hence: interrupt_generation == seen_generation
//     means no request is pending, and the owner may answer at once.
//   - Incrementing before the change would lose a request: the owner could
//     read the new generation, look before the change, find nothing and
//     remember that generation, after which the change is never looked at.
// A stale seen_generation only costs one look at the word. The counter
// wraps after 2^32 changes; a wrap lands on seen_generation only if exactly
// a multiple of 2^32 of them arrive between two looks of the owner.
// The protocol is checked exhaustively by tools/models/interruption_poll.pml.
//
// The storage index, also beside the fixed fields, finds an entry of
// storage_list by key in constant time: an open-addressed table with
// linear probing of 2^(32 - storage_shift) places (storage_inline, or a
// table from the raw heap once more keys live), at most three quarters
// full, holding every entry of the list whose key is not null. A key's
// home place is the top bits of its folded address times
// storage_multiplier, an odd number the record picks among a few so that
// the keys it holds rarely share a home: keys made in a row lie at a
// fixed stride, and one fixed multiplier sends some strides' keys to the
// same few places (a read then probes, and mispredicts). The list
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
    // With wake_word, the thread's sleeper (platform/internal/sleeper.hpp),
    // the one thing a library wait parks the thread on. On win32 its
    // auto-reset event, made by the own thread before its first park and
    // closed with the record, so a poster that holds a reference to the
    // record never sets a closed handle; null on posix, which parks on the
    // word alone.
    void* wake_event;
    std::atomic<std::uint32_t> interrupt_generation;  // requests made so far, counted after each set
    std::uint32_t seen_generation;      // see above; the owner's last generation without a request
    storage_index_slot* storage_slots;  // storage_inline, a raw-heap table, or null (end begun)
    std::uint32_t storage_shift;        // 32 - log2 of the number of places
    std::uint32_t storage_multiplier;   // odd; the home places' hash (see above)
    storage_index_slot storage_inline[storage_inline_slots];
    // The thread's stop state, two words (tavrin/thread/stop_token.hpp
    // tells the model; tools/models/stop_once.pml checks the first,
    // tools/models/stop_state.pml the second).
    //
    // stop_word: the sticky stop.
    //   +--------------------------------------------+---+---+
    //   | address of the thread's stop_state_base    | I | B |
    //   +--------------------------------------------+---+---+
    //     bits 2..: null until the thread's token or source is first asked
    //       for, installed by compare-exchange from null and kept until the
    //       record ends (raw-heap memory: aligned at least 8);
    //     I (bit 1): an interrupt() makes the post for the stop: the
    //       state's callback posts nothing;
    //     B (bit 0): a stop was requested before the state existed; set by
    //       compare-exchange only while the address is null, so it never
    //       changes once a state is installed. The installer stops its
    //       source before it hands the state out, and its callback then
    //       posts nothing (the stop that set B posted).
    //   The stop is requested by one compare-and-set: of B while no state
    //   exists, of the source's own state after. Orders: seq_cst throughout.
    //   The install's compare-exchange publishes the built state to every
    //   load that finds its address (release and acquire would do); B and
    //   the install are compare-exchanges of one word, so exactly one of
    //   them finds the other: the installer sees B and stops its source, or
    //   B's setter fails, sees the state and stops the source itself.
    std::atomic<std::uintptr_t> stop_word;
    // interrupt_state: the thread's interruption requests.
    //   +--------------------------------------------------+---+
    //   | claims x 2: live scopes whose token has stopped  | P |
    //   +--------------------------------------------------+---+
    //     P (bit 0): a consumable request (interrupt(), the thread's stop),
    //       set by any thread, taken by the owner's delivery;
    //     bits 1..: added by an interrupt_on_stop scope's callback when its
    //       token stops, taken away by the scope as it ends; a level that
    //       every delivery leaves in place.
    //   Nonzero means a request is pending. Whoever adds to the word
    //   (fetch_or, fetch_add) then sets interrupt_event and increments
    //   interrupt_generation; the owner alone brings it back to 0
    //   (fetch_and, fetch_sub) and resets nothing. Orders: seq_cst. The add
    //   is sequenced before the increment, a seq_cst read-modify-write, so
    //   the owner's acquire load that sees the count sees the add (the
    //   inline check). The event is auto-reset and only the owner waits on
    //   it: a word that is not 0 has its set in the event, or in the hands
    //   of the owner's wait that took it, which sets it again when it
    //   returns with the word still not 0 (a claim that its delivery
    //   leaves, a request it does not deliver). A set may come after the
    //   owner's look, or stay after a poll's delivery, and find the word 0:
    //   a wait woken by it takes it, finds nothing to deliver and waits on.
    std::atomic<std::uint32_t> interrupt_state;
    // The storage index's number of keys, here where a 64-bit record has
    // room for it: the inline read never looks at it.
    std::uint32_t storage_count;
    // The innermost this_thread::interrupt_on_stop scope alive on the
    // thread, or null.
    void* stop_scope;
    // The sleeper's word: bit 0 poked (an interruption request was posted
    // since the last park that watched for one), bit 1 parked (the own
    // thread is inside a park), bits 2..31 the posts not yet taken (a
    // notify's hand-over), in units of 4. Every change is a seq_cst
    // read-modify-write; see platform/internal/sleeper.hpp.
    std::atomic<std::uint32_t> wake_word;
    // The platform's waker of the record's own thread for its waits on
    // descriptors (posix: an eventfd), or -1: made at the thread's first
    // such wait with interruption enabled, closed at the thread's end (or
    // with the record, for one made later). Written (made, closed) under
    // descriptor_lock, and poked under it, so a post never writes a
    // descriptor the thread's end closed.
    std::atomic<int> descriptor_waker;
    // 1 while the record's own thread waits on descriptors beside its
    // waker, 0 otherwise. The owner stores 1 (seq_cst) before it looks for
    // a pending request (a seq_cst load of interrupt_generation); a post
    // loads it (seq_cst) after its increment and then pokes the waker.
    // Either the owner's look finds the request, or the post finds the 1.
    std::atomic<std::uint32_t> descriptor_waiting;
    // Taken (exchange to 1, yielding while taken) around every write,
    // close and poke of descriptor_waker.
    std::atomic<std::uint32_t> descriptor_lock;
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

    // ref_count 0, no thread handle, a new auto-reset interruption event
    // (not signalled), empty lists, interruption enabled, both generations
    // 0 (no request made, none pending), no stop state, no stop requested,
    // no scope, a sleeper with nothing posted and no event yet, no
    // descriptor waker, in no registry, no name, not waiting. Raises
    // thread_resource_error when the event cannot be made.
    thread_data_base();
    thread_data_base(thread_data_base const&) = delete;
    thread_data_base& operator=(thread_data_base const&) = delete;

    // Destroys the stop state (first: its callback posts to the
    // interruption event), closes a descriptor waker the thread's end left,
    // the wake event, the interruption event, then the thread handle (each
    // only when it is a real handle), frees a storage index table that the
    // thread's end did not give up, leaves the registry if it is still
    // there, and frees the name. Neither frees the record's memory nor
    // touches the lists: they are emptied by the thread's end-of-thread
    // cleanup.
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
