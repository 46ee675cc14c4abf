// posix backend: the table of kernel objects and their handles.
#include <new>

#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform::posix {

std::atomic<object*> chunks[chunk_count];

namespace {

constexpr std::uint32_t no_index = ~0u;

// Guards `free_head`, `chunks_made` and each free object's `next_free`.
//
// The relaxed accesses below, argued from the C++ memory model (not from
// x86, which orders more): an object's fields are written either by the
// one thread that owns it at that moment (the thread that took it from the
// free list under `table_lock`, or the one whose release dropped its last
// reference, acq_rel) or before the release store of `state` that opens its
// handle; every other thread reaches the object only through decode or
// retain, whose acquire of `state` (or of the chunk pointer) makes those
// writes visible.
std::mutex table_lock;
std::uint32_t free_head = no_index;
std::uint32_t chunks_made = 0;

// The object at `index`, whose chunk exists. The chunk pointer is
// dereferenced, so it is loaded with acquire, pairing with the release
// store that published the constructed chunk. (Every caller also holds or
// has held `table_lock` since the index was taken, which orders it too;
// the acquire keeps the lookup sound on its own, as decode's is.)
object& at(std::uint32_t index) noexcept {
    return chunks[index >> chunk_bits].load(std::memory_order_acquire)[index & (chunk_size - 1)];
}

// A free object's index, or no_index when memory is exhausted. Under
// `table_lock`.
std::uint32_t take_free() noexcept {
    if (free_head == no_index) {
        if (chunks_made == chunk_count) return no_index;
        object* chunk = new (std::nothrow) object[chunk_size];
        if (!chunk) return no_index;
        std::uint32_t base = chunks_made << chunk_bits;
        for (std::uint32_t i = 0; i < chunk_size; ++i) {
            chunk[i].index = base + i;
            chunk[i].next_free = i + 1 < chunk_size ? base + i + 1 : no_index;
            // Relaxed: published by the release store of the chunk below.
            chunk[i].state.store(std::uint64_t{1} << generation_shift, std::memory_order_relaxed);
        }
        chunks[chunks_made].store(chunk, std::memory_order_release);
        ++chunks_made;
        free_head = base;
    }
    std::uint32_t index = free_head;
    free_head = at(index).next_free;
    return index;
}

handle encode(std::uint32_t index, std::uint32_t generation) noexcept {
    // A handle is an encoded number that is never dereferenced.
    return reinterpret_cast<handle>(  // NOLINT(performance-no-int-to-ptr)
        (std::uintptr_t(generation) << 32) | (std::uintptr_t(index + 1) << 2));
}

// Returns an object whose last reference went back to the table: the next
// generation, so that every old handle stops decoding, then the free list.
// The caller dropped the last reference (acq_rel): nobody else owns the
// object, so its own state is read and written relaxed; the next owner takes
// it from the free list under `table_lock`, which orders these writes
// before its reads. A stale handle's decode racing this sees either the
// old state (handle closed: no decode) or the new (generation differs).
void recycle(object& o) noexcept {
    std::uint32_t generation = generation_of(o.state.load(std::memory_order_relaxed)) + 1;
    if (generation == generation_limit) generation = 1;
    o.state.store(std::uint64_t(generation) << generation_shift, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(table_lock);
    o.next_free = free_head;
    free_head = o.index;
}

}  // namespace

handle open_object(kind type, std::uint32_t traits_bits, std::uint32_t references, object** out) noexcept {
    std::uint32_t index;
    {
        std::lock_guard<std::mutex> hold(table_lock);
        index = take_free();
    }
    if (index == no_index) return nullptr;
    object& o = at(index);
    // Nobody counts as waiting on a free object: every waiter held a
    // reference and let it go before the object was recycled. The stores
    // are relaxed: the release store of `state` below publishes them to
    // whoever decodes the handle.
    o.word.store(0, std::memory_order_relaxed);
    o.resume.store(0, std::memory_order_relaxed);
    o.traits.store(std::uint32_t(type) | traits_bits, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> hold(o.lock);
        o.armed = false;
        o.due_realtime = false;
        o.due_ns = 0;
    }
    o.routine = nullptr;
    o.argument = nullptr;
    // This thread owns the object (see recycle): its own last write.
    std::uint32_t generation = generation_of(o.state.load(std::memory_order_relaxed));
    // Publishing: the handle decodes from here on.
    o.state.store((std::uint64_t(generation) << generation_shift) | open_bit | references,
                  std::memory_order_release);
    *out = &o;
    return encode(index, generation);
}

object* retain(handle h) noexcept {
    object* o = decode(h);
    if (!o) return nullptr;
    std::uint32_t generation = std::uint32_t(reinterpret_cast<std::uintptr_t>(h) >> 32);
    // The first look and a failed compare-exchange may be relaxed: only the
    // successful compare-exchange (acq_rel) takes the reference, and it
    // fails unless it read the latest state.
    std::uint64_t state = o->state.load(std::memory_order_relaxed);
    do {
        if ((state & open_bit) == 0 || generation_of(state) != generation) return nullptr;
    } while (!o->state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    return o;
}

void release(object& o) noexcept {
    if ((o.state.fetch_sub(1, std::memory_order_acq_rel) & reference_mask) == 1) recycle(o);
}

bool close_object(handle h) noexcept {
    object* o = decode(h);
    if (!o) return false;
    std::uint32_t generation = std::uint32_t(reinterpret_cast<std::uintptr_t>(h) >> 32);
    // Relaxed first look and failure: as in retain.
    std::uint64_t state = o->state.load(std::memory_order_relaxed);
    do {
        if ((state & open_bit) == 0 || generation_of(state) != generation) return false;
    } while (!o->state.compare_exchange_weak(state, (state & ~open_bit) - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
    if ((state & reference_mask) == 1) recycle(*o);
    return true;
}

void wake_waiters(object& o) noexcept {
    if (o.waiters.load(std::memory_order_seq_cst) != 0) futex::wake(o.word);
    if (o.parked.load(std::memory_order_seq_cst) == 0) return;
    // The first few sleepers are woken after the list lock is let go, so a
    // woken waiter does not find the lock held when it withdraws from the
    // list. By then it may have left and its park word gone with its stack
    // frame: FUTEX_WAKE on a private word only hashes the address and reads
    // nothing there, so the worst outcome is a spurious wake of a later
    // sleeper on that address, which every futex sleeper must tolerate.
    constexpr unsigned batch = 8;
    futex::word* sleepers[batch];
    unsigned count = 0;
    {
        std::lock_guard<std::mutex> hold(o.lock);
        for (park_node* n = o.parked_head; n; n = n->next) {
            // A sleeper unlinks under this lock before its park returns:
            // poked here, it is still there.
            if (n->poked) {
                n->poked->poke();
                continue;
            }
            if (n->owner->signal.exchange(1, std::memory_order_seq_cst) != 2) continue;
            if (count < batch)
                sleepers[count++] = &n->owner->signal;
            else
                futex::wake(n->owner->signal, 1);
        }
    }
    for (unsigned i = 0; i < count; ++i)
        futex::wake(*sleepers[i], 1);
}

}  // namespace tavrin::platform::posix

namespace tavrin::platform {

void close_handle(handle h) noexcept {
    if (!is_real_handle(h)) return;
    seams::forget_timer(h);
    if (posix::close_object(h)) seams::count_handles(-1);
}

}  // namespace tavrin::platform
