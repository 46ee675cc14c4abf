// The win32 backend's waitable timers at the end of a thread. A UTC wait
// more than 20 ms ahead waits on a timer; the C run-time runs the
// thread_local destructors of a _beginthreadex thread (a library thread is
// one) after the thread's DLL_THREAD_DETACH, so a wait made from one of
// them comes after the library closed the thread's timer: it must close
// whatever timer it makes itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"
#include "tavrin/thread/thread.hpp"

namespace tavrin_test {
namespace {

#if defined(TAVRIN_TEST_SEAMS)
namespace pt = tavrin::posix_time;

std::atomic<int> late_waits{0};
std::atomic<int> late_waits_early{0};  // returned before their deadline

// Sleeps until a UTC deadline 25 ms ahead when the thread's thread_local
// objects end, on every thread that touched it. It reads nothing of its
// own object: with the run-time's emulated TLS, the object's storage was
// seen freed before its destructor ran.
struct waits_at_its_end {
    ~waits_at_its_end() {
        pt::ptime const deadline = pt::utc_now() + pt::milliseconds(25);
        tavrin::this_thread::sleep(deadline);
        if (pt::utc_now() < deadline) ++late_waits_early;
        ++late_waits;
    }
};
thread_local waits_at_its_end at_end;

// The body of every thread: touches the thread_local, after a UTC wait of
// its own when `waits_first` (the thread then has a timer kept for it
// until its thread detach).
void body(bool waits_first) {
    if (waits_first) tavrin::this_thread::sleep(pt::utc_now() + pt::milliseconds(25));
    (void)&at_end;
}
#endif

TEST(Win32ThreadTimer, AWaitAfterTheThreadDetachClosesTheTimerItMakes) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    namespace seams = tavrin::platform::testing;
    // The run-time's thread_local machinery exists before the count.
    tavrin::thread([] { (void)&at_end; }).join();
    struct row {
        char const* name;
        bool library_thread;
        bool waits_first;
    } const rows[] = {
        {"library thread", true, false},
        {"library thread with a kept timer", true, true},
        {"_beginthreadex thread", false, false},
    };
    constexpr int threads = 8;
    for (row const& r : rows) {
        SCOPED_TRACE(r.name);
        late_waits = late_waits_early = 0;
        leak_check leaks;
        seams::fail_after(seams::service::create_timer, 0, 0);  // counts, refuses none
        {
            auto run = [&r] { body(r.waits_first); };
            std::vector<tavrin::thread> library;
            std::vector<std::unique_ptr<platform_thread>> plain;
            for (int i = 0; i < threads; ++i) {
                if (r.library_thread)
                    library.emplace_back(run);
                else
                    plain.push_back(std::make_unique<platform_thread>(&run));
            }
            for (tavrin::thread& t : library)
                t.join();
        }  // the plain threads are waited for here
        EXPECT_EQ(late_waits.load(), threads);
        EXPECT_EQ(late_waits_early.load(), 0);
        // Each thread made a timer for every wait: one for its end and one
        // for its body when it waited there.
        EXPECT_EQ(seams::calls_made(seams::service::create_timer),
                  unsigned(threads * (r.waits_first ? 2 : 1)));
        leaks.expect_unchanged();
    }
#endif
}

}  // namespace
}  // namespace tavrin_test
