// What only the posix backend's own objects promise: handles that cannot be
// forged or reused, no descriptor per object, the forced wait path, and the
// thread-end notification run again when it stores a value.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform_helpers.hpp"
#include "support/leak_check.hpp"
#include "tavrin/testing/test_seams.hpp"

namespace tavrin_test {
namespace {

int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

TEST(PosixHandles, AStaleHandleNeverReachesTheObjectThatReusedItsSlot) {
    tp::handle old = tp::create_event(false, false);
    tp::close_handle(old);
    owned_handle fresh(tp::create_event(true, false));
    ASSERT_NE(fresh.get(), old) << "a closed handle's value named a new object";
    tp::set_event(old);
    EXPECT_EQ(tp::wait_one(fresh.get(), 0), tp::wait_timeout) << "a set through a stale handle arrived";
    tp::set_event(fresh.get());
    EXPECT_EQ(tp::wait_one(old, 0), tp::wait_failed);
    tp::close_handle(old);
    EXPECT_EQ(tp::wait_one(fresh.get(), 0), 0u) << "a close through a stale handle closed the new object";
}

TEST(PosixHandles, MadeUpValuesDecodeToNothing) {
    int on_stack = 0;
    void* on_heap = std::malloc(16);
    owned_handle real(tp::create_event(true, true));
    auto const v = reinterpret_cast<std::uintptr_t>(real.get());
    std::uintptr_t const values[] = {
        1,
        2,
        3,
        4,
        8,
        0x1000,
        0xdeadbeef,
        0xFFFFFFFFu,
        std::uintptr_t(1) << 63,
        reinterpret_cast<std::uintptr_t>(&on_stack),
        reinterpret_cast<std::uintptr_t>(on_heap),
        v + 4,
        v - 4,
        v + (std::uintptr_t(1) << 32),
        v & 0xFFFFFFFFu,
        v | 1,
        v | 2,
        ~v,
        std::uintptr_t(0xFFFFFFFFu) << 2,
        (std::uintptr_t(0x7FFFFFFFu) << 32) | (std::uintptr_t(0x3FFFFFFF) << 2),
    };
    for (std::uintptr_t value : values) {
        SCOPED_TRACE(testing::Message() << std::hex << value);
        auto h = reinterpret_cast<tp::handle>(value);
        EXPECT_EQ(tp::wait_one(h, 0), tp::wait_failed);
        EXPECT_EQ(tp::wait_one(h, 5), tp::wait_failed);
        tp::handle pair[2] = {real.get(), h};
        EXPECT_EQ(tp::wait_any(2, pair, 0), tp::wait_failed);
        tp::reset_event(h);
        EXPECT_FALSE(tp::set_timer(h, -1));
        tp::resume_thread(h);
        tp::close_handle(h);
    }
    EXPECT_EQ(tp::wait_one(real.get(), 0), 0u) << "a made-up value reached a live object";
    std::free(on_heap);
}

TEST(PosixHandles, WaitsOnBadCountsFail) {
    owned_handle e(tp::create_event(true, true));
    tp::handle four[4] = {e.get(), e.get(), e.get(), e.get()};
    EXPECT_EQ(tp::wait_any(0, four, 0), tp::wait_failed);
    EXPECT_EQ(tp::wait_any(4, four, 0), tp::wait_failed);
    EXPECT_EQ(tp::wait_any(1, nullptr, 0), tp::wait_failed);
}

TEST(PosixWaitPath, TheEnvironmentSwitchForcesTheParkWordPath) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    char const* forced = std::getenv("TAVRIN_WAIT_FALLBACK");
    std::string const path = tp::testing::wait_path();
    std::printf("blocked waits on several objects sleep by %s\n", path.c_str());
    if (forced && std::strcmp(forced, "1") == 0) {
        EXPECT_EQ(path, "park-word");
    } else {
        EXPECT_TRUE(path == "futex_waitv" || path == "park-word") << path;
    }
#endif
}

std::int64_t thread_cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A blocked waiter sleeps in the kernel: over a 400 ms wait it uses a small
// part of that in processor time, whatever it waits on, including a timer
// that another waiter consumed (its old due time must not make it spin).
TEST(PosixWaits, BlockedWaitersSleepInsteadOfSpinning) {
    owned_handle a(tp::create_event(false, false)), b(tp::create_event(true, false));
    owned_handle unarmed(tp::create_timer()), timer(tp::create_timer());
    struct {
        char const* name;
        std::uint32_t count;
        tp::handle hs[3];
        int rounds;
    } const cases[] = {
        {"one event", 1, {a.get()}, 1},
        {"three objects", 3, {a.get(), b.get(), unarmed.get()}, 1},
        // The rival polls for the timer; once it is taken the waiter sleeps on.
        {"a timer shared with a rival", 2, {a.get(), timer.get()}, 4},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (int round = 0; round < c.rounds; ++round) {
            ASSERT_TRUE(tp::set_timer(timer.get(), -50 * 10000ll));
            std::uint32_t mine = 99, rivals = 99;
            std::int64_t used = -1;
            std::thread waiter([&] {
                std::int64_t start = thread_cpu_ms();
                mine = tp::wait_any(c.count, c.hs, 400);
                used = thread_cpu_ms() - start;
            });
            // Polling, the rival is usually first once the timer is due.
            std::thread rival([&] {
                std::uint32_t const start = tp::tick_count();
                while ((rivals = tp::wait_one(timer.get(), 0)) != 0 && tp::tick_count() - start < 400)
                    tp::yield_processor();
            });
            rival.join();
            waiter.join();
            bool waiter_took = c.count == 2 && mine == 1;
            EXPECT_EQ(int(waiter_took) + int(rivals == 0), 1) << "the timer was not taken exactly once";
            if (!waiter_took) {
                EXPECT_EQ(mine, tp::wait_timeout);
                EXPECT_LT(used, 100) << "the waiter spun for " << used << " ms of processor time";
            }
        }
    }
}

// A container's seccomp filter may answer futex_waitv with EPERM rather
// than ENOSYS: the library must then take the park-word path, and its
// waits for several objects must still work. The test runs itself again
// under such a filter.
TEST(PosixWaitPath, AFilterRefusingVectoredWaitsSelectsTheParkWord) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    if (std::getenv("TAVRIN_TEST_UNDER_FILTER")) {
        EXPECT_EQ(std::string(tp::testing::wait_path()), "park-word");
        owned_handle a(tp::create_event(false, false)), b(tp::create_event(false, false));
        tp::handle hs[2] = {a.get(), b.get()};
        std::thread setter([&] {
            tp::sleep_ms(20);
            tp::set_event(b.get());
        });
        EXPECT_EQ(tp::wait_any(2, hs, 20000), 1u);
        setter.join();
        return;
    }
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex_waitv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(3);
        char name[] = "platform_test";
        char only[] = "--gtest_filter=PosixWaitPath.AFilterRefusingVectoredWaitsSelectsTheParkWord";
        char marker[] = "TAVRIN_TEST_UNDER_FILTER=1";
        char* argv[] = {name, only, nullptr};
        char* envp[] = {marker, nullptr};
        execve("/proc/self/exe", argv, envp);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Where seccomp filters are refused (qemu-user gives a guest none) the
    // choice cannot be shown this way; the wait path's own tests still run.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "seccomp filters are refused here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "4: no exec, 1: the run under the filter failed";
#endif
}

