// A manual-reset event that a test's threads wait on until the test opens
// it. The wait is the library's own with interruption disabled, so an
// interruption aimed at the waiting thread stays pending until it has
// passed.
#pragma once

#include "tavrin/sync/event.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/wait/interruptible_wait.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin_test {

struct gate {
    tavrin::event ev{tavrin::event::manual_reset};
    void open() { ev.set(); }
    void pass() {
        tavrin::this_thread::disable_interruption no_interruption;
        tavrin::this_thread::interruptible_wait(
            ev.native_handle(), tavrin::posix_time::time_span(tavrin::posix_time::plus_infinity));
    }
};

}  // namespace tavrin_test
