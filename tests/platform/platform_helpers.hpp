// Small helpers shared by the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin_test {

namespace tp = tavrin::platform;

// Closes its handle at scope end.
class owned_handle {
public:
    explicit owned_handle(tp::handle h = nullptr) : h_(h) {}
    owned_handle(owned_handle const&) = delete;
    owned_handle& operator=(owned_handle const&) = delete;
    ~owned_handle() { reset(); }
    tp::handle get() const { return h_; }
    void reset(tp::handle h = nullptr) {
        tp::close_handle(h_);
        h_ = h;
    }
    tp::handle release() {
        tp::handle h = h_;
        h_ = nullptr;
        return h;
    }

private:
    tp::handle h_;
};

// Builds where threads and waits are much slower than natively: the
// sanitizers, the win32 builds under wine, and builds run under qemu-user
// (TAVRIN_TEST_EMULATED), where each guest thread costs far more memory.
#if defined(_WIN32) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__) || \
    defined(TAVRIN_TEST_EMULATED)
inline constexpr bool slow_build = true;
#else
inline constexpr bool slow_build = false;
#endif

inline int scaled(int native, int slow) { return slow_build ? slow : native; }

// A thread started through the platform layer running `fn(arg)`; joined
// (bounded) and closed at scope end.
class platform_thread {
public:
    template <class F>
    explicit platform_thread(F* fn) {
        handle_.reset(tp::create_suspended_thread(&trampoline<F>, fn, &id_));
        if (handle_.get()) tp::resume_thread(handle_.get());
    }
    ~platform_thread() {
        if (handle_.get()) {
            EXPECT_EQ(tp::wait_one(handle_.get(), 30000), 0u) << "thread did not end";
        }
    }
    tp::handle handle() const { return handle_.get(); }
    std::uint32_t id() const { return id_; }

private:
    template <class F>
    static unsigned TAVRIN_THREAD_CALL trampoline(void* p) {
        (*static_cast<F*>(p))();
        return 0;
    }
    owned_handle handle_;
    std::uint32_t id_ = 0;
};

// Waits (yielding) until pred() holds or `ms` pass on the tick count.
template <class P>
bool eventually(P pred, std::uint32_t ms = 20000) {
    std::uint32_t start = tp::tick_count();
    for (unsigned spins = 0; !pred(); ++spins) {
        if (tp::tick_count() - start > ms) return pred();
        if (spins < 1000)
            tp::yield_processor();
        else
            tp::sleep_ms(1);
    }
    return true;
}

}  // namespace tavrin_test
