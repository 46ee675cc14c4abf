// The rows of the ratio table for thread_group: 64 threads made and joined
// together, and an interrupt_all of 64 sleepers, beside the same done with
// the platform's own threads (std::thread natively; _beginthreadex and
// KERNEL32 waits under wine).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <condition_variable>
#  include <stop_token>
#endif

namespace {

namespace tb = tavrin_bench;
using tb::clock;
using tb::seconds_since;

constexpr int group_size = 64;

// One operation: 64 empty threads made and joined as a group.
double group_create_join_ours(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
        tavrin::thread_group group;
        for (int k = 0; k < group_size; ++k)
            (void)group.create_thread([] {});
        group.join_all();
    }
    return seconds_since(start);
}

double group_create_join_anchor(std::int64_t n) {
    auto const start = clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
#if defined(_WIN32)
        std::vector<std::unique_ptr<tb::crt_thread>> threads;
        for (int k = 0; k < group_size; ++k)
            threads.push_back(std::make_unique<tb::crt_thread>([] {}));
        for (auto& t : threads)
            t->join();
#else
        std::vector<std::thread> threads;
        for (int k = 0; k < group_size; ++k)
            threads.emplace_back([] {});
        for (auto& t : threads)
            t.join();
#endif
    }
    return seconds_since(start);
}

// One operation: 64 threads asleep, all woken and joined, timed from the
// interrupt_all (or the anchor's 64 sets) until the last has been joined.
double group_interrupt_all_ours(std::int64_t n) {
    double seconds = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        tavrin::thread_group group;
        std::atomic<int> asleep{0};
        for (int k = 0; k < group_size; ++k)
            (void)group.create_thread([&asleep] {
                asleep.fetch_add(1);
                try {
                    tavrin::this_thread::sleep_for(std::chrono::hours(1));
                } catch (tavrin::thread_interrupted const&) {
                }
            });
        while (asleep.load() != group_size)
            tavrin::this_thread::yield();
        tavrin::this_thread::sleep_for(std::chrono::milliseconds(5));  // into their sleeps
        auto const start = clock::now();
        group.interrupt_all();
        group.join_all();
        seconds += seconds_since(start);
    }
    return seconds;
}

#if defined(_WIN32)
// Each sleeper waits on its own event, set in turn, then joined.
double group_interrupt_all_anchor(std::int64_t n) {
    double seconds = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        std::vector<HANDLE> wake(group_size);
        for (auto& h : wake)
            h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> asleep{0};
        std::vector<std::unique_ptr<tb::crt_thread>> threads;
        for (int k = 0; k < group_size; ++k) {
            HANDLE const h = wake[std::size_t(k)];
            threads.push_back(std::make_unique<tb::crt_thread>([h, &asleep] {
                asleep.fetch_add(1);
                WaitForSingleObject(h, INFINITE);
            }));
        }
        while (asleep.load() != group_size)
            SwitchToThread();
        Sleep(5);
        auto const start = clock::now();
        for (HANDLE h : wake)
            SetEvent(h);
        for (auto& t : threads)
            t->join();
        seconds += seconds_since(start);
        for (HANDLE h : wake)
            CloseHandle(h);
    }
    return seconds;
}
#else
// Each sleeper waits on its own std::stop_token's condition_variable_any,
// stopped in turn, then joined.
double group_interrupt_all_anchor(std::int64_t n) {
    double seconds = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        std::vector<std::jthread> threads;
        std::atomic<int> asleep{0};
        for (int k = 0; k < group_size; ++k)
            threads.emplace_back([&asleep](std::stop_token st) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock<std::mutex> lk(m);
                asleep.fetch_add(1);
                cv.wait(lk, st, [] { return false; });
            });
        while (asleep.load() != group_size)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto const start = clock::now();
        for (auto& t : threads)
            t.request_stop();
        for (auto& t : threads)
            t.join();
        seconds += seconds_since(start);
    }
    return seconds;
}
#endif

constexpr char const* group_anchor = tb::on_wine ? "64 _beginthreadex + waits" : "64 std::thread";
constexpr char const* wake_anchor =
    tb::on_wine ? "64 SetEvent + waits" : "64 std::jthread request_stop + join";

tavrin_bench::pair_row const rows[] = {
    {"thread_group of 64, create + join_all", group_anchor, &group_create_join_ours,
     &group_create_join_anchor, tb::on_wine ? 3 : 20, 1.1},
    {"thread_group, interrupt_all of 64 sleepers", wake_anchor, &group_interrupt_all_ours,
     &group_interrupt_all_anchor, tb::on_wine ? 3 : 20, 1.1},
};

}  // namespace

namespace tavrin_bench {
std::span<pair_row const> group_rows() { return rows; }
}  // namespace tavrin_bench
