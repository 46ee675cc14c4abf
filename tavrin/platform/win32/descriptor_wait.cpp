// win32 backend: waiting on several handles for readiness.
//
// A handle is ready when signalled. One WaitForMultipleObjects over the
// caller's handles and, for a thread that can be interrupted, its
// interruption event, last, so a handle wins over a request. A length is
// the wait's timeout in whole milliseconds, rounded up; a UTC deadline is
// waited in slices of at most 20 ms, the UTC clock looked at after each.
// A socket reaches this wait through an event of the caller's, which
// WSAEventSelect signals. No waker is made: the event is in the wait.
#include <windows.h>

#include <cstdint>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::platform {

namespace {

constexpr std::int64_t utc_slice_ns = 20'000'000;

DWORD wait_ms(kernel_limit limit) noexcept {
    if (limit.clock == kernel_limit::clock_kind::none) return INFINITE;
    std::int64_t left = ns_left(limit);
    if (left <= 0) return 0;
    if (limit.clock == kernel_limit::clock_kind::utc && left > utc_slice_ns) left = utc_slice_ns;
    std::int64_t const ms = (left + 999'999) / 1'000'000;
    return ms >= std::int64_t(INFINITE) ? INFINITE - 1 : DWORD(ms);
}

// Marks `first` ready and every later entry that is signalled now (each
// consumed as a wait consumes it); the count ready.
std::uint32_t mark_ready(descriptor_entry* entries, std::uint32_t count, std::uint32_t first) noexcept {
    std::uint32_t ready = 1;
    entries[first].ready = entries[first].events;
    for (std::uint32_t i = first + 1; i < count; ++i) {
        DWORD const r = WaitForSingleObject(entries[i].fd, 0);
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
            entries[i].ready = entries[i].events;
            ++ready;
        }
    }
    return ready;
}

}  // namespace

int create_waker() noexcept { return -1; }
void poke_waker(int) noexcept {}
void close_waker(int) noexcept {}

std::uint32_t wait_descriptors(descriptor_entry* entries, std::uint32_t count, int, handle interrupt_event,
                               kernel_limit limit) noexcept {
    if (count > max_descriptor_entries || (count > 0 && !entries)) return wait_failed;
    HANDLE handles[max_descriptor_entries + 1];
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!is_real_handle(entries[i].fd)) return wait_failed;
        entries[i].ready = 0;
        handles[i] = entries[i].fd;
    }
    DWORD const watched = count + (interrupt_event ? 1 : 0);
    if (interrupt_event) handles[count] = interrupt_event;
    for (;;) {
        DWORD const ms = wait_ms(limit);
        DWORD r = WAIT_TIMEOUT;
        if (watched == 0)
            Sleep(ms);
        else
            r = WaitForMultipleObjects(watched, handles, FALSE, ms);
        if (r == WAIT_FAILED) return wait_failed;
        DWORD const at = r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + watched ? r - WAIT_ABANDONED_0 : r;
        if (at < count) return mark_ready(entries, count, at);
        if (at < watched) return descriptors_woken;
        if (limit.clock != kernel_limit::clock_kind::none && ns_left(limit) <= 0) return 0;
    }
}

}  // namespace tavrin::platform
