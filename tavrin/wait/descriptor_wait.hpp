// Waits for a descriptor to become ready: interruption points.
//
// Synopsis
//
//   namespace tavrin::this_thread {
//   using descriptor = int;          // posix: a file descriptor
//   using descriptor = void*;        // win32: a HANDLE (the one difference)
//   struct ready_entry { descriptor fd; short events; short ready; };
//   inline constexpr short readable, writable;
//   bool wait_readable(descriptor fd);
//   bool wait_readable(descriptor fd, L const& limit);   // every limit form
//   bool wait_writable(descriptor fd);
//   bool wait_writable(descriptor fd, L const& limit);
//   std::size_t wait_ready(std::span<ready_entry> entries);
//   std::size_t wait_ready(std::span<ready_entry> entries, L const& limit);
//   }
//
// wait_readable(fd, limit) blocks the calling thread until `fd` is ready
// to be read (true), until `limit` has passed (false), or until an
// interruption request reaches it while interruption is enabled
// (thread_interrupted, after the request has been consumed); a request
// of the thread's std::stop_source is one. wait_writable waits for `fd`
// to take a write. Without a limit they wait until one of the others.
// The limit is any form interruptible_wait takes but a bare count or a
// detail::timeout, with the same meaning (tavrin/wait/interruptible_wait.hpp).
//
// wait_ready(entries, limit) waits for any of several descriptors. Each
// entry names a descriptor and what is asked of it (`events`: readable,
// writable or both); the wait writes each entry's `ready`, what of that
// is ready (0 when nothing is), and returns how many entries are ready:
// 1 or more, or 0 once the limit has passed. An empty span sleeps within
// the limit, as this_thread::sleep does.
//
// What a caller may rely on:
//   - Ready wins over a request that arrives during the wait: a call that
//     returns may leave it pending for the next interruption point. A
//     request pending as the call begins raises before any descriptor is
//     looked at, as every interruption point does.
//   - posix: readable means poll() reports POLLIN (or POLLPRI), writable
//     POLLOUT; a hang-up (POLLHUP: the other end of a pipe or socket was
//     closed) and an error (POLLERR) count as ready for what was asked,
//     and the read or write that follows tells which.
//   - A descriptor the kernel does not know (closed, never opened,
//     negative; win32: a closed, null or bogus handle) raises
//     thread_resource_error, at once, never spinning and never taken for
//     a timeout. Closing a descriptor while another thread waits on it
//     does not end that wait (the kernel keeps the open file until the
//     wait ends): the waiter goes on until its limit, a request or the
//     file's readiness, and its next wait on the closed number raises.
//     Close a descriptor once no thread waits on it.
//   - events with neither readable nor writable, or other bits, and more
//     than max_ready_entries entries raise std::invalid_argument.
//   - A thread without a record, or with interruption disabled, is not
//     interrupted here, and a pending request stays pending.
//   - posix: a thread that can be interrupted watches, beside the caller's
//     descriptors, a descriptor of its own (an eventfd) that a request
//     writes: made at its first such wait, kept for its later ones,
//     closed when the thread ends. A thread that never waits on a
//     descriptor has none, nor has a thread that waits with interruption
//     disabled. That one descriptor is all a wait opens. A length is the
//     poll's timeout on the monotonic clock; a UTC deadline is polled in
//     slices of at most 20 ms, each ending with a look at the UTC clock,
//     so a step of the wall clock is followed within 20 ms.
//   - win32: a descriptor is a HANDLE, ready when signalled (an auto-reset
//     event is consumed by the wait that reports it, as
//     interruptible_wait consumes it), and `events` only has to be
//     readable, writable or both; the thread's interruption event is one
//     more handle of the same kernel wait, so nothing is made. A socket's
//     readiness reaches the wait through an event the caller owns:
//     WSAEventSelect(socket, event, FD_READ | FD_CLOSE) signals it,
//     WSAEnumNetworkEvents tells what happened and resets it.
#pragma once

#include <cstddef>
#include <span>

#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin::this_thread {

// What the waits watch: a file descriptor on posix, a HANDLE on win32.
using descriptor = platform::descriptor;
// One descriptor of wait_ready, what is asked of it, and what was found.
using ready_entry = platform::descriptor_entry;

inline constexpr short readable = platform::descriptor_readable;
inline constexpr short writable = platform::descriptor_writable;
// The most entries one wait_ready takes.
inline constexpr std::size_t max_ready_entries = 62;

}  // namespace tavrin::this_thread

namespace tavrin::detail {

// The one wait on descriptors, within one limit: the count ready, 0 at the
// limit (see above).
TAVRIN_API std::size_t wait_ready_within(this_thread::ready_entry* entries, std::size_t count,
                                         wait_limit limit);

inline bool wait_one_descriptor(this_thread::descriptor fd, short events, wait_limit limit) {
    this_thread::ready_entry entry{fd, events, 0};
    return wait_ready_within(&entry, 1, limit) != 0;
}

}  // namespace tavrin::detail

namespace tavrin::this_thread {

inline std::size_t wait_ready(std::span<ready_entry> entries) {
    return detail::wait_ready_within(entries.data(), entries.size(), detail::wait_limit::none());
}

template <detail::time_limit L>
std::size_t wait_ready(std::span<ready_entry> entries, L const& limit) {
    std::size_t ready = 0;
    (void)detail::within(limit, [&](detail::wait_limit l) {
        ready = detail::wait_ready_within(entries.data(), entries.size(), l);
        return ready != 0;
    });
    return ready;
}

inline bool wait_readable(descriptor fd) {
    return detail::wait_one_descriptor(fd, readable, detail::wait_limit::none());
}

template <detail::time_limit L>
bool wait_readable(descriptor fd, L const& limit) {
    return detail::within(
        limit, [fd](detail::wait_limit l) { return detail::wait_one_descriptor(fd, readable, l); });
}

inline bool wait_writable(descriptor fd) {
    return detail::wait_one_descriptor(fd, writable, detail::wait_limit::none());
}

template <detail::time_limit L>
bool wait_writable(descriptor fd, L const& limit) {
    return detail::within(
        limit, [fd](detail::wait_limit l) { return detail::wait_one_descriptor(fd, writable, l); });
}

}  // namespace tavrin::this_thread
