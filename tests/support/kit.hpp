// What the concurrency tests share: round counts scaled to the build, a
// start line that releases a group of threads together, and a bounded
// wait for a condition. Only the standard library: usable by every test,
// whichever library it links.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace tavrin_test {

// Builds where threads and waits are much slower than natively: the
// sanitizers; the win32 backend, whose waits go through the kernel (under
// wine, through wineserver); and any build whose tests run under an
// emulator, which the test CMake lists mark with TAVRIN_TEST_EMULATED
// (CMAKE_CROSSCOMPILING_EMULATOR set, or -DTAVRIN_TEST_EMULATED=ON).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#  define TAVRIN_TEST_SANITIZED 1
#elif defined(__has_feature)
#  if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#    define TAVRIN_TEST_SANITIZED 1
#  endif
#endif

#if defined(TAVRIN_TEST_SANITIZED) || defined(_WIN32) || defined(TAVRIN_TEST_EMULATED)
inline constexpr bool slow_build = true;
#else
inline constexpr bool slow_build = false;
#endif

// A round count: `native` on a native build, `slow` on the builds above.
constexpr int scaled(int native, int slow) { return slow_build ? slow : native; }

// Releases `parties` threads together: each calls arrive_and_wait, and none
// returns before all have arrived. One use per line; spins with yields,
// so that it also works with fewer processors than parties. (The standard
// barrier is not used: it was seen to hang under wine.)
class start_line {
public:
    explicit start_line(int parties) : parties_(parties) {}
    start_line(start_line const&) = delete;
    start_line& operator=(start_line const&) = delete;

    void arrive_and_wait() {
        arrive();
        wait();
    }
    // Counts the caller in and goes on.
    void arrive() { arrived_.fetch_add(1); }
    // Waits for all parties without being one of them.
    void wait() const {
        while (arrived_.load() < parties_)
            std::this_thread::yield();
    }
    int arrived() const { return arrived_.load(); }

private:
    int const parties_;
    std::atomic<int> arrived_{0};
};

// Waits until pred() holds, looking again and again for the first 10 ms
// (yielding) and every millisecond after, for at most `ms` milliseconds of
// the steady clock; returns whether it holds. A bound on something that
// should happen soon: reaching it is the failure, never a measurement.
template <class P>
bool eventually(P pred, std::uint32_t ms = 20000) {
    auto const start = std::chrono::steady_clock::now();
    auto const give_up = start + std::chrono::milliseconds(ms);
    while (!pred()) {
        auto const now = std::chrono::steady_clock::now();
        if (now > give_up) return pred();
        if (now - start < std::chrono::milliseconds(10))
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavrin_test
