// A tour of tavrin_thread. Read it top to bottom; run it with tools/run-tour.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>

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

    // A thread runs any callable with its arguments, copied (or moved) in.
    // The object can be moved; detaching it lets the thread run on alone.
    tavrin::platform::handle go = tavrin::platform::create_event(true, false);
    tavrin::platform::handle finished = tavrin::platform::create_event(true, false);
    tavrin::thread worker(
        [go, finished](std::string greeting, int n) {
            tavrin::platform::wait_one(go, tavrin::platform::infinite);
            std::printf("6. the detached worker says %s %d\n", greeting.c_str(), n);
            tavrin::platform::set_event(finished);
        },
        std::string("hello"), 42);
    tavrin::thread owner(std::move(worker));
    std::printf("4. moved: the first object is %s, the second %s\n", worker.joinable() ? "joinable" : "empty",
                owner.joinable() ? "joinable" : "empty");
    owner.detach();
    std::printf("5. detached: the object is %s\n", owner.joinable() ? "joinable" : "empty");
    tavrin::platform::set_event(go);
    tavrin::platform::wait_one(finished, tavrin::platform::infinite);
    tavrin::platform::close_handle(go);
    tavrin::platform::close_handle(finished);

    // Deadlines are UTC time points on the library's own calendar.
    namespace pt = tavrin::posix_time;
    pt::ptime const now = pt::utc_now();
    std::printf("7. it is now %s; in 90 minutes it will be %s\n", pt::to_string(now).c_str(),
                pt::to_string(now + pt::minutes(90)).c_str());

    // Each thread sees its own value of a thread_specific_ptr; a value left
    // when the thread ends is deleted there. Functions registered with
    // at_thread_exit run at the end too, before the values are disposed of.
    static tavrin::thread_specific_ptr<std::string> name;
    name.reset(new std::string("main"));
    tavrin::thread named([] {
        name.reset(new std::string("helper"));
        tavrin::this_thread::at_thread_exit([] { std::printf("9. the helper ends as \"%s\"\n", name->c_str()); });
        std::printf("8. the helper calls itself \"%s\"\n", name->c_str());
    });
    tavrin::platform::wait_one(named.native_handle(), tavrin::platform::infinite);
    std::printf("10. and the main thread is still \"%s\"\n", name->c_str());
    return 0;
}
