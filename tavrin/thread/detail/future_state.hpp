// The shared state behind promise, future, shared_future and packaged_task
// (contract level; tavrin/thread/future.hpp is the user's interface).
//
// A state lives on the heap and is counted: the promise (or the task), the
// future or every shared_future, and a pending at-thread-exit publication
// each hold one reference; the last to let go destroys it, on its thread.
// (An async task's thread holds none: see async_state in future.hpp.)
//
// The state word (std::ptrdiff_t, so that it parks as the semaphores' do):
//   bit 0  sleepers are linked for the word (detail/parking.hpp)
//   bit 1  claimed: one setter has taken the right to satisfy the state;
//          set once by a relaxed fetch_or, whose old value tells the one
//          winner; cleared again only by that winner when storing its
//          value raised, before anything was stored
//   bit 2  ready: the result is stored; set once by a release fetch_or of
//          the winner (or of its exit function), after the result
// The winner alone writes the result (value or error) and writes it before
// its release; a reader reads it only after an acquire load that saw bit
// 2, so the two never overlap and what the setter wrote before it set the
// value is seen by whoever gets it. The waker's last touch of the word is
// its compare-exchange setting bit 2, made under the parking bucket's lock
// while bit 0 is set; it then wakes the word's sleepers. (The claim's own
// read-modify-writes leave bit 0 alone, and the compare-exchanges of the
// parking protocol retry around them.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tavrin/platform/export.hpp"
#include "tavrin/sync/detail/parking.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin::detail {

// Raises std::future_error(code) through raise_error.
[[noreturn]] TAVRIN_API void raise_future_error(std::future_errc code);
// The error raise_future_error(code) raises, caught, for a state to hold
// (or the std::bad_alloc that making it met).
TAVRIN_API std::exception_ptr future_error_ptr(std::future_errc code) noexcept;
// Raises std::invalid_argument("a null exception_ptr is no error to store").
[[noreturn]] TAVRIN_API void raise_null_exception_ptr();

class future_state_base {
public:
    future_state_base(future_state_base const&) = delete;
    future_state_base& operator=(future_state_base const&) = delete;

    bool is_ready() const noexcept { return (word_.load(std::memory_order_acquire) & ready_bit) != 0; }

    // Relaxed: a new reference is taken only by a holder of one.
    void add_reference() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
    // The decrement that reaches 0 acquires every holder's writes.
    void drop_reference() noexcept {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }

    // Raises future_already_retrieved on the second call.
    void mark_retrieved() {
        if (retrieved_.exchange(true, std::memory_order_relaxed))
            raise_future_error(std::future_errc::future_already_retrieved);
    }
    bool retrieved() const noexcept { return retrieved_.load(std::memory_order_relaxed); }

    // True for the one caller that may satisfy the state. Relaxed: the
    // claim orders nothing; the result is published by publish().
    bool claim() noexcept {
        return (word_.fetch_or(claimed_bit, std::memory_order_relaxed) & claimed_bit) == 0;
    }
    void claim_or_raise() {
        if (!claim()) raise_future_error(std::future_errc::promise_already_satisfied);
    }
    // The claimer's undo, when storing its result raised.
    void unclaim() noexcept { word_.fetch_and(~claimed_bit, std::memory_order_relaxed); }

    // The claimer makes the stored result ready (see the top).
    void publish() noexcept {
        std::ptrdiff_t seen = word_.load(std::memory_order_relaxed);
        for (;;) {
            if ((seen & 1) != 0) {
                // Sleepers: the change is made under their bucket's lock.
                if (wake_parked(word_, &made_ready, 0) == wake_end::changed) return;
                seen = word_.load(std::memory_order_relaxed);
                continue;
            }
            if (word_.compare_exchange_weak(seen, seen | ready_bit, std::memory_order_release,
                                            std::memory_order_relaxed))
                return;
        }
    }

