// The end of a library thread: every way it can end, everything it still
// runs at its end (exit functions, storage cleanups, C++ thread_local
// destructors, pthread-key destructors in each of glibc's rounds, and a
// storage value set from each of those), and what a waiter sees: each of
// them ran exactly once, nothing leaked, and the wait returned only after
// all of it. An error other than thread_interrupted leaving the body ends
// the process, and the end of the process is its own test below.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <thread>

#if defined(_WIN32)
#  include <process.h>
#else
#  include <limits.h>
#  include <pthread.h>
#endif

#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

enum class end_kind { returns, interrupted, native_exit };
enum class wait_kind { join, timed_join, handle_wait };

char const* name_of(end_kind k) {
    switch (k) {
        case end_kind::returns:
            return "returns";
        case end_kind::interrupted:
            return "thread_interrupted";
        case end_kind::native_exit:
            return "pthread_exit/_endthreadex";
    }
    return "?";
}

char const* name_of(wait_kind k) {
    switch (k) {
        case wait_kind::join:
            return "join";
        case wait_kind::timed_join:
            return "timed_join";
        case wait_kind::handle_wait:
            return "wait on native_handle";
    }
    return "?";
}

// What the thread ran at its end, counted where it runs. Reset before each
// thread; read after the wait, so every count must already be final then.
struct tally {
    std::atomic<int> exit_functions{0};
    std::atomic<int> disposed{0};
    std::atomic<int> thread_local_destructors{0};
    // Storage values and exit functions set from the end-of-thread code:
    // each is either stored (and must then be disposed of, or run) or
    // refused with thread_resource_error (and then nothing is kept).
    std::atomic<int> late_uses{0};
    std::atomic<int> late_stored{0};
    std::atomic<int> late_refused{0};
    std::atomic<int> late_disposed{0};
    std::atomic<int> late_exit_functions{0};
    std::atomic<int> key_rounds[8]{};
    std::atomic<bool> last_key_destructor_done{false};

    void reset() {
        exit_functions = disposed = thread_local_destructors = 0;
        late_uses = late_stored = late_refused = late_disposed = late_exit_functions = 0;
        for (auto& r : key_rounds)
            r = 0;
        last_key_destructor_done = false;
    }
};
tally seen;

void dispose_value(int* p) {
    ++seen.disposed;
    delete p;
}
void dispose_late_value(int* p) {
    ++seen.late_disposed;
    delete p;
}
tavrin::thread_specific_ptr<int> value_ptr(&dispose_value);
tavrin::thread_specific_ptr<int> late_ptr(&dispose_late_value);

// A storage value and an exit function set from code that runs at the
// thread's end.
void use_storage_late() noexcept {
    ++seen.late_uses;
    auto value = std::make_unique<int>(1);
    try {
        late_ptr.reset(value.get());
        (void)value.release();  // stored: the library disposes of it
        tavrin::this_thread::at_thread_exit([] { ++seen.late_exit_functions; });
        ++seen.late_stored;
    } catch (tavrin::thread_resource_error const&) {
        ++seen.late_refused;  // refused: the value is still ours
    }
}

struct thread_local_probe {
    bool armed = false;
    ~thread_local_probe() {
        if (!armed) return;
        ++seen.thread_local_destructors;
        use_storage_late();
    }
};
thread_local thread_local_probe probe;

#if !defined(_WIN32)
// ThreadSanitizer ends a thread's own state in glibc's last round, from a
// key of its own made before any of the program's: instrumented code of a
// later key cannot run in that round.
#  if defined(__SANITIZE_THREAD__)
constexpr std::uintptr_t user_rounds = PTHREAD_DESTRUCTOR_ITERATIONS - 1;
#  else
constexpr std::uintptr_t user_rounds = PTHREAD_DESTRUCTOR_ITERATIONS;
#  endif
pthread_key_t user_key;

