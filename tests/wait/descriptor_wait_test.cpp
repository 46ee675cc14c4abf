// this_thread::wait_readable, wait_writable and wait_ready: ready, the
// limit and a request each end a wait, alone and racing each other; bad
// descriptors and bad entries raise; a descriptor closed under a waiter;
// the one descriptor per interruptible thread (posix), flat over many
// threads; a socket's event under win32.
#if defined(_WIN32)
#  include <winsock2.h>  // before windows.h, which GoogleTest includes
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/kit.hpp"
#include "tavrin/thread/jthread.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/clock.hpp"

#if defined(_WIN32)
#  include <windows.h>
#  include <winsock2.h>
#else
#  include <dirent.h>
#  include <fcntl.h>
#  include <sys/resource.h>
#  include <unistd.h>
#endif

namespace {

namespace pt = tavrin::posix_time;
namespace this_thread = tavrin::this_thread;
using this_thread::descriptor;
using this_thread::ready_entry;
using namespace std::chrono_literals;

// Something that becomes readable when put() is called and stops being so
// after take(): a pipe on posix, a manual-reset event on win32. writer()
// is ready for a write throughout.
#if defined(_WIN32)
class channel {
public:
    channel() { always_.set(); }
    descriptor reader() const { return ready_.native_handle(); }
    descriptor writer() const { return always_.native_handle(); }
    void put() { ready_.set(); }
    void take() { ready_.reset(); }

private:
    tavrin::event ready_{tavrin::event::manual_reset};
    tavrin::event always_{tavrin::event::manual_reset};
};
#else
class channel {
public:
    channel() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
    channel(channel const&) = delete;
    channel& operator=(channel const&) = delete;
    ~channel() {
        close_reader();
        close_writer();
    }
    descriptor reader() const { return fds_[0]; }
    descriptor writer() const { return fds_[1]; }
    void put() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
    void take() {
        char c = 0;
        EXPECT_EQ(read(fds_[0], &c, 1), 1);
    }
    void close_reader() { close_end(0); }
    void close_writer() { close_end(1); }

private:
    void close_end(int i) {
        if (fds_[i] >= 0) close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2] = {-1, -1};
};

// The descriptors the process has open now.
int open_descriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}
#endif

// How a wait ended, as its thread saw it.
enum class ended { ready, limit, interrupted, resource_error, none };

template <class Wait>
ended outcome(Wait wait) {
    try {
        return wait() ? ended::ready : ended::limit;
    } catch (tavrin::thread_interrupted const&) {
        return ended::interrupted;
    } catch (tavrin::thread_resource_error const&) {
        return ended::resource_error;
    }
}

