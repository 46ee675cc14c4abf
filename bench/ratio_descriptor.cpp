// The rows of the ratio table for the waits on descriptors (posix): a
// readiness wait on a pipe woken by a write beside a plain poll() on the
// same pipes, and an interrupt of a thread in such a wait beside an
// interrupt of a sleeping thread. Both sides run on library threads, so
// the library's side also polls the thread's own waker.
#include <span>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/thread/thread.hpp"

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <poll.h>
#  include <unistd.h>

#  include <cstdlib>
#endif

namespace {

#if !defined(_WIN32)

namespace tb = tavrin_bench;
using tb::clock;
using tb::seconds_since;
using tb::timed_loop;

// Two pipes, one each way.
struct pipes {
    int there[2];
    int back[2];
    pipes() {
        if (pipe2(there, O_CLOEXEC) != 0 || pipe2(back, O_CLOEXEC) != 0) std::abort();
    }
    pipes(pipes const&) = delete;
    pipes& operator=(pipes const&) = delete;
    ~pipes() {
        for (int fd : {there[0], there[1], back[0], back[1]})
            close(fd);
    }
};

void put(int fd) {
    char const c = 'x';
    if (write(fd, &c, 1) != 1) std::abort();
}
void take(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1) std::abort();
}

// One operation is a round trip: a write wakes the other thread's wait for
// its pipe, which writes back. `Wait` waits until its descriptor is
// readable.
template <class Wait>
double pipe_ping_pong(std::int64_t n, Wait wait) {
    pipes p;
    tavrin::thread other([&] {
        for (std::int64_t i = 0; i < n; ++i) {
            wait(p.there[0]);
            take(p.there[0]);
            put(p.back[1]);
        }
    });
    double seconds = 0;
    tb::on_library_thread([&] {
        timed_loop{n, seconds}([&] {
            put(p.there[1]);
            wait(p.back[0]);
            take(p.back[0]);
        });
    });
    other.join();
    return seconds;
}

double pipe_wake_ours(std::int64_t n) {
    return pipe_ping_pong(n, [](int fd) { (void)tavrin::this_thread::wait_readable(fd); });
}

double pipe_wake_anchor(std::int64_t n) {
    return pipe_ping_pong(n, [](int fd) {
        pollfd entry{fd, POLLIN, 0};
        while (poll(&entry, 1, -1) != 1) {
        }
    });
}

// Interrupt -> wake round trips: each side blocks until interrupted, in a
// wait for a pipe nobody writes (ours) or in a sleep without a limit (the
// library's interrupt of a sleeping thread).
double interrupt_descriptor_wait_ours(std::int64_t n) {
    pipes p;
    double seconds = 0;
    tb::interrupt_ping_pong(
        [&p](int side) {
            try {
                (void)tavrin::this_thread::wait_readable(side ? p.there[0] : p.back[0]);
            } catch (tavrin::thread_interrupted const&) {
            }
        },
        timed_loop{n, seconds});
    return seconds;
}

double interrupt_sleep_anchor(std::int64_t n) {
    double seconds = 0;
    tb::interrupt_ping_pong(
        [](int) {
            try {
                tavrin::this_thread::sleep(tavrin::posix_time::time_span(tavrin::posix_time::plus_infinity));
            } catch (tavrin::thread_interrupted const&) {
            }
        },
        timed_loop{n, seconds});
    return seconds;
}

tavrin_bench::pair_row const rows[] = {
    {"wait_readable on a pipe woken by a write, round trip", "poll() on the pipe", &pipe_wake_ours,
     &pipe_wake_anchor, 5000, 1.1},
    {"interrupt->wake in wait_readable, round trip", "interrupt->wake in sleep, round trip",
     &interrupt_descriptor_wait_ours, &interrupt_sleep_anchor, 5000, 1.1},
};

#else

// win32 has no rows: a HANDLE's readiness is interruptible_wait's, measured
// in its own rows.
std::span<tavrin_bench::pair_row const> const rows;

#endif

}  // namespace

namespace tavrin_bench {
std::span<pair_row const> descriptor_rows() { return rows; }
}  // namespace tavrin_bench
