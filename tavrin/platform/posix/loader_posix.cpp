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

namespace tavrin::platform::posix {

constinit thread_local thread_block current_block = {};
constinit std::atomic<std::uint32_t> index_generations[tls_slot_count] = {};

namespace {

pthread_key_t detach_key;
bool detach_key_made = false;

void notify_thread_detach(thread_block& block) noexcept {
    // Cleared first: anything the notification stores re-registers the
    // thread, and glibc then runs the key's destructor once more.
    block.registered = false;
    seams::thread_detach_delivered();
    module_entry(nullptr, std::uint32_t(loader_reason::thread_detach), nullptr);
}

// glibc runs the key destructors in rounds, at most
// PTHREAD_DESTRUCTOR_ITERATIONS, while a round stored a value. A thread
// that uses the library from another key's destructor after its
// notification (a user destructor calling this_thread::get_id) registers
// again and is notified again in a later round; once no later round is
// sure to come, register_current_thread refuses, so no record is left that
// could never be cleaned. (A thread first seen in the very last round, from
// a destructor that re-armed itself through every round, cannot be told
// from one in its life: its record is not cleaned. Nothing else is
// affected: no other thread ever touches its block.)
//
// The rounds are counted from the first one in which this runs: from then
// on the key is armed again every time, so glibc runs every round it
// allows and each is counted. A thread that was registered before its key
// destructors began is counted from round 1; one first registered from
// another key's destructor in round 1 may be counted from round 2. So
// registration is refused from the count of last_round - 1 on: in either
// case a later round is still due, in which the thread is notified.
constexpr std::uint8_t last_round = PTHREAD_DESTRUCTOR_ITERATIONS;

void on_thread_end(void*) noexcept {
    thread_block& block = current_block;
    block.ending = true;
    if (block.detach_rounds < last_round) ++block.detach_rounds;
    // What the notification stores registers the thread again (or is
    // refused), and the key below brings it back for a later round.
    if (block.registered) notify_thread_detach(block);
    if (block.detach_rounds < last_round && detach_key_made) pthread_setspecific(detach_key, &block);
}

__attribute__((constructor)) void on_load() noexcept {
    detach_key_made = pthread_key_create(&detach_key, on_thread_end) == 0;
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
    if (block.ending && block.detach_rounds >= last_round - 1) return false;
    block.registered = true;
    if (detach_key_made) pthread_setspecific(detach_key, &block);
    return true;
}

void deliver_thread_detach() noexcept {
    thread_block& block = current_block;
    if (!block.registered) return;
    // What the notification stores (rarely anything) is left to the key's
    // destructor.
    notify_thread_detach(block);
}

}  // namespace tavrin::platform::posix