TEST(DescriptorWait, ReadyBeforeAndDuringTheWaitAndTheLimitsEveryForm) {
    channel c;
    EXPECT_FALSE(this_thread::wait_readable(c.reader(), 0ms));
    EXPECT_TRUE(this_thread::wait_writable(c.writer(), 0ms));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(this_thread::wait_readable(c.reader(), pt::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    // A UTC deadline, a system_clock point and another clock's point.
    EXPECT_FALSE(this_thread::wait_readable(c.reader(), pt::utc_now() + pt::milliseconds(30)));
    EXPECT_FALSE(this_thread::wait_readable(c.reader(), std::chrono::system_clock::now() + 5ms));
    EXPECT_FALSE(this_thread::wait_readable(c.reader(), std::chrono::steady_clock::now() + 5ms));
    c.put();
    EXPECT_TRUE(this_thread::wait_readable(c.reader()));
    EXPECT_TRUE(this_thread::wait_readable(c.reader(), pt::time_span(pt::minus_infinity)));
    c.take();

    // Woken by a write from another thread, with and without a limit.
    for (bool limited : {false, true}) {
        std::jthread writer([&] {
            std::this_thread::sleep_for(10ms);
            c.put();
        });
        EXPECT_TRUE(limited ? this_thread::wait_readable(c.reader(), 20s)
                            : this_thread::wait_readable(c.reader()));
        writer.join();
        c.take();
    }
}

TEST(DescriptorWait, SeveralEntriesReportWhichAreReady) {
    channel a, b;
    std::vector<ready_entry> entries{{a.reader(), this_thread::readable, 7},
                                     {b.reader(), this_thread::readable, 7},
                                     {b.writer(), this_thread::writable, 7}};
    std::span<ready_entry> const two(entries.data(), 2);
    EXPECT_EQ(this_thread::wait_ready(two, 1ms), 0u);
    EXPECT_EQ(entries[0].ready, 0);
    EXPECT_EQ(entries[1].ready, 0);
    b.put();
    EXPECT_EQ(this_thread::wait_ready(two), 1u);
    EXPECT_EQ(entries[0].ready, 0);
    EXPECT_EQ(entries[1].ready, this_thread::readable);
    EXPECT_EQ(this_thread::wait_ready(entries, pt::seconds(5)), 2u);
    EXPECT_EQ(entries[2].ready, this_thread::writable);
    // No entries at all: a sleep within the limit.
    EXPECT_EQ(this_thread::wait_ready({}, 2ms), 0u);
}

TEST(DescriptorWait, BadDescriptorsAndEntriesRaise) {
#if defined(_WIN32)
    descriptor const bad[] = {nullptr, tavrin::platform::invalid_handle()};
#else
    int closed = -1;
    {
        channel c;
        closed = c.reader();
    }
    descriptor const bad[] = {-1, closed};
#endif
    for (descriptor fd : bad) {
        EXPECT_THROW(this_thread::wait_readable(fd), tavrin::thread_resource_error);
        EXPECT_THROW(this_thread::wait_writable(fd, 10s), tavrin::thread_resource_error);
    }
    channel c;
    for (short events : {short(0), short(4), short(this_thread::readable | 8)}) {
        ready_entry e{c.reader(), events, 0};
        EXPECT_THROW(this_thread::wait_ready({&e, 1}, 0ms), std::invalid_argument);
    }
    std::vector<ready_entry> many(this_thread::max_ready_entries + 1, {c.writer(), this_thread::writable, 0});
    EXPECT_THROW(this_thread::wait_ready(many, 0ms), std::invalid_argument);
    many.pop_back();
    EXPECT_EQ(this_thread::wait_ready(many, 0ms), this_thread::max_ready_entries);
}

// interrupt() and a stop request each end a wait without a limit, on a
// thread that is in it or about to be; a pending request raises before
// the descriptor is looked at, ready or not; with interruption disabled
// the request waits for the next interruption point.
TEST(DescriptorWait, InterruptAndStopEndTheWait) {
    int const rounds = tavrin_test::scaled(200, 20);
    for (bool by_stop : {false, true}) {
        int interrupted = 0;
        for (int i = 0; i < rounds; ++i) {
            channel c;
            std::atomic<ended> how{ended::none};
            tavrin::thread t([&] { how = outcome([&] { return this_thread::wait_readable(c.reader()); }); });
            if (i % 2) std::this_thread::sleep_for(1ms);
            if (by_stop)
                EXPECT_TRUE(t.request_stop());
            else
                t.interrupt();
            t.join();
            interrupted += how.load() == ended::interrupted;
        }
        EXPECT_EQ(interrupted, rounds) << (by_stop ? "request_stop" : "interrupt");
    }

    channel c;
    c.put();
    tavrin::thread pending([&] {
        EXPECT_TRUE(this_thread::wait_readable(c.reader(), 0ms));
        while (!this_thread::interruption_requested())
            std::this_thread::yield();
        EXPECT_EQ(outcome([&] { return this_thread::wait_readable(c.reader(), 0ms); }), ended::interrupted);
    });
    pending.interrupt();
    pending.join();

    tavrin::thread disabled([&] {
        this_thread::disable_interruption off;
        while (!this_thread::interruption_requested())
            std::this_thread::yield();
        channel idle;
        EXPECT_FALSE(this_thread::wait_readable(idle.reader(), 5ms));
        EXPECT_TRUE(this_thread::interruption_requested());
    });
    disabled.interrupt();
    disabled.join();
}

// A write, the limit and a request race one wait in every round: each
// ends it in one of its ways, a request that did not end it is pending
// afterwards, and a wait that reports the limit has seen it pass.
TEST(DescriptorWait, ReadyLimitAndRequestRacing) {
    int const rounds = tavrin_test::scaled(300, 30);
    int counts[3] = {};
    for (int i = 0; i < rounds; ++i) {
        channel c;
        std::atomic<bool> posted{false};
        tavrin_test::start_line go(3);
        std::atomic<ended> how{ended::none};
        tavrin::thread t([&] {
            go.arrive_and_wait();
            auto const start = std::chrono::steady_clock::now();
            ended const e = outcome([&] { return this_thread::wait_readable(c.reader(), 1ms); });
            if (e == ended::limit) {
                EXPECT_GE(std::chrono::steady_clock::now() - start, 1ms);
            }
            if (e != ended::interrupted) {
                while (!posted)
                    std::this_thread::yield();
                EXPECT_TRUE(this_thread::interruption_requested()) << "round " << i;
            }
            how = e;
        });
        std::jthread writer([&] {
            go.arrive_and_wait();
            if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
            c.put();
        });
        go.arrive_and_wait();
        if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 11)));
        t.interrupt();
        posted = true;
        t.join();
        writer.join();
        ended const e = how.load();
        ASSERT_NE(e, ended::resource_error);
        ASSERT_NE(e, ended::none);
        ++counts[int(e)];
    }
    EXPECT_EQ(counts[0] + counts[1] + counts[2], rounds);
}

