// Linked into every benchmark: before main, the process starts a thread and
// joins it, so every row, anchors included, runs in a process that has
// made a thread. glibc's locks skip their atomic operations until the
// first thread exists (6.9 ns against 15-16 ns for an uncontended
// std::mutex): a row measured before that would flatter its anchor.
#include <thread>

namespace {

struct made_a_thread {
    made_a_thread() {
        std::thread([] {}).join();
    }
};
made_a_thread const before_main;

}  // namespace