    // What a promise or a task that goes leaves: a state nobody claimed
    // holds broken_promise and is ready. Nothing, when no future was ever
    // made (nobody could look).
    void abandon() noexcept {
        if (!retrieved() || !claim()) return;
        error = future_error_ptr(std::future_errc::broken_promise);
        publish();
    }

    // Blocks until ready; an interruption point (the state stays as it is).
    void wait() const {
        if (is_ready()) return;
        park_until(wait_kind::future, word_, &ready_seen, 0, no_limit_t{});
    }
    template <time_limit L>
    bool wait_within(L const& limit) const {
        return is_ready() || park_until(wait_kind::future, word_, &ready_seen, 0, limit);
    }

    // Written by the claimer before publish(), read after is_ready().
    std::exception_ptr error;

protected:
    future_state_base() noexcept = default;
    virtual ~future_state_base() = default;
    // Destroys and frees this state.
    virtual void destroy() noexcept = 0;

private:
    static constexpr std::ptrdiff_t claimed_bit = 2;
    static constexpr std::ptrdiff_t ready_bit = 4;

    // A waiter's test (detail/parking.hpp): the result stored; takes nothing.
    static bool ready_seen(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t& next) noexcept {
        next = seen;
        return (seen & ready_bit) != 0;
    }
    // Publication while sleepers are linked: all of them are ready.
    static bool made_ready(std::ptrdiff_t seen, std::ptrdiff_t, std::ptrdiff_t,
                           parked_change& change) noexcept {
        change = {seen | ready_bit, PTRDIFF_MAX};
        return true;
    }

    mutable std::atomic<std::ptrdiff_t> word_{0};  // mutable: a const wait parks on it
    std::atomic<std::uint32_t> references_{1};
    std::atomic<bool> retrieved_{false};
};

// The result of a state of R: a value of R, a pointer for R&, nothing for
// void. Written by the claimer only.
template <class R>
class future_result : public future_state_base {
public:
    template <class... A>
    void store(A&&... a) {
        ::new (static_cast<void*>(std::addressof(value_))) R(std::forward<A>(a)...);
        has_value_ = true;
    }
    void clear() noexcept {
        if (has_value_) std::destroy_at(std::addressof(value_));
        has_value_ = false;
        error = nullptr;
    }
    R take() { return std::move(value_); }
    R const& peek() const noexcept { return value_; }

protected:
    future_result() noexcept {}
    ~future_result() override { clear(); }

private:
    union {
        R value_;
    };
    bool has_value_ = false;
};

template <class R>
class future_result<R&> : public future_state_base {
public:
    void store(R& r) noexcept { value_ = std::addressof(r); }
    void clear() noexcept {
        value_ = nullptr;
        error = nullptr;
    }
    R& take() const noexcept { return *value_; }
    R& peek() const noexcept { return *value_; }

protected:
    future_result() noexcept = default;

private:
    R* value_ = nullptr;
};

template <>
class future_result<void> : public future_state_base {
public:
    void store() noexcept {}
    void clear() noexcept { error = nullptr; }
    void take() const noexcept {}
    void peek() const noexcept {}

protected:
    future_result() noexcept = default;
};

// A promise's state, on the global heap.
template <class R>
class promise_state final : public future_result<R> {
    void destroy() noexcept override { delete this; }
};

// A promise's state in memory of the user's allocator.
template <class R, class Alloc>
class allocated_state final : public future_result<R> {
public:
    using self_allocator = typename std::allocator_traits<Alloc>::template rebind_alloc<allocated_state>;
    explicit allocated_state(Alloc const& a) : allocator_(a) {}

    static allocated_state* make(Alloc const& a) {
        self_allocator alloc(a);
        allocated_state* memory = std::allocator_traits<self_allocator>::allocate(alloc, 1);
        try {
            return ::new (static_cast<void*>(memory)) allocated_state(a);
        } catch (...) {
            std::allocator_traits<self_allocator>::deallocate(alloc, memory, 1);
            throw;
        }
    }

private:
    void destroy() noexcept override {
        self_allocator alloc(std::move(allocator_));
        this->~allocated_state();
        std::allocator_traits<self_allocator>::deallocate(alloc, this, 1);
    }