// A request posted at every point of a long wait ends it: never lost
// between the look for a request and the sleep.
TEST(DescriptorWait, NoRequestIsLostOnTheWayIn) {
    int const rounds = tavrin_test::scaled(1000, 50);
    int interrupted = 0;
    for (int i = 0; i < rounds; ++i) {
        channel c;
        std::atomic<ended> how{ended::none};
        tavrin::thread t([&] { how = outcome([&] { return this_thread::wait_readable(c.reader(), 30s); }); });
        for (int spin = 0; spin < i % 50; ++spin)
            std::this_thread::yield();
        t.interrupt();
        t.join();
        interrupted += how.load() == ended::interrupted;
    }
    EXPECT_EQ(interrupted, rounds);
}

#if defined(_WIN32)

// A socket's readiness reaches the wait through an event the caller owns,
// which WSAEventSelect signals.
TEST(DescriptorWait, SocketEventSelect) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SOCKET server = accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    HANDLE ev = WSACreateEvent();
    ASSERT_EQ(WSAEventSelect(server, ev, FD_READ | FD_CLOSE), 0);

    EXPECT_FALSE(this_thread::wait_readable(ev, 5ms));
    std::atomic<ended> how{ended::none};
    tavrin::thread reader([&] { how = outcome([&] { return this_thread::wait_readable(ev, 20s); }); });
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    reader.join();
    EXPECT_EQ(how.load(), ended::ready);
    WSANETWORKEVENTS what{};
    ASSERT_EQ(WSAEnumNetworkEvents(server, ev, &what), 0);
    EXPECT_TRUE(what.lNetworkEvents & FD_READ);
    char c = 0;
    EXPECT_EQ(recv(server, &c, 1, 0), 1);

    tavrin::thread waiter([&] { how = outcome([&] { return this_thread::wait_readable(ev); }); });
    waiter.interrupt();
    waiter.join();
    EXPECT_EQ(how.load(), ended::interrupted);

    WSACloseEvent(ev);
    closesocket(server);
    closesocket(client);
    closesocket(listener);
    WSACleanup();
}

#else

// A descriptor closed while another thread waits on it: the wait goes on
// (or, closed before the wait looked, raises); a request ends it, the next
// wait on the number raises, and nothing stays open.
TEST(DescriptorWait, ClosedWhileWaitedOn) {
    int const before = open_descriptors();
    {
        channel c;
        std::atomic<ended> first{ended::none};
        std::atomic<ended> second{ended::none};
        int const fd = c.reader();
        tavrin::thread t([&] {
            first = outcome([&] { return this_thread::wait_readable(fd, 30s); });
            second = outcome([&] { return this_thread::wait_readable(fd, 30s); });
        });
        std::this_thread::sleep_for(20ms);
        c.close_reader();
        std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(first.load() == ended::none || first.load() == ended::resource_error);
        t.interrupt();
        t.join();
        EXPECT_TRUE(first.load() == ended::interrupted || first.load() == ended::resource_error);
        EXPECT_EQ(second.load(),
                  first.load() == ended::interrupted ? ended::resource_error : ended::interrupted);
    }
    EXPECT_EQ(open_descriptors(), before);

    // The other end closed: a hang-up, ready for reading (the read says 0).
    channel c;
    std::jthread closer([&] {
        std::this_thread::sleep_for(5ms);
        c.close_writer();
    });
    EXPECT_TRUE(this_thread::wait_readable(c.reader(), 20s));
}

