// posix backend: threads, created suspended or running, and their handles.
//
// The new thread holds a reference on its own object. It waits for the
// resume word before it runs the routine (without a syscall when resume
// came first, or when it was made running: the word is then 1 already).
// The handle is signalled (word 0 -> 1, waiters woken, the thread's
// reference dropped) as the last thing the library does on the thread:
// from the library's pthread key in glibc's last round of key destructors,
// after the thread's C++ thread_local destructors, every other key
// destructor and the thread-detach notification of whatever those stored
// (loader_posix.cpp says exactly what that covers). So a join, a timed join
// or a wait on the handle returns only once the thread runs nothing more of
// the program's. The handle stays valid, and signalled, until it is closed.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tavrin/platform/internal/sanitizer.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/objects.hpp"
#include "tavrin/platform/posix/thread_block.hpp"
#include "tavrin/platform/posix/thread_end.hpp"

namespace tavrin::platform {

static_assert(std::is_same_v<pthread_t, native_thread_type>, "native_thread_type must be pthread_t");

using seams::service;

namespace {

// Thread identifiers handed out so far; the next one is this plus one,
// skipping 0 when the count wraps. Relaxed: an identifier orders nothing,
// the fetch-add alone keeps two live threads from sharing one.
std::atomic<std::uint32_t> last_thread_id{0};

std::uint32_t next_thread_id() noexcept {
    std::uint32_t id = last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
    return id != 0 ? id : last_thread_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

void wait_for_resume(posix::object& self) noexcept {
    std::uint32_t seen = 0;
    // 0 -> 2 says "asleep, wake me"; a 1 already there means resumed.
    if (!self.resume.compare_exchange_strong(seen, 2, std::memory_order_acq_rel) && seen == 1) return;
    while (self.resume.load(std::memory_order_acquire) != 1)
        posix::futex::wait(self.resume, 2, nullptr);
}

// Everything the thread ran (its body, exit functions, storage cleanups,
// thread_local and key destructors) is ordered before a wait that sees the
// end, in a ThreadSanitizer runtime's view too (take, wait.cpp).
void signal_ended(posix::object& self) noexcept {
    posix::deliver_thread_detach();
    sanitizer::release(&self);
    self.word.store(1, std::memory_order_seq_cst);
    posix::wake_waiters(self);
    posix::release(self);
}

void* thread_start(void* raw) {
    posix::object& self = *static_cast<posix::object*>(raw);
    // Without the key (it could not be made, or glibc had no room for the
    // value) the handle is signalled when the routine returns, before the
    // thread_local and key destructors run.
    bool const signal_at_key = posix::arm_thread_end(&self);
    wait_for_resume(self);
    self.routine(self.argument);
    posix::deliver_thread_detach();
    if (!signal_at_key) signal_ended(self);
    return nullptr;
}

}  // namespace

namespace posix {

void thread_ended(void* object) noexcept { signal_ended(*static_cast<posix::object*>(object)); }

}  // namespace posix

namespace {

// Makes the object and the thread. A thread made running has its resume
// word at 1 from the start, so it passes wait_for_resume with one failed
// compare-exchange; the handle and identifier are written before
// pthread_create, which orders them before anything the thread does, and
// put back if the thread cannot be made.
handle spawn(thread_routine routine, void* argument, std::uint32_t* thread_id, handle* handle_slot,
             std::size_t stack_size) noexcept {
    if (seams::should_fail(service::create_thread)) return nullptr;
    posix::object* o;
    // Two references: the handle and the thread itself.
    handle h = posix::open_object(posix::kind::thread, 0, 2, &o);
    if (!h) return nullptr;
    o->routine = routine;
    o->argument = argument;
    // Relaxed: pthread_create orders it before the new thread's first look.
    if (handle_slot) o->resume.store(1, std::memory_order_relaxed);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        posix::release(*o);
        posix::close_object(h);
        return nullptr;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        // The kernel refuses sizes below the minimum: give at least that,
        // in whole pages. A size whose round-up would pass the top of
        // size_t cannot be had at all (and must not wrap to a small one),
        // nor can one glibc refuses.
        std::size_t const page = std::size_t(sysconf(_SC_PAGESIZE));
        std::size_t size =
            stack_size < std::size_t(PTHREAD_STACK_MIN) ? std::size_t(PTHREAD_STACK_MIN) : stack_size;
        bool const fits = size <= SIZE_MAX - (page - 1);
        if (fits) size = (size + page - 1) / page * page;
        if (!fits || pthread_attr_setstacksize(&attr, size) != 0) {
            pthread_attr_destroy(&attr);
            posix::release(*o);
            posix::close_object(h);
            return nullptr;
        }
    }
    std::uint32_t const old_id = thread_id ? *thread_id : 0;
    handle const old_handle = handle_slot ? *handle_slot : nullptr;
    if (thread_id) *thread_id = next_thread_id();
    if (handle_slot) *handle_slot = h;
    pthread_t t;
    int rc = pthread_create(&t, &attr, thread_start, o);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        if (thread_id) *thread_id = old_id;
        if (handle_slot) *handle_slot = old_handle;
        posix::release(*o);  // the thread's reference
        posix::close_object(h);
        return nullptr;
    }
    o->native = t;
    seams::count_handles(1);
    return h;
}

}  // namespace

handle create_suspended_thread(thread_routine routine, void* argument, std::uint32_t* thread_id,
                               std::size_t stack_size) noexcept {
    return spawn(routine, argument, thread_id, nullptr, stack_size);
}

handle create_thread(thread_routine routine, void* argument, handle* handle_slot,
                     std::uint32_t* thread_id) noexcept {
    return spawn(routine, argument, thread_id, handle_slot, 0);
}

native_thread_type native_thread(handle thread) noexcept {
    posix::object* o = posix::decode(thread);
    return o && o->type() == posix::kind::thread ? o->native : 0;
}

namespace {

// The first 15 bytes of `name` (the kernel's limit, 16 with the null), cut
// before a UTF-8 sequence that would not fit whole.
void cut_name(char const* name, char (&out)[16]) noexcept {
    std::size_t n = std::strlen(name);
    if (n > 15) {
        n = 15;
        // Back off over continuation bytes (10xxxxxx) to the lead byte of
        // the sequence cut in two, and drop it too.
        if ((static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u) {
            while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0u) == 0x80u)
                --n;
        }
    }
    std::memcpy(out, name, n);
    out[n] = '\0';
}

}  // namespace

void set_thread_name(handle thread, char const* name) noexcept {
    posix::object* o = posix::decode(thread);
    if (!o || o->type() != posix::kind::thread || !name) return;
    char cut[16];
    cut_name(name, cut);
    pthread_setname_np(o->native, cut);
}

void set_current_thread_name(char const* name) noexcept {
    if (!name) return;
    char cut[16];
    cut_name(name, cut);
    pthread_setname_np(pthread_self(), cut);
}

// glibc 2.36 declares gettid; the system call is the same on every libc.
std::uint64_t current_os_thread_id() noexcept { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

void resume_thread(handle thread) noexcept {
    posix::object* o = posix::decode(thread);
    if (!o || o->type() != posix::kind::thread) return;
    if (o->resume.exchange(1, std::memory_order_acq_rel) == 2) posix::futex::wake(o->resume, 1);
}

}  // namespace tavrin::platform