// Re-arms itself into every round it is allowed, uses the storage in each,
// and is slow in its first round, so that a waiter let go early would find
// its later rounds still to come.
void user_key_destructor(void* value) {
    auto const round = reinterpret_cast<std::uintptr_t>(value);
    ++seen.key_rounds[round];
    if (round == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    use_storage_late();
    if (round < user_rounds)
        pthread_setspecific(user_key, reinterpret_cast<void*>(round + 1));
    else
        seen.last_key_destructor_done = true;
}
#endif

[[noreturn]] void exit_natively() {
#if defined(_WIN32)
    _endthreadex(0);
#else
    pthread_exit(nullptr);
#endif
    std::abort();
}

void body(end_kind how) {
    tavrin::this_thread::at_thread_exit([] { ++seen.exit_functions; });
    value_ptr.reset(new int(7));
    probe.armed = true;
#if !defined(_WIN32)
    pthread_setspecific(user_key, reinterpret_cast<void*>(1));
#endif
    switch (how) {
        case end_kind::returns:
            return;
        case end_kind::interrupted:
            throw tavrin::thread_interrupted();
        case end_kind::native_exit:
            exit_natively();
    }
}

void wait_for(tavrin::thread& t, wait_kind how) {
    switch (how) {
        case wait_kind::join:
            t.join();
            break;
        case wait_kind::timed_join:
            ASSERT_TRUE(t.timed_join(std::chrono::hours(1)));
            break;
        case wait_kind::handle_wait:
            ASSERT_TRUE(
                tavrin::this_thread::interruptible_wait(t.native_handle(), tavrin::detail::timeout()));
            t.join();
            break;
    }
}

// What must hold once the wait for a thread that ran `body` returned.
void expect_everything_ran_once([[maybe_unused]] bool started_by_library) {
    EXPECT_EQ(seen.exit_functions.load(), 1);
    EXPECT_EQ(seen.disposed.load(), 1);
    EXPECT_EQ(seen.thread_local_destructors.load(), 1);
    int expected_late_uses = 1;
#if !defined(_WIN32)
    for (std::uintptr_t r = 1; r <= user_rounds; ++r)
        EXPECT_EQ(seen.key_rounds[r].load(), 1) << "key destructor round " << r;
    EXPECT_TRUE(seen.last_key_destructor_done.load())
        << "the wait returned before the thread's key destructors were done";
    expected_late_uses += int(user_rounds);
#endif
    EXPECT_EQ(seen.late_uses.load(), expected_late_uses);
    EXPECT_EQ(seen.late_stored.load() + seen.late_refused.load(), seen.late_uses.load());
    EXPECT_EQ(seen.late_disposed.load(), seen.late_stored.load())
        << "a value stored at the thread's end was never disposed of";
    EXPECT_EQ(seen.late_exit_functions.load(), seen.late_stored.load())
        << "an exit function registered at the thread's end never ran";
#if !defined(_WIN32)
    // posix serves every such use: the library's own key comes after
    // every other key in each round, so it cleans what they stored.
    EXPECT_EQ(seen.late_refused.load(), 0);
#else
    // win32 delivers the thread-detach notification of a library thread
    // before the program's thread_local destructors: what they would store
    // is refused. (A std::thread runs them in its own routine, before its
    // thread detach, which then cleans what they stored.)
    if (started_by_library) {
        EXPECT_EQ(seen.late_refused.load(), 1);
    }
#endif
}

TEST(ThreadEnd, EverythingAThreadRunsAtItsEndRunsOnceAndBeforeTheWaiterReturns) {
#if !defined(_WIN32)
    ASSERT_EQ(pthread_key_create(&user_key, user_key_destructor), 0);
#endif
    // The slot, the stack cache, the storage keys and the run-time's
    // thread_local machinery exist before the baseline (under wine, the
    // first thread to make this thread_local was seen to skip its
    // destructor when the whole program ran).
    tavrin::thread([] { (void)probe.armed; }).join();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    for (end_kind how : {end_kind::returns, end_kind::interrupted, end_kind::native_exit}) {
        for (wait_kind waiting : {wait_kind::join, wait_kind::timed_join, wait_kind::handle_wait}) {
            SCOPED_TRACE(::testing::Message() << name_of(how) << ", " << name_of(waiting));
            seen.reset();
            tavrin::thread t(body, how);
            wait_for(t, waiting);
            expect_everything_ran_once(true);
#if defined(TAVRIN_TEST_SEAMS)
            leaks.expect_unchanged();
#endif
        }
    }
#if !defined(_WIN32)
    pthread_key_delete(user_key);
#endif
}

// The same for a thread the library did not start, waited for with
// std::thread::join: its record is cleaned at its thread-end notification
// (posix: in the library key's rounds) and all it stored at its end with it.
TEST(ThreadEnd, AThreadTheLibraryDidNotStartRunsEverythingOnce) {
#if !defined(_WIN32)
    ASSERT_EQ(pthread_key_create(&user_key, user_key_destructor), 0);
#endif
    std::thread([] { (void)probe.armed; }).join();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
#if !defined(_WIN32)
    std::initializer_list<end_kind> const ways = {end_kind::returns, end_kind::native_exit};
#else
    // _endthreadex would skip the winpthreads bookkeeping of a std::thread.
    std::initializer_list<end_kind> const ways = {end_kind::returns};
#endif
    for (end_kind how : ways) {
        SCOPED_TRACE(name_of(how));
        seen.reset();
        std::thread(body, how).join();
        expect_everything_ran_once(false);
#if defined(TAVRIN_TEST_SEAMS)
        leaks.expect_unchanged();
#endif
    }
#if !defined(_WIN32)
    pthread_key_delete(user_key);
#endif
}

#if !defined(_WIN32)
// The end of the process while library threads use their storage: exit()
// (or the return from main) delivers process detach on the exiting thread
// while the others still run. Their own storage keeps working until the
// process is gone; nothing ends the process but the exit itself. (posix
// only: on win32 the process ends the other threads before its process
// detach, and what a thread killed in the middle of a heap call leaves
// behind is the system's own hazard.)
TEST(ThreadEnd, ExitWhileThreadsUseTheirStorageEndsTheProcessNormally) {
#  if defined(TAVRIN_TEST_EMULATED)
    // Under qemu-user the re-executed test program would be handed to the
    // host kernel, which cannot run it (no binfmt handler): fork instead.
    GTEST_FLAG_SET(death_test_style, "fast");
#  else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#  endif
    for (int run = 0; run < 5; ++run) {
        EXPECT_EXIT(
            {
                // Never destroyed: the threads use them while exit() runs.
                auto* const ptr = new tavrin::thread_specific_ptr<int>;
                auto* const started = new std::atomic<int>{0};
                for (int i = 0; i < 4; ++i) {
                    tavrin::thread([ptr, started] {
                        ++*started;
                        for (int n = 0;; ++n) {
                            ptr->reset(new int(n));
                            if (ptr->get() == nullptr || **ptr != n) std::abort();
                        }
                    }).detach();
                }
                while (started->load() < 4)
                    std::this_thread::yield();
                std::exit(3);
            },
            ::testing::ExitedWithCode(3), "");
    }
}
#endif

}  // namespace
