// posix backend: the loader's notifications.
//
// Process attach and detach come from the shared object's constructor and
// destructor. On exit (or unload) the destructor runs before the object's
// C++ static destructors, as DllMain's process detach does on win32.
// Thread detach comes from a pthread key whose value a thread gets the first
// time it stores a non-null thread-local value; glibc calls its destructor
// on the ending thread, after the thread's C++ thread_local destructors.
// The library is linked with -z nodelete, so the key's destructor can never
// point into unmapped code.
#include <limits.h>
#include <pthread.h>

#include "tavrin/platform/internal/loader.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/thread_block.hpp"
#include "tavrin/platform/posix/thread_end.hpp"

namespace tavrin::platform::posix {

constinit thread_local thread_block current_block = {};
constinit std::atomic<std::uint32_t> index_generations[tls_slot_count] = {};

namespace {

// The end of a thread on glibc, and the one key through which the library
// follows it.
//
// glibc ends a thread in this order: its C++ thread_local destructors; then
// its pthread key destructors in rounds, at most
// PTHREAD_DESTRUCTOR_ITERATIONS, each round calling, in the order of the
// keys' indexes, the destructor of every key whose value is not null (the
// value is cleared first; storing it again brings the key back in the next
// round, if there is one). A value stored for a key of a higher index than
// the running one is still seen in the same round; a later round comes only
// if some destructor stored a value in this one. After the last round glibc
// runs nothing of the program's on the thread.
//
// So the library takes the highest index glibc has free at load among the
// first 32 (31 unless something holds it), keeps its key's value
// set through every round it allows and counts the rounds. In each round its
// destructor comes after every other destructor of that round and delivers
// the thread-detach notification of whatever the thread stored since the
// last one: a use of the library from any other key's destructor, or from a
// thread_local destructor, is cleaned in the same round, and a thread first
// seen in the last round is cleaned too. In the last round, after the
// notification, it marks a library-started thread's handle as ended: a
// waiter is let go only after every thread_local destructor, every key
// destructor of every round and the library's own cleanup. Anything stored
// after that is refused (register_current_thread), so nothing is left that
// could never be cleaned.
//
// Why among the first 32: glibc keeps the values of those keys inside the
// thread's own descriptor, and gives a thread a block of 32 more from
// malloc, on the thread, the first time it stores under a higher index.
// A library thread stores its key's value as it starts: with a high index
// every thread would pay that block and its first malloc (the thread's
// arena and its cache), about 1.2 KiB resident per live thread, more than
// half of what it costs beyond a thread of the standard library. Keys made
// after the library take the lowest free index, so the program's first
// keys still lie below the library's.
//
// What remains: if a key of a higher index than the library's exists (the
// program's keys beyond those below it, or one made before the library was
// loaded while every index below 32 was taken), its destructors run after
// the library's in each round: in the last round after the handle is
// signalled, and what such a destructor stores then is refused. When no
// index below 32 is free at load the library takes the highest free one,
// as above.
//
// A ThreadSanitizer runtime in the process ends each thread's own state in
// glibc's last round, from a key of its own made before the library's:
// after that nothing it intercepts (a lock, an allocation) may run on the
// thread. That holds whether the library itself is built with it or only
// the program that loads it is (a user's instrumented build against the
// shipped library). So with such a runtime the library's last call is the
// round before, and destructors of the last round run after the handle is
// signalled. The runtime is found by its entry point, a weak reference
// that is null without it.
extern "C" void __tsan_init() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)

std::uint8_t last_round() noexcept {
    return &__tsan_init != nullptr ? PTHREAD_DESTRUCTOR_ITERATIONS - 1 : PTHREAD_DESTRUCTOR_ITERATIONS;
}
// Read at load, before any thread can end.
std::uint8_t final_round = PTHREAD_DESTRUCTOR_ITERATIONS;

pthread_key_t end_key;
bool end_key_made = false;

// The keys whose values glibc keeps in the thread's descriptor, with no
// allocation (its PTHREAD_KEY_2NDLEVEL_SIZE).
constexpr pthread_key_t in_descriptor_keys = 32;

void notify_thread_detach(thread_block& block) noexcept {
    // Cleared first: anything the notification stores registers the thread
    // again (or is refused after the last round).
    block.registered = false;
    seams::thread_detach_delivered();
    module_entry(nullptr, std::uint32_t(loader_reason::thread_detach), nullptr);
}

// The key's value: the thread's own block, or for a thread the library
// started, its thread object (signalled in the last round).
void on_thread_end(void* value) noexcept {
    thread_block& block = current_block;
    block.ending = true;
    if (block.detach_rounds < final_round) ++block.detach_rounds;
    bool const last = block.detach_rounds >= final_round;
    // In the last round nothing can register any more: what the
    // notification would store is refused.
    if (block.registered) notify_thread_detach(block);
    if (!last) {
        pthread_setspecific(end_key, value);
        return;
    }
    if (value != &block) thread_ended(value);
}

// Every free index is taken for a moment, the one kept (the highest below
// 32, else the highest) and the others given back, so that keys made later
// get lower indexes than the library's while any is free. Done once,
// at load: a key another thread makes in that moment may be refused
// (EAGAIN), which only a program that loads the library by dlopen while
// making keys on another thread can meet.
bool make_end_key() noexcept {
    pthread_key_t made[PTHREAD_KEYS_MAX];
    int count = 0;
    while (count < PTHREAD_KEYS_MAX && pthread_key_create(&made[count], on_thread_end) == 0)
        ++count;
    if (count == 0) return false;
    int kept = -1;
    for (int i = 0; i < count; ++i) {
        if (made[i] >= in_descriptor_keys) continue;
        if (kept < 0 || made[i] > made[kept]) kept = i;
    }
    if (kept < 0) {
        kept = 0;
        for (int i = 1; i < count; ++i)
            if (made[i] > made[kept]) kept = i;
    }
    for (int i = 0; i < count; ++i)
        if (i != kept) pthread_key_delete(made[i]);
    end_key = made[kept];
    return true;
}

__attribute__((constructor)) void on_load() noexcept {
    final_round = last_round();
    end_key_made = make_end_key();
    module_entry(nullptr, std::uint32_t(loader_reason::process_attach), nullptr);
    module_entry(nullptr, std::uint32_t(loader_reason::thread_attach), nullptr);
}

__attribute__((destructor)) void on_unload() noexcept {
    module_entry(nullptr, std::uint32_t(loader_reason::process_detach), nullptr);
}

}  // namespace

bool register_current_thread() noexcept {
    thread_block& block = current_block;
    if (block.registered) return true;
    // The key's last call has been made: no notification can follow.
    if (block.ending && block.detach_rounds >= final_round) return false;
    if (!end_key_made) return false;
    // A library-started thread's key already holds its thread object (kept
    // set through the rounds); otherwise the block marks the thread.
    if (pthread_getspecific(end_key) == nullptr && pthread_setspecific(end_key, &block) != 0) return false;
    block.registered = true;
    return true;
}

bool arm_thread_end(void* object) noexcept {
    if (end_key_made && pthread_setspecific(end_key, object) == 0) return true;
    // No key to follow the thread's end: its notification is delivered when
    // its routine returns (deliver_thread_detach), so its record can still
    // be kept until then; what it would store after that is refused.
    current_block.registered = true;
    return false;
}

void deliver_thread_detach() noexcept {
    thread_block& block = current_block;
    if (!block.registered) return;
    // What the notification stores (rarely anything) is left to the key's
    // destructor.
    notify_thread_detach(block);
}

}  // namespace tavrin::platform::posix

namespace tavrin::platform {

bool threads_outlive_process_detach() noexcept { return true; }

}  // namespace tavrin::platform
