// posix backend, internal: the kernel objects (events, waitable timers,
// thread handles) and the table their handles name.
//
// Memory. Objects live in chunks, each its own mapping, made on demand and
// never unmapped, so an object's address, and the futex word in it, stays
// valid for the life of the process: a waiter, a setter or a poll racing a
// close can touch a stale object but never unmapped memory. A freed object
// goes on its chunk's free list and is reused with the next generation; the
// pages of a chunk whose objects are all free go back to the system once
// more than one such chunk is kept (handle_table.cpp).
//
// Handles. A handle is not a pointer: it encodes a table index and the
// generation of the object at that index, (generation << 32) |
// ((index + 1) << 2). Decoding checks the bounds, that the chunk exists,
// that the object's handle is still open and that the generations agree,
// so a closed, stale or made-up value (null and all-ones included) decodes
// to nothing and is never dereferenced as an address.
//
// Lifetime. An object is reference-counted: its one handle holds a
// reference until closed; a blocking wait holds one while it sleeps (as a
// kernel wait does, so closing a handle under a waiter does not pull the
// object away from it); a thread holds one on its own thread object until
// it has signalled it. The last reference returns the object to the free
// list.
#pragma once

static_assert(sizeof(void*) == 8, "the posix backend encodes handles in 64 bits");

#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/sleeper.hpp"
#include "tavrin/platform/posix/futex.hpp"

namespace tavrin::platform::posix {

enum class kind : std::uint32_t { none = 0, event = 1, timer = 2, thread = 3 };

// The park word of a thread waiting on several objects without futex_waitv,
// on that thread's stack for the length of the wait.
struct parking {
    // 0: the waiter is looking at its objects; 2: it is about to sleep or
    // sleeps on this word; 1: an object changed since the waiter last
    // cleared it. The waiter stores 0 before each look and moves 0 -> 2 by
    // compare-exchange before it sleeps (a 1 found there sends it to look
    // again). A changing object exchanges in 1, under its list lock, and
    // makes the wake syscall only when it took out a 2. All seq_cst, the
    // looks between the clear and the 0 -> 2 step too: a change the look
    // missed then always leaves a 1 that the 0 -> 2 step sees, or takes
    // out the 2 and wakes (argument at blocking_wait::run).
    futex::word signal{0};
};

// One entry of an object's list of parked waiters: a multi-object wait's
// park word, or a thread's sleeper (a join parked on it), which a change of
// the object pokes under the object's lock.
struct park_node {
    parking* owner = nullptr;
    sleeper* poked = nullptr;
    park_node* prev = nullptr;
    park_node* next = nullptr;
};

struct alignas(64) object {
    // The futex word that waiters sleep on. Its meaning depends on the kind:
    //   event:  bit 0 set = signalled; other bits always 0.
    //   timer:  a sequence, +1 at every set_timer, so that a waiter that saw
    //           the old arming and sleeps on the old value is woken to look
    //           at the new due time. Signalled-ness lives under `lock`.
    //   thread: 0 while the thread runs, 1 from the moment it has ended.
    // Changes are seq_cst (read-modify-writes, and the one store of an
    // ending thread) followed by seq_cst loads of `waiters` and `parked`; a
    // waiter counts itself in one of them (seq_cst) and then looks at
    // `word` with seq_cst loads. With both sides seq_cst, either the
    // changer sees the waiter counted (and wakes it) or the waiter's look
    // sees the change, in the C++ model and so on any processor (the full
    // argument is at blocking_wait::run in wait.cpp); the kernel's own
    // compare of the slept-on word closes the window up to the sleep.
    // Taking an event or a thread state needs (at least) acquire, so what
    // the setter wrote before setting is visible to the thread that got
    // through; polls without a registration may stay acquire.
    futex::word word{0};
    // Threads inside a blocking wait that sleep on `word` itself (one
    // object, or futex_waitv). Parked waiters are counted in `parked`.
    std::atomic<std::uint32_t> waiters{0};
    // bits 0..31: references; bit 32: the handle is open; bits 33..63: the
    // generation (1..2^31-1, 0 never used). Changed by compare-exchange
    // (open a handle, retain, close) and fetch-sub (release), acq_rel: the
    // release that drops the last reference sees every earlier use complete
    // before the object goes back to the free list. A decode's acquire load
    // sees the fields written before the handle was published.
    std::atomic<std::uint64_t> state{0};
    // bits 0..7: the kind; bit 8: manual reset. Written before the handle is
    // published; relaxed loads suffice after the acquire of `state`.
    std::atomic<std::uint32_t> traits{0};
    // Waiters of the park-word path registered on `parked_head`. Changed
    // under `lock` with seq_cst, read by changers without the lock after
    // they changed `word`: the same argument as for `waiters`.
    std::atomic<std::uint32_t> parked{0};