// A burst of objects takes every free one in place and three chunks more;
// when it ends, the chunks it emptied give their pages back but one, and
// the next burst takes those chunks again before any is made. A handle of
// a chunk given back and taken again names nothing.
TEST(PosixObjectTable, ChunksABurstEmptiedGoBackButOneAndAreTakenAgain) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    namespace tt = tavrin::platform::testing;
    constexpr std::uint32_t per_chunk = tt::objects_per_chunk;
    auto const before = tt::object_chunks();
    std::uint32_t const n = before.free_objects + 3 * per_chunk;
    auto burst = [n] {
        std::vector<tp::handle> made;
        for (std::uint32_t i = 0; i < n; ++i)
            made.push_back(tp::create_event(true, false));
        return made;
    };
    std::vector<tp::handle> first = burst();
    ASSERT_EQ(std::count(first.begin(), first.end(), nullptr), 0);
    auto const full = tt::object_chunks();
    EXPECT_EQ(full.free_objects, 0u);
    EXPECT_EQ(full.wholly_free, 0u);
    EXPECT_EQ(full.made - full.given_back, before.made - before.given_back + 3);
    EXPECT_EQ(full.given_back, before.given_back > 3 ? before.given_back - 3 : 0u)
        << "a chunk was made while one given back was there to take";

    tp::handle const stale = first.back();  // in the last chunk taken
    for (tp::handle h : first)
        tp::close_handle(h);
    auto const emptied = tt::object_chunks();
    EXPECT_EQ(emptied.made, full.made);
    EXPECT_EQ(emptied.wholly_free, 1u);
    // The chunks wholly free before and the three of the burst, but one.
    EXPECT_EQ(emptied.given_back, full.given_back + before.wholly_free + 2);
    EXPECT_EQ(emptied.free_objects, before.free_objects + per_chunk - before.wholly_free * per_chunk);

    std::vector<tp::handle> second = burst();
    ASSERT_EQ(std::count(second.begin(), second.end(), nullptr), 0);
    auto const again = tt::object_chunks();
    EXPECT_EQ(again.made, full.made) << "a new chunk made while given-back ones were there";
    EXPECT_EQ(again.given_back, full.given_back);
    EXPECT_EQ(tp::wait_one(stale, 0), tp::wait_failed);
    tp::set_event(stale);
    tp::close_handle(stale);
    int set = 0;
    for (tp::handle h : second)
        if (tp::wait_one(h, 0) == 0) ++set;
    EXPECT_EQ(set, 0) << "a handle of before reached an object of a chunk taken again";
    for (tp::handle h : second)
        tp::close_handle(h);
    auto const end = tt::object_chunks();
    EXPECT_EQ(end.given_back, emptied.given_back);
    EXPECT_EQ(end.wholly_free, 1u);
