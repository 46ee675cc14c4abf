// posix backend: kernel objects (events, waitable timers, thread handles)
// and the waits on them.
//
// A first, deliberately simple implementation: one process-wide mutex and
// condition variable guard every object; every change wakes every waiter,
// which then looks again. Correct, not fast.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tavrin/platform/kernel.hpp"
#include "tavrin/platform/posix/thread_block.hpp"
#include "tavrin/platform/seams_internal.hpp"

namespace tavrin::platform {

using seams::service;

namespace {

enum class kind : std::uint8_t { free, event, timer, thread };

using steady = std::chrono::steady_clock;
using system = std::chrono::system_clock;

// One record serves every kind: `type` decides which of the fields below mean anything, while
// `signalled`, `references` and `generation` are shared by all. Read and written under `lock`.
struct object {
    kind type = kind::free;
    bool manual_reset = false;
    bool signalled = false;
    // Timers: armed, due on the steady clock (relative) or the system clock.
    bool armed = false;
    bool due_is_system = false;
    steady::time_point due_steady{};
    system::time_point due_system{};
    // Threads: resumed; the routine and its argument.
    bool resumed = false;
    thread_routine routine = nullptr;
    void* argument = nullptr;
    // Open handles plus one for a running thread.
    int references = 0;
    // Goes up each time the slot is freed, so a handle made for an earlier occupant no longer
    // matches in decode.
    std::uint32_t generation = 1;
    std::uint32_t index = 0;
};

std::mutex lock;
std::condition_variable changed;
std::deque<object> table;  // never shrinks; elements never move
// Head of the list of free slots, ~0u when it is empty. The links are kept in the free slots' own
// `argument` fields.
std::uint32_t free_head = ~0u;
std::atomic<std::uint32_t> next_thread_id{1};

// Generation in the upper 32 bits, index + 1 shifted left by two in the lower. Index 2 with
// generation 3 gives 0x30000000C. The plus one keeps the lower half from being zero, which decode
// rejects.
handle encode(std::uint32_t index, std::uint32_t generation) {
    return reinterpret_cast<handle>((std::uintptr_t(generation) << 32) | (std::uintptr_t(index + 1) << 2));
}

// The object behind `h`, or null for a closed or bogus handle. Under `lock`.
object* decode(handle h) {
    auto v = reinterpret_cast<std::uintptr_t>(h);
    if ((v & 3) != 0) return nullptr;
    std::uint64_t low = (v & 0xFFFFFFFFu) >> 2;
    if (low == 0 || low > table.size()) return nullptr;
    object& o = table[low - 1];
    if (o.type == kind::free || o.generation != std::uint32_t(v >> 32)) return nullptr;
    return &o;
}

// Call under `lock`. Takes a freed slot before growing the table and returns the object with one
// reference, the handle's.
handle make(kind type, object** out) {
    std::uint32_t index;
    if (free_head != ~0u) {
        index = free_head;
        // The link must be read before the reset below wipes `argument`.
        free_head = std::uint32_t(reinterpret_cast<std::uintptr_t>(table[index].argument));
    } else {
        index = std::uint32_t(table.size());
        table.emplace_back();
    }
    object& o = table[index];
    // Carried across the reset: starting again at 1 could bring old handles to this slot back to
    // life.
    std::uint32_t generation = o.generation;
    o = object{};
    o.generation = generation;
    o.index = index;
    o.type = type;
    o.references = 1;
    *out = &o;
    return encode(index, generation);
}

void drop(object& o) {
    if (--o.references > 0) return;
    std::uint32_t index = o.index;
    o.type = kind::free;
    // Wraps from 0xFFFFFFFF to 1, so 0 is never a live generation.
    o.generation = o.generation + 1 == 0 ? 1 : o.generation + 1;
    o.argument = reinterpret_cast<void*>(std::uintptr_t(free_head));
    free_head = index;
}

// Nothing fires a timer in the background: its expiry is noticed here, when a waiter looks, and
// then stays in `signalled` until consumed or set again.
bool is_signalled(object& o, steady::time_point now_steady, system::time_point now_system) {
    if (o.type == kind::timer && o.armed && !o.signalled) {
        if (o.due_is_system ? now_system >= o.due_system : now_steady >= o.due_steady) o.signalled = true;
    }
    return o.signalled;
}

// Applies the effect of a satisfied wait. An auto-reset event lets one waiter through;
// manual-reset events and threads stay signalled. A timer must be disarmed too, or its past due
// time would signal it again at the next look.
void consume(object& o) {
    if (o.type == kind::event && !o.manual_reset) o.signalled = false;
    if (o.type == kind::timer) {
        o.signalled = false;
        o.armed = false;
    }
}

}  // namespace

handle create_event(bool manual_reset, bool initially_set) noexcept {
    if (seams::should_fail(service::create_event)) return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    object* o;
    handle h = make(kind::event, &o);
    o->manual_reset = manual_reset;
    o->signalled = initially_set;
    seams::count_handles(1);
    return h;
}

void set_event(handle event) noexcept {
    std::lock_guard<std::mutex> hold(lock);
    object* o = decode(event);
    if (!o || o->type != kind::event) return;
    o->signalled = true;
    // Wakes everyone even for an auto-reset event: the first waiter to get the lock consumes it,
    // and the others find it clear and sleep again.
    changed.notify_all();
}

void reset_event(handle event) noexcept {
    std::lock_guard<std::mutex> hold(lock);
    object* o = decode(event);
    if (o && o->type == kind::event) o->signalled = false;
}

// Returns the lowest index that is signalled and consumes that object alone; the others keep their
// state.
std::uint32_t wait_any(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    if (count == 0 || count > 3) return wait_failed;
    auto limit = steady::now() + std::chrono::milliseconds(milliseconds);
    std::unique_lock<std::mutex> hold(lock);
    object* objects[3];
    for (std::uint32_t i = 0; i < count; ++i) {
        objects[i] = decode(handles[i]);
        if (!objects[i]) return wait_failed;
    }
    for (;;) {
        auto now_steady = steady::now();
        auto now_system = system::now();
        for (std::uint32_t i = 0; i < count; ++i) {
            if (objects[i]->type == kind::free) return wait_failed;
            if (is_signalled(*objects[i], now_steady, now_system)) {
                consume(*objects[i]);
                return i;
            }
        }
        // Tested after the objects, so a timeout of 0 still polls each of them once, and a
        // signalled object wins over an expired limit.
        if (milliseconds != infinite && now_steady >= limit) return wait_timeout;
        // Sleeps until the limit or the earliest armed timer, whichever comes first. With a 500 ms
        // limit and a timer due in 200 ms, the sleep ends at 200 ms and the next pass finds the
        // timer signalled.
        auto wake = milliseconds == infinite ? steady::time_point::max() : limit;
        for (std::uint32_t i = 0; i < count; ++i) {
            object& o = *objects[i];
            if (o.type != kind::timer || !o.armed) continue;
            // A system-clock due time is turned into a steady one by the distance still to go,
            // worked out afresh on each pass.
            auto due = o.due_is_system ? now_steady + (o.due_system - now_system) : o.due_steady;
            if (due < wake) wake = due;
        }
        if (wake == steady::time_point::max()) changed.wait(hold);
        else changed.wait_until(hold, wake);
    }
}

std::uint32_t wait_one(handle h, std::uint32_t milliseconds) noexcept { return wait_any(1, &h, milliseconds); }

handle create_timer() noexcept {
    if (seams::should_fail(service::create_timer)) return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    object* o;
    handle h = make(kind::timer, &o);
    seams::count_handles(1);
    return h;
}

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::int64_t epoch_1601_to_1970 = 116444736000000000ll;

bool set_timer(handle timer, std::int64_t due_time) noexcept {
    if (seams::should_fail(service::set_timer)) return false;
    std::lock_guard<std::mutex> hold(lock);
    object* o = decode(timer);
    if (!o || o->type != kind::timer) return false;
    o->armed = true;
    o->signalled = false;
    if (due_time < 0) {
        o->due_is_system = false;
        // Negative means relative, in 100-ns units: -10000000 becomes 1000000000 ns, one second
        // from now.
        o->due_steady = steady::now() + std::chrono::nanoseconds(-(due_time / 1) * 100);
    } else {
        o->due_is_system = true;
        o->due_system = system::time_point(std::chrono::duration_cast<system::duration>(
            std::chrono::nanoseconds((due_time - epoch_1601_to_1970) * 100)));
    }
    // Threads already waiting chose their wake-up time from the old setting and must work it out
    // again.
    changed.notify_all();
    return true;
}

namespace {

void* thread_start(void* raw) {
    object& self = *static_cast<object*>(raw);
    thread_routine routine;
    void* argument;
    {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate covers a resume that came before this thread got here.
        changed.wait(hold, [&] { return self.resumed; });
        routine = self.routine;
        argument = self.argument;
    }
    routine(argument);
    posix::deliver_thread_detach();
    std::lock_guard<std::mutex> hold(lock);
    self.signalled = true;
    changed.notify_all();
    // Comes last: this may free the slot, after which `self` can belong to another object.
    drop(self);
    return nullptr;
}

}  // namespace

handle create_suspended_thread(thread_routine routine, void* argument, std::uint32_t* thread_id) noexcept {
    if (seams::should_fail(service::create_thread)) return nullptr;
    std::unique_lock<std::mutex> hold(lock);
    object* o;
    handle h = make(kind::thread, &o);
    o->manual_reset = true;
    o->routine = routine;
    o->argument = argument;
    // Set before the thread exists. The new thread also needs `lock` to go on, so it cannot pass
    // its first wait until this function lets go.
    o->references = 2;  // the handle and the running thread
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, thread_start, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was made to give back its reference, so the count is cut to one and the drop
        // frees the slot.
        o->references = 1;
        drop(*o);
        return nullptr;
    }
    *thread_id = next_thread_id++;
    seams::count_handles(1);
    return h;
}

void resume_thread(handle thread) noexcept {
    std::lock_guard<std::mutex> hold(lock);
    object* o = decode(thread);
    if (!o || o->type != kind::thread) return;
    o->resumed = true;
    changed.notify_all();
}

void close_handle(handle h) noexcept {
    if (!is_real_handle(h)) return;
    std::lock_guard<std::mutex> hold(lock);
    object* o = decode(h);
    if (!o) return;
    seams::count_handles(-1);
    // A closed handle no longer names the object, even if it lives on.
    drop(*o);
}

}  // namespace tavrin::platform