    // Guards `parked_head` and the timer's arming.
    std::mutex lock;
    park_node* parked_head = nullptr;

    // Timers, under `lock`: armed and not yet consumed; the due time in
    // nanoseconds on CLOCK_REALTIME (absolute UTC) or CLOCK_MONOTONIC.
    bool armed = false;
    bool due_realtime = false;
    std::int64_t due_ns = 0;

    // Threads: 0 created suspended, 2 the new thread sleeps waiting to be
    // resumed, 1 resumed (from the start for a thread made running).
    // resume_thread exchanges in 1 and wakes only if it took out a 2; the
    // new thread moves 0 -> 2 by compare-exchange before it sleeps, so the
    // wake is never lost and no syscall is made when the resume comes
    // first. acq_rel on both, so the routine and argument written before
    // creation are seen.
    // One word, read-modify-writes only: its modification order alone
    // decides which comes first, so no fence is needed.
    futex::word resume{0};
    thread_routine routine = nullptr;
    void* argument = nullptr;
    // Threads: the pthread_t, written by the creator before the handle is
    // handed out, read by whoever holds the handle after that.
    native_thread_type native = 0;

    // The table's free list, under the table lock.
    std::uint32_t next_free = 0;
    std::uint32_t index = 0;

    kind type() const noexcept { return kind(traits.load(std::memory_order_relaxed) & 0xFFu); }
    bool manual_reset() const noexcept { return (traits.load(std::memory_order_relaxed) & 0x100u) != 0; }
};

// ---- The table ------------------------------------------------------------

// A new object of `type` with its handle open and one reference (two for a
// thread: the handle and the thread), or null when no memory is left.
// The caller fills in the kind's fields before it hands the handle out.
handle open_object(kind type, std::uint32_t traits_bits, std::uint32_t references, object** out) noexcept;

inline constexpr std::uint32_t chunk_bits = 8;
inline constexpr std::uint32_t chunk_size = 1u << chunk_bits;  // objects per chunk
inline constexpr std::uint32_t chunk_count = 1u << 14;         // up to 4,194,304 objects

inline constexpr std::uint64_t reference_mask = 0xFFFFFFFFull;
inline constexpr std::uint64_t open_bit = 1ull << 32;
inline constexpr unsigned generation_shift = 33;
inline constexpr std::uint32_t generation_limit = 1u << 31;  // generations are 1..2^31-1

inline std::uint32_t generation_of(std::uint64_t state) noexcept {
    return std::uint32_t(state >> generation_shift);
}

// Chunk pointers: null until made, then never changed. Stored with release
// under the table's lock after the chunk's objects are constructed; the
// acquire load in decode then sees constructed objects.
extern std::atomic<object*> chunks[chunk_count];

// The object named by an open handle, without taking a reference (for
// polls and setters: one chunk load and one state load), or null. Inline:
// it is most of the cost of the interruption poll.
inline object* decode(handle h) noexcept {
    auto v = reinterpret_cast<std::uintptr_t>(h);
    std::uint32_t low = std::uint32_t(v) >> 2;
    std::uint32_t generation = std::uint32_t(v >> 32);
    if ((v & 3u) != 0 || low == 0 || generation == 0 || generation >= generation_limit) return nullptr;
    std::uint32_t index = low - 1;
    if ((index >> chunk_bits) >= chunk_count) return nullptr;
    object* chunk = chunks[index >> chunk_bits].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    object& o = chunk[index & (chunk_size - 1)];
    std::uint64_t state = o.state.load(std::memory_order_acquire);
    if ((state & open_bit) == 0 || generation_of(state) != generation) return nullptr;
    return &o;
}
// The same, taking a reference that `release` drops; null if not open.
object* retain(handle h) noexcept;
void release(object& o) noexcept;
// Closes the handle: it no longer decodes, and its reference goes. False
// when `h` does not name an open handle.
bool close_object(handle h) noexcept;

// ---- Waking ---------------------------------------------------------------

// Wakes every thread waiting on `o` after `word` changed: the futex sleepers
// and every parked waiter that sleeps. Nothing when no waiter is counted
// (then no syscall is made).
void wake_waiters(object& o) noexcept;

// ---- Clocks ---------------------------------------------------------------

inline std::int64_t now_ns(clockid_t clock) noexcept {
    timespec ts;
    clock_gettime(clock, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline constexpr std::int64_t no_deadline = INT64_MAX;

}  // namespace tavrin::platform::posix