#endif
}

// Many threads, each parked on its own event and one shared event, all at
// once: no descriptor is opened for any of them.
TEST(PosixScale, TenThousandBlockedThreadsOpenNoDescriptors) {
    int const threads = tavrin_test::scaled(10000, 2000);
    struct shared_state {
        tp::handle release = nullptr;
        std::atomic<int> parked{0}, released{0};
    } shared;
    struct worker {
        shared_state* shared;
        tp::handle own = nullptr;
        static unsigned TAVRIN_THREAD_CALL run(void* p) {
            auto* self = static_cast<worker*>(p);
            tp::handle hs[2] = {self->own, self->shared->release};
            self->shared->parked++;
            if (tp::wait_any(2, hs, 60000) == 1) self->shared->released++;
            return 0;
        }
    };
    owned_handle release(tp::create_event(true, false));
    shared.release = release.get();
    int const before = open_descriptors();
    std::vector<worker> workers(threads, worker{&shared});
    std::vector<tp::handle> handles;
    handles.reserve(threads);
    for (auto& w : workers) {
        w.own = tp::create_event(false, false);
        ASSERT_NE(w.own, nullptr);
        std::uint32_t id = 0;
        tp::handle t = tp::create_suspended_thread(&worker::run, &w, &id);
        if (!t) break;
        tp::resume_thread(t);
        handles.push_back(t);
    }
    EXPECT_EQ(int(handles.size()), threads) << "thread creation failed";
    bool all_parked = eventually([&] { return shared.parked.load() == int(handles.size()); }, 60000);
    int const during = open_descriptors();
    tp::set_event(release.get());
    for (tp::handle t : handles) {
        EXPECT_EQ(tp::wait_one(t, 60000), 0u);
        tp::close_handle(t);
    }
    for (auto& w : workers)
        tp::close_handle(w.own);
    EXPECT_TRUE(all_parked);
    EXPECT_EQ(during, before) << "descriptors opened for kernel objects";
    EXPECT_EQ(shared.released.load(), int(handles.size()));
}

// A joiner that saw the handle signalled may free what the thread's
// thread_local destructors still use: they must have run by then. (On
// win32 the run-time, not the library, orders the two.)
struct slow_thread_local {
    std::atomic<bool>* done = nullptr;
    ~slow_thread_local() {
        if (!done) return;
        tp::sleep_ms(30);
        done->store(true);
    }
};
thread_local slow_thread_local ending_late;

TEST(PosixThreadEnd, HandleIsSignalledOnlyAfterThreadLocalDestructorsRan) {
    std::atomic<bool> done{false};
    auto body = [&] { ending_late.done = &done; };
    platform_thread t(&body);
    ASSERT_NE(t.handle(), nullptr);
    ASSERT_EQ(tp::wait_one(t.handle(), 20000), 0u);
    EXPECT_TRUE(done.load());
}

// glibc runs the thread-end key's destructor again when a value was stored
// during the notification: the notification is delivered again (and at
// most the bounded number of rounds).
#if defined(TAVRIN_TEST_SEAMS)
std::uint32_t rerun_index = tp::tls_out_of_indexes;
std::atomic<int> rounds{0};
int first_marker, second_marker;
void restore_once() {
    void* v = tp::tls_get(rerun_index);
    if (v == &first_marker) {
        rounds++;
        tp::tls_set(rerun_index, &second_marker);
    } else if (v == &second_marker) {
        rounds++;
        tp::tls_set(rerun_index, nullptr);
    }
}
#endif

TEST(PosixThreadEnd, AValueStoredDuringTheNotificationBringsItBackOnce) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    rerun_index = tp::tls_alloc();
    ASSERT_NE(rerun_index, tp::tls_out_of_indexes);
    tp::testing::observe_thread_detach(&restore_once);
    rounds = 0;
    std::thread([] { tp::tls_set(rerun_index, &first_marker); }).join();
    EXPECT_EQ(rounds.load(), 2);
    rounds = 0;
    std::thread([] {}).join();
    EXPECT_EQ(rounds.load(), 0) << "a thread that stored nothing was notified";
    tp::testing::observe_thread_detach(nullptr);
    tp::tls_free(rerun_index);
#endif
}

// The processor count is the system's, as on win32, not the calling
// thread's affinity set: narrowing the set must not change the answer.
TEST(PosixServices, ProcessorCountIgnoresTheAffinitySet) {
    long const online = sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(online, 0);
    unsigned seen = 0;
    bool narrowed = false;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        narrowed = sched_setaffinity(0, sizeof one, &one) == 0;
        seen = tp::processor_count();
    }).join();
    if (!narrowed) GTEST_SKIP() << "the affinity set could not be narrowed here";
    EXPECT_EQ(seen, unsigned(online));
}

}  // namespace
}  // namespace tavrin_test
