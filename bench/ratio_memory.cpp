// The memory rows of the ratio table: what a live thread costs the
// process's resident memory, blocked in its natural wait, beside a thread
// of the standard library natively and of the C run-time under wine; and
// (posix, in a new process each round) what stays resident once such
// threads have ended.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "support/pairs.hpp"
#include "support/scaffolds.hpp"
#include "tavrin/sync/latch.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
// windows.h first: psapi.h needs its types.
#  include <psapi.h>
#else
#  include <spawn.h>
#  include <sys/wait.h>
#  include <unistd.h>

#  include <cstdlib>
#  include <cstring>
#  include <latch>
#  include <string>

extern char** environ;
#endif

namespace {

namespace tb = tavrin_bench;

// The process's resident memory in KiB.
double resident_kib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return double(counters.WorkingSetSize) / 1024.0;
#else
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    int const read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1024.0 : 0;
#endif
}

// `n` threads started, each blocked until all are let go: the library's on
// a tavrin::latch, the anchor's on the kernel's or the standard's. The
// resident memory is read once all have blocked; `after_end` reads it
// once they have ended instead. Returns KiB in all (the harness divides by
// n).
template <class Start, class Release>
double resident_growth(std::int64_t n, bool after_end, Start start, Release release) {
    std::atomic<std::int64_t> blocked{0};
    double const before = resident_kib();
    auto joiner = start(n, blocked);
    while (blocked.load() != n)
        tavrin::this_thread::yield();
    tavrin::this_thread::sleep_for(std::chrono::milliseconds(20));  // every one asleep in its wait
    double const live = resident_kib();
    release(joiner);
    double const ended = resident_kib();
    return (after_end ? ended : live) - before;
}

struct ours_threads {
    tavrin::latch go{1};
    std::vector<tavrin::thread> threads;
};

double ours(std::int64_t n, bool after_end) {
    return resident_growth(
        n, after_end,
        [](std::int64_t count, std::atomic<std::int64_t>& blocked) {
            auto p = std::make_unique<ours_threads>();
            p->threads.reserve(std::size_t(count));
            for (std::int64_t i = 0; i < count; ++i)
                p->threads.emplace_back([&blocked, &go = p->go] {
                    blocked.fetch_add(1);
                    go.wait();
                });
            return p;
        },
        [](std::unique_ptr<ours_threads>& p) {
            p->go.count_down();
            for (auto& t : p->threads)
                t.join();
        });
}

#if defined(_WIN32)
struct anchor_threads {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::unique_ptr<tb::crt_thread>> threads;
    ~anchor_threads() { CloseHandle(go); }
};
#else
struct anchor_threads {
    std::latch go{1};
    std::vector<std::thread> threads;
};
#endif

double anchor(std::int64_t n, bool after_end) {
    return resident_growth(
        n, after_end,
        [](std::int64_t count, std::atomic<std::int64_t>& blocked) {
            auto p = std::make_unique<anchor_threads>();
            p->threads.reserve(std::size_t(count));
            for (std::int64_t i = 0; i < count; ++i) {
#if defined(_WIN32)
                HANDLE const go = p->go;
                p->threads.push_back(std::make_unique<tb::crt_thread>([&blocked, go] {
                    blocked.fetch_add(1);
                    WaitForSingleObject(go, INFINITE);
                }));
#else
                p->threads.emplace_back([&blocked, &go = p->go] {
                    blocked.fetch_add(1);
                    go.wait();
                });
#endif
            }
            return p;
        },
        [](std::unique_ptr<anchor_threads>& p) {
#if defined(_WIN32)
            SetEvent(p->go);
            for (auto& t : p->threads)
                t->join();
#else
            p->go.count_down();
            for (auto& t : p->threads)
                t.join();
#endif
        });
}

double ours_live(std::int64_t n) { return ours(n, false); }
double anchor_live(std::int64_t n) { return anchor(n, false); }

#if !defined(_WIN32)
// The same measure in a process of its own, this program started again
// with --memory-child: nothing freed by an earlier round (or row) is there
// for the threads to reuse, and the figure is what a process that has
// started no such threads before pays. Returns KiB in all, as above.
double in_fresh_process(char const* who, bool after_end, std::int64_t n) {
    int fds[2];
    if (pipe(fds) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string const count = std::to_string(n);
    char const* args[] = {"ratio_bench", "--memory-child", who, after_end ? "ended" : "live",
                          count.c_str(), nullptr};
    pid_t pid = 0;
    int const rc =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char* const*>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[64];
    ssize_t got;
    while (rc == 0 && (got = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, std::size_t(got));
    close(fds[0]);
    int status = 0;
    if (rc == 0) waitpid(pid, &status, 0);
    return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::atof(out.c_str()) : 0;
}

double ours_fresh_live(std::int64_t n) { return in_fresh_process("ours", false, n); }
double anchor_fresh_live(std::int64_t n) { return in_fresh_process("anchor", false, n); }
double ours_fresh_ended(std::int64_t n) { return in_fresh_process("ours", true, n); }
double anchor_fresh_ended(std::int64_t n) { return in_fresh_process("anchor", true, n); }
#endif

// Under wine a 32-bit process holds some 900 threads of the default stack.
constexpr std::int64_t live_threads = tb::on_wine ? 400 : 1000;
constexpr char const* thread_anchor =
    tb::on_wine ? "_beginthreadex, blocked on an event" : "std::thread, on std::latch";

tavrin_bench::pair_row const rows[] = {
    {"memory per live thread, on a latch", thread_anchor, &ours_live, &anchor_live, live_threads, 1.1, false,
     5, "KiB"},
#if !defined(_WIN32)
    {"memory per live thread, 1000 in a new process", thread_anchor, &ours_fresh_live, &anchor_fresh_live,
     1000, 1.1, false, 5, "KiB"},
    {"memory per live thread, 10000 in a new process", thread_anchor, &ours_fresh_live, &anchor_fresh_live,
     10000, 1.1, false, 5, "KiB"},
    {"memory kept per thread once 1000 ended, new process", thread_anchor, &ours_fresh_ended,
     &anchor_fresh_ended, 1000, 0, false, 5, "KiB"},
    {"memory kept per thread once 10000 ended, new process", thread_anchor, &ours_fresh_ended,
     &anchor_fresh_ended, 10000, 0, false, 5, "KiB"},
#endif
};

}  // namespace

namespace tavrin_bench {
std::span<pair_row const> memory_rows() { return rows; }

#if !defined(_WIN32)
// The child of in_fresh_process: --memory-child ours|anchor live|ended N.
// One thread of the side's kind is started and joined first, so that what
// the first thread of a process sets up once is not counted. Prints the KiB.
int memory_child(int argc, char** argv) {
    if (argc != 5) return 2;
    bool const mine = std::strcmp(argv[2], "ours") == 0;
    bool const after_end = std::strcmp(argv[3], "ended") == 0;
    std::int64_t const n = std::atoll(argv[4]);
    if (mine) {
        tavrin::thread first([] {});
        first.join();
    } else {
        std::thread first([] {});
        first.join();
    }
    std::printf("%.3f\n", mine ? ours(n, after_end) : anchor(n, after_end));
    return 0;
}
#endif
}  // namespace tavrin_bench
