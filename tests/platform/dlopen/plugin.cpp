// A plugin linking the library, loaded by dlopen.
//
// plugin_run: starts a thread that keeps a thread-specific value, polls
// for interruption and sleeps until it is interrupted, then joins it.
// plugin_thread_end: a library thread's exit function and its stored
// value's cleanup have both run when join returns.
// plugin_plain_thread_storage: what storing a value from a thread the
// library did not start gives (0: stored; 1: refused with
// thread_resource_error; 2: anything else).
#include <atomic>
#include <chrono>
#include <thread>

#include "tavrin/thread/thread.hpp"

extern "C" {
__attribute__((visibility("default"))) int plugin_run();
__attribute__((visibility("default"))) int plugin_thread_end();
__attribute__((visibility("default"))) int plugin_plain_thread_storage();
}

int plugin_run() {
    tavrin::thread_specific_ptr<int> value;
    int seen = 0;
    bool interrupted = false;
    tavrin::thread t([&] {
        value.reset(new int(7));
        if (int const* v = value.get()) seen = *v;
        try {
            for (;;) {
                tavrin::this_thread::interruption_point();
                tavrin::this_thread::sleep_for(std::chrono::seconds(60));
            }
        } catch (tavrin::thread_interrupted const&) {
            interrupted = true;
        }
    });
    t.interrupt();
    t.join();
    return seen == 7 && interrupted ? 0 : 1;
}

namespace {
std::atomic<int> disposed{0};
void dispose(int* p) {
    delete p;
    disposed.fetch_add(1);
}
}  // namespace

int plugin_thread_end() {
    tavrin::thread_specific_ptr<int> value(&dispose);
    std::atomic<bool> exit_ran{false};
    disposed = 0;
    tavrin::thread t([&] {
        value.reset(new int(3));
        tavrin::this_thread::at_thread_exit([&] { exit_ran = true; });
    });
    t.join();
    return exit_ran.load() && disposed.load() == 1 ? 0 : 1;
}

int plugin_plain_thread_storage() {
    tavrin::thread_specific_ptr<int> value;
    int result = 2;
    std::thread plain([&] {
        int* const five = new int(5);
        try {
            value.reset(five);
            result = value.get() == five ? 0 : 2;
        } catch (tavrin::thread_resource_error const&) {
            result = value.get() == nullptr ? 1 : 2;
            delete five;  // a refused value is still the caller's
        }
    });
    plain.join();
    return result;
}
