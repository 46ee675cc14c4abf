// One-time initialisation that any number of racing threads may enter, and
// that may be retried when the initialisation raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "tavrin/platform/export.hpp"

namespace tavrin::detail {

// phase: 0 nobody has completed the function and nobody runs it;
// once_running a thread runs it; once_done it has completed, for good.
inline constexpr std::uint32_t once_running = 0x7F0725E3u;
inline constexpr std::uint32_t once_done = 0xC15730E2u;

// Four words, all zero in a new state (a constant-initialised object needs
// no constructor to run before its first use).
struct once_state {
    std::atomic<std::uint32_t> phase{0};
    // Threads inside run_once_slow: each registers on entry and gives its
    // own registration back when it leaves, by return or by an error.
    std::atomic<std::int32_t> participants{0};
    // Runs of the function that raised. The contract lays the state out as
    // these four words and fixes this count; the library's own accounting
    // does not use it (each thread gives back its own registration), so
    // nothing in the library reads it.
    std::atomic<std::int32_t> failures{0};
    // Manual-reset event on which registered threads wait; made only when a
    // thread actually has to wait, closed by the last registered thread to
    // leave once the function has completed (if it never completes, the
    // state's owner closes it).
    std::atomic<void*> done_event{nullptr};
};

// The slow path of run_once: everything after the first look at `phase`.
TAVRIN_TEST_API void run_once_slow(once_state& state, void (*function)(void*), void* context);

// Runs `function()` to completion exactly once per state, however many
// threads call at the same time; returns when it has completed (a caller
// returning from here sees everything the run wrote). If the run on this
// thread raises, the error propagates to this caller unchanged and the
// state is left ready for another attempt, by this caller or a waiter.
// Completion is final: a function that completed is never run again. A
// caller that has to wait and is refused the event raises
// thread_resource_error, leaving the state as it was. Once done, a call
// costs one read of `phase`.
template <class F>
inline void run_once(once_state& state, F&& function) {
    if (state.phase.load(std::memory_order_acquire) == once_done) return;
    auto call = [&function] { function(); };
    run_once_slow(
        state, [](void* c) { (*static_cast<decltype(call)*>(c))(); }, &call);
}

}  // namespace tavrin::detail
