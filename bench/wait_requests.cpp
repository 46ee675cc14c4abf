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
// (WaitForSingleObject(thread, 1)).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

namespace pt = tavrin::posix_time;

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
    if (argc != 3 || !run(argv[1], std::atol(argv[2]))) {
        std::fprintf(stderr, "usage: wait_requests KIND N\n");
        return 2;
    }
    return 0;
}
