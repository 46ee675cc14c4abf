// Thread names and attributes, read back through the platform's own
// services (pthread_getname_np; GetThreadDescription where KERNEL32 has
// it), the OS thread behind a thread object, and stack sizes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

namespace {

// The calling thread's name as the platform reports it, or "<unavailable>"
// where the platform cannot tell.
std::string platform_name_of_current_thread() {
#if defined(_WIN32)
    using get_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<get_fn>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
    if (!get) return "<unavailable>";
    PWSTR wide = nullptr;
    if (FAILED(get(GetCurrentThread(), &wide)) || !wide) return "<unavailable>";
    char utf8[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr);
    LocalFree(wide);
    return utf8;
#else
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

bool names_readable() { return platform_name_of_current_thread() != "<unavailable>"; }

#if defined(_WIN32)
constexpr bool names_are_cut = false;  // SetThreadDescription keeps the whole name
#else
constexpr bool names_are_cut = true;  // the kernel keeps 15 bytes
#endif

struct name_case {
    char const* what;
    std::string given;
    std::string kept_when_cut;  // what posix keeps; win32 keeps `given`
};

name_case const names[] = {
    {"short", "worker-1", "worker-1"},
    {"exactly 15 bytes", "abcdefghijklmno", "abcdefghijklmno"},
    {"longer than 15 bytes", "a-rather-long-thread-name", "a-rather-long-t"},
    // Eight two-byte characters (16 bytes): the cut keeps seven whole ones.
    {"cut inside a UTF-8 sequence", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
     "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
};

// The attribute's name is in place when the body begins: read first thing.
TEST(ThreadName, AttributeNameIsThereWhenTheBodyBegins) {
    if (!names_readable()) GTEST_SKIP() << "this KERNEL32 has no GetThreadDescription";
    for (name_case const& c : names) {
        SCOPED_TRACE(c.what);
        std::string seen;
        tavrin::thread::attributes attrs;
        attrs.set_name(c.given);
        tavrin::thread t(attrs, [&] { seen = platform_name_of_current_thread(); });
        t.join();
        EXPECT_EQ(seen, names_are_cut ? c.kept_when_cut : c.given);
    }
}

TEST(ThreadName, SetNameRenamesTheCallingThread) {
    if (!names_readable()) GTEST_SKIP() << "this KERNEL32 has no GetThreadDescription";
    for (name_case const& c : names) {
        SCOPED_TRACE(c.what);
        std::string before, after;
        tavrin::thread::attributes attrs;
        attrs.set_name("first");
        tavrin::thread t(attrs, [&] {
            before = platform_name_of_current_thread();
            tavrin::this_thread::set_name(c.given);
            after = platform_name_of_current_thread();
        });
        t.join();
        EXPECT_EQ(before, "first");
        EXPECT_EQ(after, names_are_cut ? c.kept_when_cut : c.given);
    }
}

// native_thread_handle() names the very OS thread that runs the body.
TEST(ThreadName, NativeThreadHandleIsTheRunningThread) {
    tavrin::thread empty;
    EXPECT_EQ(empty.native_thread_handle(), tavrin::thread::native_thread_handle_type{});
    std::atomic<bool> go{false}, started{false};
#if defined(_WIN32)
    DWORD inside = 0;
    tavrin::thread t([&] {
        inside = GetCurrentThreadId();
        started = true;
        while (!go.load())
            tavrin::this_thread::yield();
    });
    while (!started.load())
        tavrin::this_thread::yield();
    EXPECT_EQ(t.native_thread_handle(), t.native_handle());
    EXPECT_EQ(GetThreadId(t.native_thread_handle()), inside);
#else
    pthread_t inside{};
    tavrin::thread t([&] {
        inside = pthread_self();
        started = true;
        while (!go.load())
            tavrin::this_thread::yield();
    });
    while (!started.load())
        tavrin::this_thread::yield();
    EXPECT_TRUE(pthread_equal(t.native_thread_handle(), inside));
#endif
    go = true;
    t.join();
}

// A given stack size is used (posix reports it back; win32 runs with it),
// and a size below the system's minimum is raised to it, not refused.
TEST(ThreadAttributes, StackSizeIsGivenToTheThread) {
    struct {
        std::size_t asked;
        std::size_t at_least;
    } const cases[] = {{1, 1}, {512 * 1024, 512 * 1024}, {4 * 1024 * 1024 + 123, 4 * 1024 * 1024}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.asked);
        [[maybe_unused]] std::size_t reported = 0;
        bool ran = false;
        tavrin::thread::attributes attrs;
        attrs.set_stack_size(c.asked);
        tavrin::thread t(attrs, [&] {
            // A little stack in use: even the system's minimum holds it.
            volatile char buffer[1024];
            buffer[0] = 1;
            buffer[sizeof buffer - 1] = 1;
            ran = buffer[0] == 1;
#if !defined(_WIN32)
            pthread_attr_t attr;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &reported);
                pthread_attr_destroy(&attr);
            }
#endif
        });
        t.join();
        EXPECT_TRUE(ran);
#if !defined(_WIN32)
        EXPECT_GE(reported, c.at_least);
#endif
    }
}

// Sizes at the top of size_t: no stack of that size can be had, and none
// may wrap around to a small or default one. The start is refused with
// thread_resource_error and nothing runs or is left behind.
TEST(ThreadAttributes, StackSizesThatCannotBeHadAreRefusedWithNothingStarted) {
    tavrin::thread([] {}).join();  // the slot exists before the baseline
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
#endif
    constexpr std::size_t top = std::numeric_limits<std::size_t>::max();
    for (std::size_t const size : {top, top - 1, top - 4095, top - 65535, top / 2 + 1, top / 2}) {
        SCOPED_TRACE(size);
        std::atomic<bool> ran{false};
        tavrin::thread::attributes attrs;
        attrs.set_stack_size(size);
        EXPECT_THROW(tavrin::thread(attrs, [&] { ran = true; }), tavrin::thread_resource_error);
        tavrin::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(ran.load());
#if defined(TAVRIN_TEST_SEAMS)
        leaks.expect_unchanged();
#endif
    }
}

}  // namespace
