// How many wineserver requests one short wait costs: runs `n` waits of one
// kind on a library thread and prints that thread's id, so that
// bench/server_requests.sh can count its requests in two runs under
// WINEDEBUG=+server and divide the difference by the difference of their
// `n`.
//
//   wait_requests KIND N
//
// KIND: sleep_for (this_thread::sleep_for 1 ms), sleep_ptime (sleep until
// a UTC deadline 1 ms ahead), timed_join (1 ms, on a thread that does not
// end), cv_wait_for (a condition variable's wait_for 1 ms that no notify
// ends), and the anchors event_wait (WaitForSingleObject(event, 1) on an
// event never set), kernel_sleep (Sleep(1)), thread_wait
// (WaitForSingleObject(thread, 1)). Round trips, with `n` the count of
// round trips and the ids of both threads printed (a round trip is
// measured on both sides): interrupt_wake (two library threads blocked in
// an interruptible_wait on a handle nobody signals, each interrupted by
// the other in turn, as tools/bench's "interrupt->wake, round trip"),
// interrupt_cv_wake (the same blocked in condition_variable::wait), and
// their anchor event_wake (two threads of the C run-time waiting for any
// of a handle nobody signals and an auto-reset event, SetEvent in turn).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "support/scaffolds.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/interruptible_wait.hpp"

namespace {

namespace pt = tavrin::posix_time;

namespace tb = tavrin_bench;

// `n` steps, then the ids of the threads that ran the given side.
struct counted_loop {
    long n;
    void operator()(auto step) const {
        for (long i = 0; i < n; ++i)
            step();
    }
};

void print_ids(DWORD const (&ids)[2]) {
    std::printf("%04lx %04lx\n", static_cast<unsigned long>(ids[0]), static_cast<unsigned long>(ids[1]));
    std::fflush(stdout);
}

bool run_round_trips(char const* kind, long n) {
    DWORD ids[2] = {0, 0};
    if (!std::strcmp(kind, "interrupt_wake")) {
        HANDLE const never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        tb::interrupt_ping_pong(
            [&](int side) {
                ids[side] = GetCurrentThreadId();
                try {
                    tavrin::this_thread::interruptible_wait(never, tavrin::detail::timeout());
                } catch (tavrin::thread_interrupted const&) {
                }
            },
            counted_loop{n});
        CloseHandle(never);
    } else if (!std::strcmp(kind, "interrupt_cv_wake")) {
        tavrin::mutex m[2];
        tavrin::condition_variable cv[2];
        tb::interrupt_ping_pong(
            [&](int side) {
                ids[side] = GetCurrentThreadId();
                tb::wait_in_condition_variable_until_interrupted(m[side], cv[side]);
            },
            counted_loop{n});
    } else if (!std::strcmp(kind, "event_wake")) {
        ids[0] = GetCurrentThreadId();
        tb::event_ping_pong<tb::crt_thread>(
            false, true,
            [&] {
                if (GetCurrentThreadId() != ids[0]) ids[1] = GetCurrentThreadId();
                tb::throw_and_catch_empty();
            },
            counted_loop{n});
    } else {
        return false;
    }
    print_ids(ids);
    return true;
}

unsigned __stdcall wait_for_release(void* release) {
    WaitForSingleObject(static_cast<HANDLE>(release), INFINITE);
    return 0;
}

bool run(char const* kind, long n) {
    HANDLE const never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool known = true;
    tavrin::thread blocked([never] { WaitForSingleObject(never, INFINITE); });
    HANDLE const plain =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &wait_for_release, never, 0, nullptr));
    tavrin::mutex m;
    tavrin::condition_variable cv;
    tavrin::thread waiter([&] {
        // The server's trace names a thread by this number.
        std::printf("%04lx\n", static_cast<unsigned long>(GetCurrentThreadId()));
        std::fflush(stdout);
        for (long i = 0; i < n && known; ++i) {
            if (!std::strcmp(kind, "sleep_for"))
                tavrin::this_thread::sleep_for(std::chrono::milliseconds(1));
            else if (!std::strcmp(kind, "sleep_ptime"))
                tavrin::this_thread::sleep(pt::utc_now() + pt::milliseconds(1));
            else if (!std::strcmp(kind, "timed_join"))
                (void)blocked.timed_join(std::chrono::milliseconds(1));
            else if (!std::strcmp(kind, "cv_wait_for")) {
                std::unique_lock<tavrin::mutex> lock(m);
                (void)cv.wait_for(lock, std::chrono::milliseconds(1));
            } else if (!std::strcmp(kind, "event_wait"))
                WaitForSingleObject(never, 1);
            else if (!std::strcmp(kind, "kernel_sleep"))
                Sleep(1);
            else if (!std::strcmp(kind, "thread_wait"))
                WaitForSingleObject(plain, 1);
            else
                known = false;
        }
    });
    waiter.join();
    SetEvent(never);
    blocked.join();
    WaitForSingleObject(plain, INFINITE);
    CloseHandle(plain);
    CloseHandle(never);
    return known;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || !(run_round_trips(argv[1], std::atol(argv[2])) || run(argv[1], std::atol(argv[2])))) {
        std::fprintf(stderr, "usage: wait_requests KIND N\n");
        return 2;
    }
    return 0;
}
