// The machinery behind `thread`'s constructors: the record that carries a
// started callable and its arguments, the ownership-transfer handle, and
// the start attributes. Contract-level: `thread` and its inline templates
// need these; a user names only `thread::attributes` (an alias of
// thread_attributes) and, through `move()`, thread_move_t.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/detail/tsan.hpp"
#include "tavrin/thread/stop_token.hpp"

namespace tavrin {

class thread;
class jthread;

namespace detail {

// The means of handing a `thread`'s ownership to another object.
template <class T>
struct thread_move_t {
    T* source;

    explicit thread_move_t(T& t) noexcept : source(&t) {}
    T& operator*() const noexcept { return *source; }
    T* operator->() const noexcept { return source; }
};

// Whether a callable (decayed copies, invoked as rvalues) takes the
// thread's std::stop_token first, as std::jthread decides it.
template <class F, class... Args>
inline constexpr bool takes_stop_token_v = std::is_invocable_v<F, std::stop_token, Args...>;

// The record of a thread started with a callable: owns decayed copies of
// the callable and its arguments, and invokes them as rvalues, as
// std::thread does; a callable that takes a std::stop_token first gets the
// thread's token (made before the thread starts). They may need any
// alignment (raw_heap_member).
template <class F, class... Args>
class thread_record final : public thread_data_base {
public:
    template <class G, class... A>
    explicit thread_record(G&& g, A&&... a) : bound_(std::forward<G>(g), std::forward<A>(a)...) {}
    // The last reference may fall on another thread once the body has
    // ended: the callable and arguments are destroyed after what the body
    // did to them, in a ThreadSanitizer build's view too.
    ~thread_record() override { platform::tsan::acquired(this); }

    void run() override {
        // Whichever way the body ends, what it did happens before the
        // record's destruction, in a ThreadSanitizer build's view too (a
        // join that sees the end is told so by the library).
        struct end_released {
            void const* record;
            ~end_released() { platform::tsan::released(record); }
        } const at_end{this};
        if constexpr (takes_stop_token_v<F, Args...>) {
            std::apply(
                [](auto&& f, auto&&... v) {
                    std::invoke(std::forward<decltype(f)>(f), this_thread::get_stop_token(),
                                std::forward<decltype(v)>(v)...);
                },
                std::move(bound_.get()));
        } else {
            std::apply([](auto&&... v) { std::invoke(std::forward<decltype(v)>(v)...); },
                       std::move(bound_.get()));
        }
    }

private:
    raw_heap_member<std::tuple<F, Args...>> bound_;
};

// Builds the record in raw heap memory; if construction raises (copying the
// callable, or the record's event), the memory goes back first.
template <class F, class... Args>
thread_data_base* make_thread_record(F&& f, Args&&... args) {
    static_assert(std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...> ||
                      takes_stop_token_v<std::decay_t<F>, std::decay_t<Args>...>,
                  "the thread's callable cannot be invoked with these arguments");
    using record_type = thread_record<std::decay_t<F>, std::decay_t<Args>...>;
    return new_on_raw_heap<record_type>(std::forward<F>(f), std::forward<Args>(args)...);
}

// How a thread is to be started (thread::attributes).
class thread_attributes {
public:
    // The name the thread carries from its first instruction, for the
    // platform's tools; see this_thread::set_name for what each platform
    // keeps. An empty name (the default) leaves the system's default.
    thread_attributes& set_name(std::string_view name) {
        name_.assign(name.data(), name.size());
        return *this;
    }
    // The stack's size in bytes; 0 (the default) takes the system's. posix
    // raises a smaller size to the system's minimum and rounds it up to
    // whole pages; win32 takes it as the stack's reserve. A size that cannot
    // be had makes the start raise thread_resource_error, nothing started:
    // posix, one whose round-up would pass the top of size_t or that glibc
    // refuses; win32, one whose round-up to 64 KiB would pass the top of
    // 32 bits or larger than the process's address space; on both, one the
    // kernel cannot give.
    thread_attributes& set_stack_size(std::size_t bytes) noexcept {
        stack_size_ = bytes;
        return *this;
    }
    std::string const& name() const noexcept { return name_; }
    std::size_t stack_size() const noexcept { return stack_size_; }

private:
    std::string name_;
    std::size_t stack_size_ = 0;
};

// Whether the constructors that start a thread take F: not a thread, a
// jthread, a move handle or attributes, which the other constructors take.
template <class F>
inline constexpr bool is_thread_callable_v =
    !std::is_base_of_v<thread, std::remove_cvref_t<F>> && !std::is_same_v<std::remove_cvref_t<F>, jthread> &&
    !std::is_same_v<std::remove_cvref_t<F>, thread_move_t<thread>> &&
    !std::is_same_v<std::remove_cvref_t<F>, thread_attributes>;

}  // namespace detail

}  // namespace tavrin
