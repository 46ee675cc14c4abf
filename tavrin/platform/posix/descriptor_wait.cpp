// posix backend: waiting on file descriptors, and the thread's waker.
//
// One ppoll() over the caller's descriptors and, for a thread that can be
// interrupted, its waker: an eventfd a post writes. A length is the poll's
// own timeout (ppoll measures it on CLOCK_MONOTONIC); a UTC deadline is
// waited in slices of at most 20 ms, the UTC clock looked at after each,
// as a poll has no absolute timeout on CLOCK_REALTIME and a timerfd would
// be a second descriptor per thread. Every answer comes from the kernel's
// report of this one poll; a signal that interrupts it polls again for
// what is left.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::platform {

namespace {

constexpr std::int64_t utc_slice_ns = 20'000'000;

short poll_events_of(short events) noexcept {
    short asked = 0;
    if (events & descriptor_readable) asked |= POLLIN;
    if (events & descriptor_writable) asked |= POLLOUT;
    return asked;
}

// What of `asked` the kernel's report `revents` makes ready: hang-up and
// error end a wait for either (the read or write that follows tells which).
short ready_of(short asked, short revents) noexcept {
    short ready = 0;
    short const broken = POLLHUP | POLLERR;
    if ((asked & descriptor_readable) && (revents & (POLLIN | POLLPRI | broken)))
        ready |= descriptor_readable;
    if ((asked & descriptor_writable) && (revents & (POLLOUT | broken))) ready |= descriptor_writable;
    return ready;
}

// The timeout of the next poll: null for no limit, else what is left (a
// UTC deadline at most one slice), zero once it has passed.
timespec* poll_timeout(kernel_limit limit, timespec& out) noexcept {
    if (limit.clock == kernel_limit::clock_kind::none) return nullptr;
    std::int64_t left = ns_left(limit);
    if (left < 0) left = 0;
    if (limit.clock == kernel_limit::clock_kind::utc && left > utc_slice_ns) left = utc_slice_ns;
    out.tv_sec = time_t(left / 1'000'000'000);
    out.tv_nsec = long(left % 1'000'000'000);
    return &out;
}

void drain(int waker) noexcept {
    std::uint64_t count = 0;
    while (read(waker, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

// What the poll's report for the waker means: poked (drained now), or a
// waker whose number someone closed under the thread, through which no
// request could reach the wait any more.
std::uint32_t woken_by(pollfd const& waker) noexcept {
    if (waker.revents & POLLNVAL) return wait_failed;
    drain(waker.fd);
    return descriptors_woken;
}

// The entries' answers after one poll: the count ready, or wait_failed
// for a descriptor the kernel does not know.
std::uint32_t read_answers(descriptor_entry* entries, pollfd const* fds, std::uint32_t count) noexcept {
    std::uint32_t ready = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (fds[i].revents & POLLNVAL) return wait_failed;
        entries[i].ready = ready_of(entries[i].events, fds[i].revents);
        if (entries[i].ready != 0) ++ready;
    }
    return ready;
}

// The poll's entries for the caller's; false for a negative descriptor,
// which poll() would pass over in silence: here it is one the kernel does
// not know.
bool prepare(descriptor_entry* entries, std::uint32_t count, pollfd* fds) noexcept {
    for (std::uint32_t i = 0; i < count; ++i) {
        if (entries[i].fd < 0) return false;
        entries[i].ready = 0;
        fds[i] = pollfd{entries[i].fd, poll_events_of(entries[i].events), 0};
    }
    return true;
}

}  // namespace

int create_waker() noexcept { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void poke_waker(int waker) noexcept {
    std::uint64_t const one = 1;
    // A counter at its maximum refuses the write (EAGAIN) and is readable
    // already.
    while (write(waker, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void close_waker(int waker) noexcept {
    if (waker >= 0) close(waker);
}

std::uint32_t wait_descriptors(descriptor_entry* entries, std::uint32_t count, int waker, handle,
                               kernel_limit limit) noexcept {
    if (count > max_descriptor_entries || (count > 0 && !entries)) return wait_failed;
    pollfd fds[max_descriptor_entries + 1];
    if (!prepare(entries, count, fds)) return wait_failed;
    nfds_t const watched = count + (waker >= 0 ? 1 : 0);
    if (waker >= 0) fds[count] = pollfd{waker, POLLIN, 0};
    for (;;) {
        timespec slice{};
        int const r = ppoll(fds, watched, poll_timeout(limit, slice), nullptr);
        if (r < 0 && errno != EINTR) return wait_failed;
        if (r > 0) {
            std::uint32_t const ready = read_answers(entries, fds, count);
            if (ready != 0) return ready;
            if (waker >= 0 && fds[count].revents != 0) return woken_by(fds[count]);
        }
        if (limit.clock != kernel_limit::clock_kind::none && ns_left(limit) <= 0) return 0;
    }
}

}  // namespace tavrin::platform