// One descriptor per thread that waits with interruption enabled, made at
// its first such wait and kept for the next, none for a thread that never
// waits or waits with interruption disabled, closed when the thread ends.
TEST(DescriptorWait, OneDescriptorPerWaitingThread) {
    channel c;
    int const before = open_descriptors();
    std::atomic<int> step{0};
    std::atomic<int> seen[3] = {};
    auto at = [&](int s) {
        while (step.load() < s)
            std::this_thread::yield();
    };
    tavrin::thread t([&] {
        {
            this_thread::disable_interruption off;
            EXPECT_FALSE(this_thread::wait_readable(c.reader(), 0ms));
        }
        seen[0] = open_descriptors();
        EXPECT_FALSE(this_thread::wait_readable(c.reader(), 0ms));
        seen[1] = open_descriptors();
        std::vector<ready_entry> entries(3, {c.reader(), this_thread::readable, 0});
        EXPECT_EQ(this_thread::wait_ready(entries, 1ms), 0u);
        seen[2] = open_descriptors();
        step = 1;
        at(2);
    });
    at(1);
    EXPECT_EQ(seen[0].load(), before);
    EXPECT_EQ(seen[1].load(), before + 1);
    EXPECT_EQ(seen[2].load(), before + 1);
    step = 2;
    t.join();
    EXPECT_EQ(open_descriptors(), before);
}

// Requests posted without pause at threads that wait briefly and end: a
// post that pokes the waker and the thread's end that closes it never
// cross (the sanitizers watch), and nothing stays open.
TEST(DescriptorWait, PostsRacingTheThreadsEnd) {
    channel c;
    int const before = open_descriptors();
    int const rounds = tavrin_test::scaled(100, 10);
    for (int i = 0; i < rounds; ++i) {
        std::atomic<bool> done{false};
        std::atomic<int> waits{0};
        tavrin::thread t([&] {
            for (int k = 0; k < 20; ++k) {
                ended const e = outcome([&] { return this_thread::wait_readable(c.reader(), 1ms); });
                waits += e == ended::limit || e == ended::interrupted;
            }
            done = true;
        });
        while (!done)
            t.interrupt();
        t.interrupt();
        t.join();
        EXPECT_EQ(waits.load(), 20);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// A process out of descriptors: the first wait of an interruptible thread
// cannot make its waker and raises thread_resource_error, leaving nothing
// behind; with interruption disabled it needs none and waits; once
// descriptors are free again the next wait makes it.
TEST(DescriptorWait, NoDescriptorLeftForTheWaker) {
    channel c;
    int const before = open_descriptors();
    rlimit const saved = [] {
        rlimit r{};
        EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
        return r;
    }();
    rlimit low = saved;
    low.rlim_cur = rlim_t(c.writer() + 64);
    std::vector<int> filler;
    std::atomic<int> step{0};
    ended first = ended::none, disabled = ended::none, later = ended::none;
    // The thread starts, and meets the error once, before the descriptors
    // run out: the sanitizers' run-times open files of their own at a
    // thread's start and at the first check of a type.
    tavrin::thread t([&] {
        {
            this_thread::disable_interruption off;  // makes no waker
            EXPECT_EQ(outcome([] { return this_thread::wait_readable(-1); }), ended::resource_error);
        }
        step = 1;
        while (step.load() == 1)
            std::this_thread::yield();
        first = outcome([&] { return this_thread::wait_readable(c.reader(), 0ms); });
        {
            this_thread::disable_interruption off;
            disabled = outcome([&] { return this_thread::wait_readable(c.reader(), 1ms); });
        }
        close(filler.back());
        filler.pop_back();
        later = outcome([&] { return this_thread::wait_readable(c.reader(), 0ms); });
    });
    while (step.load() == 0)
        std::this_thread::yield();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(c.reader())) >= 0;)
        filler.push_back(fd);
    step = 2;
    t.join();
    for (int fd : filler)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(first, ended::resource_error);
    EXPECT_EQ(disabled, ended::limit);
    EXPECT_EQ(later, ended::limit);
    EXPECT_EQ(open_descriptors(), before);
}

// Over many threads, at most a batch of them alive at once, each waiting
// and interrupted: the count of open descriptors ends where it began.
TEST(DescriptorWait, DescriptorCountFlatOverManyThreads) {
    int const threads = tavrin_test::scaled(10000, 400);
    int const batch = 16;
    channel c;
    int const before = open_descriptors();
    std::atomic<int> interrupted{0};
    int most = before;
    for (int done = 0; done < threads; done += batch) {
        std::vector<tavrin::thread> group;
        for (int i = 0; i < batch; ++i)
            group.emplace_back([&] {
                interrupted += outcome([&] { return this_thread::wait_readable(c.reader(), 30s); }) ==
                               ended::interrupted;
            });
        for (auto& t : group)
            t.interrupt();
        int const now = open_descriptors();
        most = now > most ? now : most;
        for (auto& t : group)
            t.join();
    }
    EXPECT_EQ(interrupted.load(), (threads + batch - 1) / batch * batch);
    EXPECT_LE(most, before + batch);
    EXPECT_EQ(open_descriptors(), before);
}

#endif

}  // namespace
