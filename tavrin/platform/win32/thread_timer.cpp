// win32 backend: the waitable timers threads keep for their UTC waits.
//
// A thread's timer is made by its first UTC wait that needs one and kept
// for its later ones, in a slot of the kernel's thread-local storage (a
// C++ thread_local would make kernel objects at the thread's first touch
// of it, before the wait has looked at its handles). Every kept timer is
// also on one list of the process, so that it is closed at whichever
// comes first: the thread's DLL_THREAD_DETACH, or the DLL's process
// detach. The second matters for a thread that outlives the DLL
// (FreeLibrary while it runs on elsewhere): it gets no notification of
// this DLL again, and the slot's index is freed with the DLL.
//
// The list is doubly linked, one node per kept timer on the process heap
// (the node lives exactly as long as its timer, which the seams count).
// Its lock is held only over the pointer updates, never across a call into
// the kernel, so the thread-detach notification takes it under the loader
// lock without risk: its holder never waits for anything.
#include "tavrin/platform/win32/thread_timer.hpp"

#include <windows.h>

#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/win32/thread_end.hpp"

namespace tavrin::platform::win32 {

namespace {

struct kept_node {
    HANDLE timer;
    kept_node* prev;
    kept_node* next;
};

// The slot's value on a thread: null (none kept yet), refused_mark (the
// kernel refused the thread a timer), or the thread's node. The index is
// set at process attach and withdrawn at process detach, when no other
// thread runs the library's code.
DWORD timer_slot = TLS_OUT_OF_INDEXES;
kept_node refused_mark{};

// Every kept node, under kept_lock.
SRWLOCK kept_lock = SRWLOCK_INIT;
kept_node* kept_head = nullptr;

void unlink(kept_node* node) noexcept {
    if (node->prev)
        node->prev->next = node->next;
    else
        kept_head = node->next;
    if (node->next) node->next->prev = node->prev;
}

}  // namespace

void make_timer_slot() noexcept { timer_slot = TlsAlloc(); }

handle kept_timer() noexcept {
    if (timer_slot == TLS_OUT_OF_INDEXES) return nullptr;
    auto* const node = static_cast<kept_node*>(TlsGetValue(timer_slot));
    if (node == &refused_mark) return invalid_handle();
    return node ? node->timer : nullptr;
}

bool keep_timer(handle timer) noexcept {
    if (timer_slot == TLS_OUT_OF_INDEXES || thread_has_ended()) return false;
    auto* const node = static_cast<kept_node*>(HeapAlloc(GetProcessHeap(), 0, sizeof(kept_node)));
    if (!node) return false;
    if (!TlsSetValue(timer_slot, node)) {
        HeapFree(GetProcessHeap(), 0, node);
        return false;
    }
    node->timer = timer;
    node->prev = nullptr;
    AcquireSRWLockExclusive(&kept_lock);
    node->next = kept_head;
    if (kept_head) kept_head->prev = node;
    kept_head = node;
    ReleaseSRWLockExclusive(&kept_lock);
    return true;
}

void keep_refusal() noexcept {
    if (timer_slot != TLS_OUT_OF_INDEXES && !thread_has_ended()) TlsSetValue(timer_slot, &refused_mark);
}

void close_thread_timer() noexcept {
    if (timer_slot == TLS_OUT_OF_INDEXES) return;
    auto* const node = static_cast<kept_node*>(TlsGetValue(timer_slot));
    TlsSetValue(timer_slot, nullptr);
    if (!node || node == &refused_mark) return;
    AcquireSRWLockExclusive(&kept_lock);
    unlink(node);
    ReleaseSRWLockExclusive(&kept_lock);
    close_handle(node->timer);
    HeapFree(GetProcessHeap(), 0, node);
}

void close_kept_timers() noexcept {
    if (timer_slot == TLS_OUT_OF_INDEXES) return;
    // At FreeLibrary no other thread runs the library's code, so the lock
    // is free. At the end of the process the kernel has ended the other
    // threads, one perhaps while it held the lock: then the kernel closes
    // the timers with the process, and nothing here waits for the lock.
    if (TryAcquireSRWLockExclusive(&kept_lock)) {
        kept_node* node = kept_head;
        kept_head = nullptr;
        ReleaseSRWLockExclusive(&kept_lock);
        while (node) {
            kept_node* const next = node->next;
            close_handle(node->timer);
            HeapFree(GetProcessHeap(), 0, node);
            node = next;
        }
    }
    TlsFree(timer_slot);
    timer_slot = TLS_OUT_OF_INDEXES;
}

}  // namespace tavrin::platform::win32
