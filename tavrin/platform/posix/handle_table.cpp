// posix backend: the table of kernel objects and their handles.
#include <sys/mman.h>

#include <new>

#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"

namespace tavrin::platform::posix {

std::atomic<object*> chunks[chunk_count];

namespace {

constexpr std::uint32_t no_index = ~0u;

// What the table keeps of each chunk, under `table_lock`: the head of its
// free objects' list (linked through their `next_free`) and their number,
// and, for a chunk whose pages were given back, a generation at least as
// high as any its objects ever had.
struct chunk_book {
    std::uint32_t free_head = no_index;
    std::uint32_t free_count = 0;
    std::uint32_t generation_floor = 0;
    bool given_back = false;
};

// Guards the books below and each free object's `next_free`.
//
// The relaxed accesses below, argued from the C++ memory model (not from
// x86, which orders more): an object's fields are written either by the
// one thread that owns it at that moment (the thread that took it from the
// free list under `table_lock`, or the one whose release dropped its last
// reference, acq_rel) or before the release store of `state` that opens its
// handle; every other thread reaches the object only through decode or
// retain, whose acquire of `state` (or of the chunk pointer) makes those
// writes visible.
//
// Where objects come from: the lowest chunk with a free object whose pages
// are in place, so that live objects gather in the low chunks and the high
// ones empty out; then a chunk given back, made again; then a new chunk.
// What goes back to the system: a chunk all of whose objects are free,
// beyond kept_free_chunks such chunks, has its pages given back
// (MADV_DONTNEED) and its objects taken off the free lists. The mapping
// stays: a stale handle, a setter or a poll racing a close still reads
// mapped memory, zero pages whose state decodes to nothing. A burst of
// threads thus leaves at most kept_free_chunks chunks of objects resident
// after it ends, and a thread that starts and ends in a loop keeps reusing
// the objects of one chunk without a system call.
std::mutex table_lock;
std::uint32_t chunks_made = 0;
chunk_book books[chunk_count];
// No chunk below this one has a free object in place.
std::uint32_t lowest_free = 0;
// Chunks all of whose objects are free, pages in place.
std::uint32_t wholly_free = 0;
std::uint32_t chunks_given_back = 0;
std::uint32_t free_in_place = 0;

constexpr std::uint32_t kept_free_chunks = 1;
constexpr std::size_t chunk_bytes = sizeof(object) * chunk_size;
static_assert(chunk_bytes % 4096 == 0, "a chunk is whole pages, to be given back whole");

// The object at `index`, whose chunk exists. The chunk pointer is
// dereferenced, so it is loaded with acquire, pairing with the release
// store that published the constructed chunk. (Every caller also holds or
// has held `table_lock` since the index was taken, which orders it too;
// the acquire keeps the lookup sound on its own, as decode's is.)
object& at(std::uint32_t index) noexcept {
    return chunks[index >> chunk_bits].load(std::memory_order_acquire)[index & (chunk_size - 1)];
}

// Links chunk `c` (at `chunk`), all of whose objects are free, into its
// list, each at generation `generation`. Relaxed: a new chunk is published
// by the release store of its pointer after this, one made again reaches
// its next owners through `table_lock`. Under `table_lock`.
void link_chunk(std::uint32_t c, object* chunk, std::uint32_t generation) noexcept {
    std::uint32_t const base = c << chunk_bits;
    for (std::uint32_t i = 0; i < chunk_size; ++i) {
        chunk[i].index = base + i;
        chunk[i].next_free = i + 1 < chunk_size ? base + i + 1 : no_index;
        chunk[i].state.store(std::uint64_t{generation} << generation_shift, std::memory_order_relaxed);
    }
    books[c].free_head = base;
    books[c].free_count = chunk_size;
    free_in_place += chunk_size;
    ++wholly_free;
    if (c < lowest_free) lowest_free = c;
}

// A new chunk, or false when none can be had. Under `table_lock`.
bool make_chunk() noexcept {
    if (chunks_made == chunk_count) return false;
    void* memory = mmap(nullptr, chunk_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    auto* const chunk = static_cast<object*>(memory);
    for (std::uint32_t i = 0; i < chunk_size; ++i)
        new (&chunk[i]) object();
    std::uint32_t const c = chunks_made;
    link_chunk(c, chunk, 1);
    chunks[c].store(chunk, std::memory_order_release);
    ++chunks_made;
    return true;
}

// Makes the lowest chunk given back whole again: its pages read as zeros
// (a zero std::mutex is an unlocked one, a zero word a clear one), so
// only the links and the generations are written, the generations above
// any its objects had, so that no handle of before decodes. False when no
// chunk was given back. Under `table_lock`.
bool take_back_chunk() noexcept {
    if (chunks_given_back == 0) return false;
    for (std::uint32_t c = 0; c < chunks_made; ++c) {
        if (!books[c].given_back) continue;
        books[c].given_back = false;
        --chunks_given_back;
        std::uint32_t generation = books[c].generation_floor + 1;
        if (generation >= generation_limit) generation = 1;
        link_chunk(c, chunks[c].load(std::memory_order_relaxed), generation);
        return true;
    }
    return false;
}

// Gives the pages of chunk `c`, all of whose objects are free, back to the
// system. Under `table_lock`.
void give_back_chunk(std::uint32_t c) noexcept {
    object* const chunk = chunks[c].load(std::memory_order_relaxed);
    std::uint32_t floor = 0;
    for (std::uint32_t i = 0; i < chunk_size; ++i) {
        std::uint32_t const g = generation_of(chunk[i].state.load(std::memory_order_relaxed));
        if (g > floor) floor = g;
    }
    books[c].generation_floor = floor;
    books[c].given_back = true;
    books[c].free_head = no_index;
    books[c].free_count = 0;
    free_in_place -= chunk_size;
    --wholly_free;
    ++chunks_given_back;
    madvise(chunk, chunk_bytes, MADV_DONTNEED);
}

// A free object's index, or no_index when memory is exhausted. Under
// `table_lock`.
std::uint32_t take_free() noexcept {
    while (lowest_free < chunks_made && books[lowest_free].free_count == 0)
        ++lowest_free;
    if (lowest_free == chunks_made) {
        if (!take_back_chunk() && !make_chunk()) return no_index;
    }
    chunk_book& book = books[lowest_free];
    if (book.free_count == chunk_size) --wholly_free;
    std::uint32_t const index = book.free_head;
    book.free_head = at(index).next_free;
    --book.free_count;
    --free_in_place;
    return index;
}

handle encode(std::uint32_t index, std::uint32_t generation) noexcept {
    // A handle is an encoded number that is never dereferenced.
    return reinterpret_cast<handle>(  // NOLINT(performance-no-int-to-ptr)
        (std::uintptr_t(generation) << 32) | (std::uintptr_t(index + 1) << 2));
}

// Returns an object whose last reference went back to the table: the next
// generation, so that every old handle stops decoding, then its chunk's
// free list.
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
    std::uint32_t const c = o.index >> chunk_bits;
    chunk_book& book = books[c];
    o.next_free = book.free_head;
    book.free_head = o.index;
    ++free_in_place;
    if (c < lowest_free) lowest_free = c;
    if (++book.free_count == chunk_size && ++wholly_free > kept_free_chunks) give_back_chunk(c);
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

#if defined(TAVRIN_TEST_SEAMS)
namespace tavrin::platform::seams {

// testing::objects_per_chunk tells tests the size.
static_assert(posix::chunk_size == 256);

object_chunk_counts chunk_counts() noexcept {
    std::lock_guard<std::mutex> hold(posix::table_lock);
    return {posix::chunks_made, posix::chunks_given_back, posix::wholly_free, posix::free_in_place};
}

}  // namespace tavrin::platform::seams
#endif
