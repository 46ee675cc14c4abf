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

#include <mutex>

#include "tavrin/platform/internal/loader.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/posix/thread_block.hpp"

namespace tavrin::platform::posix {

constinit thread_local thread_block current_block __attribute__((tls_model("initial-exec"))) = {};

namespace {

pthread_key_t detach_key;
bool detach_key_made = false;

// Guards the list of registered blocks.
std::mutex registry_lock;
thread_block* registry_head = nullptr;

void unlink(thread_block& block) noexcept {
    if (!block.linked) return;
    std::lock_guard<std::mutex> hold(registry_lock);
    block.linked = false;
    if (block.prev)
        block.prev->next = block.next;
    else
        registry_head = block.next;
    if (block.next) block.next->prev = block.prev;
    block.prev = block.next = nullptr;
}

void notify_thread_detach(thread_block& block) noexcept {
    // Cleared first: anything the notification stores re-registers the
    // thread, and glibc then runs the key's destructor once more.
    block.registered = false;
    seams::thread_detach_delivered();
    module_entry(nullptr, std::uint32_t(loader_reason::thread_detach), nullptr);
}

void on_thread_end(void*) noexcept {
    thread_block& block = current_block;
    if (!block.registered) return;
    notify_thread_detach(block);
    ++block.detach_rounds;
    // After the last round glibc gives up; the block must not outlive the
    // thread in the registry.
    if (!block.registered || block.detach_rounds >= PTHREAD_DESTRUCTOR_ITERATIONS) {
        block.registered = false;
        unlink(block);
    }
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

void register_current_thread() noexcept {
    thread_block& block = current_block;
    if (block.registered) return;
    if (!block.linked) {
        std::lock_guard<std::mutex> hold(registry_lock);
        block.linked = true;
        block.prev = nullptr;
        block.next = registry_head;
        if (registry_head) registry_head->prev = &block;
        registry_head = &block;
    }
    block.registered = true;
    if (detach_key_made) pthread_setspecific(detach_key, &block);
}

void clear_tls_index_everywhere(std::uint32_t index) noexcept {
    std::lock_guard<std::mutex> hold(registry_lock);
    for (thread_block* b = registry_head; b; b = b->next)
        b->values[index] = nullptr;
    current_block.values[index] = nullptr;
}

void deliver_thread_detach() noexcept {
    thread_block& block = current_block;
    if (!block.registered) return;
    notify_thread_detach(block);
    // What the notification stored (rarely anything) is left to the key's
    // destructor; otherwise the thread leaves the registry now.
    if (!block.registered) unlink(block);
}

}  // namespace tavrin::platform::posix
