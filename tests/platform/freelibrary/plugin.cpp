// A plugin linking the library, loaded and unloaded again and again by
// LoadLibrary and FreeLibrary.
//
// plugin_utc_sleep: sleeps until a UTC deadline 25 ms ahead, far enough
// for the wait to use the calling thread's timer; 0 when it returned at or
// after the deadline, 1 when it returned early.
#include "tavrin/thread/thread.hpp"

extern "C" __declspec(dllexport) int plugin_utc_sleep();

int plugin_utc_sleep() {
    namespace pt = tavrin::posix_time;
    pt::ptime const deadline = pt::utc_now() + pt::milliseconds(25);
    tavrin::this_thread::sleep(deadline);
    return pt::utc_now() >= deadline ? 0 : 1;
}
