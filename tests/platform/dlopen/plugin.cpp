// A plugin linking the library, loaded by dlopen: it starts a thread that
// keeps a thread-specific value, polls for interruption and sleeps until
// it is interrupted, then joins it.
#include <chrono>

#include "tavrin/thread/thread.hpp"

extern "C" __attribute__((visibility("default"))) int plugin_run();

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