    self_allocator allocator_;
};

// A counted reference to a state, given up when it goes.
template <class S>
class state_reference {
public:
    explicit state_reference(S* s) noexcept : state_(s) {}
    state_reference(state_reference&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    state_reference& operator=(state_reference&&) = delete;
    ~state_reference() {
        if (state_ != nullptr) state_->drop_reference();
    }
    S* get() const noexcept { return state_; }

private:
    S* state_;
};

// Makes the claimed state `s`, its result stored, ready at the end of the
// calling thread's cleanup, after every exit function and storage cleanup
// of the thread (those they register in turn included); takes over one
// reference the caller took for it. Raises std::bad_alloc or
// thread_resource_error when it cannot register, and then the reference
// stays the caller's.
TAVRIN_API void publish_at_thread_end(future_state_base* s);

// The claimer's last step of an at-thread-exit set. If the registration
// raises, the stored result is cleared, the claim given back, and the error
// passes out.
template <class S>
void publish_at_thread_exit(S& s) {
    s.add_reference();
    try {
        publish_at_thread_end(&s);
    } catch (...) {
        s.drop_reference();
        s.clear();
        s.unclaim();
        throw;
    }
}

// Stores a value (or, with no arguments for void, nothing) and publishes
// it now or at thread exit. A value whose construction raises leaves the
// state unclaimed.
template <class R, class... A>
void set_result(future_result<R>& s, bool at_thread_exit, A&&... a) {
    s.claim_or_raise();
    try {
        s.store(std::forward<A>(a)...);
    } catch (...) {
        s.unclaim();
        throw;
    }
    if (at_thread_exit)
        publish_at_thread_exit(s);
    else
        s.publish();
}

template <class R>
void set_error(future_result<R>& s, bool at_thread_exit, std::exception_ptr&& p) {
    if (!p) raise_null_exception_ptr();
    s.claim_or_raise();
    s.error = std::move(p);
    if (at_thread_exit)
        publish_at_thread_exit(s);
    else
        s.publish();
}

// What shared_future<R>::get returns.
template <class R>
struct shared_get {
    using type = R const&;
};
template <class R>
struct shared_get<R&> {
    using type = R&;
};
template <>
struct shared_get<void> {
    using type = void;
};

// A packaged_task's state: the result and the stored task.
template <class R, class... Args>
class task_state_base : public future_result<R> {
public:
    // Claims the state (promise_already_satisfied if it was), runs the task
    // and stores what it returned or raised, published now or at thread
    // exit.
    virtual void run(bool at_thread_exit, Args&&... args) = 0;
    // A new state holding the task, moved out of this one.
    virtual task_state_base* renewed() = 0;
};

template <class F, class R, class... Args>
class task_state final : public task_state_base<R, Args...> {
public:
    explicit task_state(F const& f) : f_(f) {}
    explicit task_state(F&& f) : f_(std::move(f)) {}

    void run(bool at_thread_exit, Args&&... args) override {
        this->claim_or_raise();
        try {
            if constexpr (std::is_void_v<R>)
                std::invoke(f_, std::forward<Args>(args)...);
            else
                this->store(std::invoke(f_, std::forward<Args>(args)...));
        } catch (...) {
            this->error = std::current_exception();
        }
        if (at_thread_exit)
            publish_at_thread_exit(*this);
        else
            this->publish();
    }
    task_state_base<R, Args...>* renewed() override { return new task_state(std::move(f_)); }

private:
    void destroy() noexcept override { delete this; }

    F f_;
};

// The call signature of a callable class with one operator(), for
// packaged_task's deduction guide.
template <class M>
struct call_signature {};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...)> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) noexcept> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct call_signature<R (C::*)(A...) const noexcept> {
    using type = R(A...);
};

}  // namespace tavrin::detail
