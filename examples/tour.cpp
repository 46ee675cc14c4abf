// A tour of tavrin_thread. Read it top to bottom; run it with tools/run-tour.
#include <cstdio>
#include <memory>
#include <new>

#include "tavrin/platform/kernel.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/time_io.hpp"

int main() {
    std::printf("tavrin_thread tour\n");
    std::printf("1. this machine has %u processors\n", tavrin::platform::processor_count());

    // Every error the library raises can be caught by its own class, and
    // also as a clone_base: copied to the heap and thrown again later.
    std::unique_ptr<tavrin::exception_detail::clone_base const> saved;
    try {
        tavrin::raise_error(tavrin::thread_resource_error());
    } catch (tavrin::exception_detail::clone_base const& e) {
        saved.reset(e.clone());
        std::printf("2. caught an error and cloned it\n");
    }
    try {
        saved->rethrow();
    } catch (tavrin::thread_resource_error const& e) {
        std::printf("3. the clone rethrown: %s\n", e.what());
    }

    // Deadlines are UTC time points on the library's own calendar.
    namespace pt = tavrin::posix_time;
    pt::ptime const now = pt::utc_now();
    std::printf("4. it is now %s; in 90 minutes it will be %s\n", pt::to_string(now).c_str(),
                pt::to_string(now + pt::minutes(90)).c_str());
    return 0;
}
