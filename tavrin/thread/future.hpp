// tavrin::promise, future, shared_future and packaged_task: the standard's
// one-shot results between threads, whose waits are interruption points.
//
// Synopsis
//
//   namespace tavrin {
//   using std::future_errc;  using std::future_error;  using std::future_status;
//
//   template <class R> class promise {          // also promise<R&>, promise<void>
//   public:
//       promise();
//       template <class Alloc> promise(std::allocator_arg_t, Alloc const&);
//       promise(promise&&) noexcept;            promise& operator=(promise&&) noexcept;
//       ~promise();                             // unsatisfied: broken_promise
//       void swap(promise&) noexcept;
//       future<R> get_future();
//       void set_value(R const&);  void set_value(R&&);   // R&: set_value(R&); void: set_value()
//       void set_exception(std::exception_ptr);
//       void set_value_at_thread_exit(R const&);  void set_value_at_thread_exit(R&&);
//       void set_exception_at_thread_exit(std::exception_ptr);
//   };
//
//   template <class R> class future {
//   public:
//       future() noexcept;  future(future&&) noexcept;  future& operator=(future&&) noexcept;
//       shared_future<R> share() noexcept;
//       R get();                                // R, R&, or void
//       bool valid() const noexcept;
//       void wait() const;
//       future_status wait_for(L const& length) const;     // time_span, std::chrono duration
//       future_status wait_until(L const& deadline) const; // ptime, any std::chrono time point
//   };
//
//   template <class R> class shared_future {    // copyable; from future<R>&&
//   public:
//       R const& get() const;                   // R& for R&, void for void
//       // valid, wait, wait_for, wait_until as future's
//   };
//
//   template <class R, class... Args> class packaged_task<R(Args...)> {
//   public:
//       packaged_task() noexcept;
//       template <class F> explicit packaged_task(F&& f);
//       packaged_task(packaged_task&&) noexcept;  packaged_task& operator=(packaged_task&&) noexcept;
//       ~packaged_task();                       // unsatisfied: broken_promise
//       void swap(packaged_task&) noexcept;
//       bool valid() const noexcept;
//       future<R> get_future();
//       void operator()(Args... args);
//       void make_ready_at_thread_exit(Args... args);
//       void reset();
//   };
//   void swap(promise<R>&, promise<R>&) noexcept;  void swap(packaged_task<S>&, packaged_task<S>&) noexcept;
//
//   template <class F, class... Args>
//   future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> async(F&& f, Args&&... args);
//   }
//
// Names, members and meaning are the standard's, so code switches by its
// namespace. What these add: get(), wait() and the timed waits are
// interruption points. While interruption is enabled, thread::interrupt()
// (or a stop of an interrupt_on_stop scope's token) ends a blocked wait or
// get with thread_interrupted, and the state is left as it was: the future
// stays valid and a later get() still gets the result. A ready state wins
// over a pending request: such a get or wait returns without looking at it.
//
// What callers may rely on:
//   - Setting the result (set_value, set_exception, a task's run, or the
//     exit function of an at-thread-exit set) happens before the return of
//     every wait and get that sees it ready, so what the setter wrote before
//     is seen after get().
//   - The at-thread-exit forms store the result at once (a second set
//     raises promise_already_satisfied) and make it ready at the end of the
//     calling thread's cleanup (tavrin/context/thread_exit.hpp), on the
//     ending thread: after every exit function and every thread_specific_ptr
//     cleanup of the thread, those they register or store in turn included.
//     On a library thread that cleanup runs before the thread's C++
//     thread_local destructors, posix and win32 alike (the standard makes
//     the result ready after them); a join of the thread returns after it.
//     A thread the library did not start makes it ready at its thread-end
//     notification. If the end of the thread cannot be registered for
//     (std::bad_alloc, thread_resource_error), nothing is stored and the
//     error passes out.
//   - Errors, as std::future_error with the standard's codes: get_future a
//     second time, future_already_retrieved; a second set (or a second run
//     of a task), promise_already_satisfied; any member of a promise or task
//     that holds no state (moved from), and get, wait, wait_for or
//     wait_until on a future that holds none (default-made, moved from, or
//     after get), no_state (the standard leaves the latter undefined); a
//     state abandoned unsatisfied by its promise or task, broken_promise,
//     raised by get. get() rethrows a stored error (std::exception_ptr)
//     and, on a future, lets go of the state either way. A null
//     exception_ptr raises std::invalid_argument ("a null exception_ptr is
//     no error to store"), with nothing stored (the standard leaves it
//     undefined). A value whose copy or move raises leaves the state
//     unsatisfied, and the error passes out. Errors of the clock and of a
//     thread's first wait pass out of the waits.
//   - Time limits: the forms of tavrin/wait/interruptible_wait.hpp, each on
//     its clock, fixed once at the call; a limit that has passed is one look.
//     wait_for and wait_until return ready or timeout (never deferred: no
//     task here is deferred).
//   - Concurrency: one state may be set from one thread while any number of
//     threads wait on it or get from shared_futures; distinct objects (a
//     promise and its future, two copies of a shared_future) may be used on
//     different threads at once, one object only from one thread at a time,
//     as for the standard's types.
//
// async(f, args...) runs f with its arguments on a new library thread, as
// the standard's launch::async does: decayed copies of f and the arguments
// are made on the calling thread; what f returns or raises is the result;
// the thread's end happens before the return of whatever lets go of the
// last future or shared_future of the state (its destructor, a get, a
// move onto it), which waits for it with interruption disabled (it is no
// interruption point). The task runs on a thread of the library, so its
// waits are interruption points and this_thread::get_stop_token() is the
// thread's token; nothing outside the task holds that thread, so nothing
// outside interrupts it. A future let go on the task's own thread lets the
// thread go instead. It raises what starting a thread raises
// (std::bad_alloc, thread_resource_error, where the standard raises
// std::system_error), with nothing started. There is no launch policy
// argument: every task is launch::async.
//
// Cost: get() and wait() of a ready state are one acquire load, inline, with
// no lock and no call into the library (a future's get also gives up its
// reference, one atomic decrement). A set is two atomic read-modify-writes
// on the state word, with a call into the library only when a thread is
// parked there. A blocked wait sleeps at once, in a condition-variable wait
// on one of the process's parking buckets (tavrin/sync/detail/parking.hpp);
// it does not spin first, since a spin that misses a partner not already
// running doubles a set->get round trip. The state is one allocation
// (std::allocator's, or the promise's allocator), made by the promise or
// task, or by async.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "tavrin/context/detail/current_record.hpp"
#include "tavrin/thread/detail/future_state.hpp"
#include "tavrin/thread/thread.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin {

using std::future_errc;
using std::future_error;
using std::future_status;

template <class R>
class future;
template <class R>
class shared_future;
template <class R>
class promise;
template <class Signature>
class packaged_task;

namespace detail {

// A future of a state whose one reference the caller passes on.
struct future_access {
    template <class R>
    static future<R> of(future_result<R>* s) noexcept {
        return future<R>(s);
    }
};

// What future and shared_future share: the reference and the waits.
template <class R>
class future_holder {
public:
    bool valid() const noexcept { return state_ != nullptr; }

    void wait() const { checked()->wait(); }
    template <time_limit L>
    future_status wait_for(L const& length) const {
        return checked()->wait_within(length) ? future_status::ready : future_status::timeout;
    }
    template <time_limit L>
    future_status wait_until(L const& deadline) const {
        return checked()->wait_within(deadline) ? future_status::ready : future_status::timeout;
    }

protected:
    future_holder() noexcept = default;
    explicit future_holder(future_result<R>* s) noexcept : state_(s) {}
    future_holder(future_holder&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    ~future_holder() { release(); }
    void swap_with(future_holder& other) noexcept { std::swap(state_, other.state_); }

    future_result<R>* checked() const {
        if (state_ == nullptr) raise_future_error(future_errc::no_state);
        return state_;
    }
    void release() noexcept {
        if (state_ != nullptr) std::exchange(state_, nullptr)->drop_reference();
    }

    future_result<R>* state_ = nullptr;
};

// What promise<R>, promise<R&> and promise<void> share.
template <class R>
class promise_holder {
public:
    promise_holder() : state_(new promise_state<R>()) {}
    template <class Alloc>
    promise_holder(std::allocator_arg_t, Alloc const& a) : state_(allocated_state<R, Alloc>::make(a)) {}
    promise_holder(promise_holder&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    promise_holder& operator=(promise_holder&& other) noexcept {
        promise_holder(std::move(other)).swap(*this);
        return *this;
    }
    promise_holder(promise_holder const&) = delete;
    promise_holder& operator=(promise_holder const&) = delete;
    ~promise_holder() {
        if (state_ == nullptr) return;
        state_->abandon();
        state_->drop_reference();
    }

    void swap(promise_holder& other) noexcept { std::swap(state_, other.state_); }

    future<R> get_future() {
        checked().mark_retrieved();
        state_->add_reference();
        return future<R>(state_);
    }

    void set_exception(std::exception_ptr p) { set_error(checked(), false, std::move(p)); }
    void set_exception_at_thread_exit(std::exception_ptr p) { set_error(checked(), true, std::move(p)); }

protected:
    future_result<R>& checked() const {
        if (state_ == nullptr) raise_future_error(future_errc::no_state);
        return *state_;
    }

private:
    future_result<R>* state_;
};

}  // namespace detail

template <class R>
class future : public detail::future_holder<R> {
public:
    future() noexcept = default;
    future(future&&) noexcept = default;
    future& operator=(future&& other) noexcept {
        future(std::move(other)).swap_with(*this);
        return *this;
    }
    future(future const&) = delete;
    future& operator=(future const&) = delete;

    // The state passes to the shared_future; this future is left empty
    // (an empty future gives an empty shared_future).
    shared_future<R> share() noexcept { return shared_future<R>(std::move(*this)); }

    // Waits until ready, then gives up the state and returns the value (R),
    // the reference (R&), or nothing, or rethrows the stored error.
    R get() {
        detail::future_result<R>* s = this->checked();
        s->wait();
        detail::state_reference<detail::future_result<R>> const held(std::exchange(this->state_, nullptr));
        if (s->error) std::rethrow_exception(s->error);
        return s->take();
    }

private:
    friend class detail::promise_holder<R>;
    template <class>
    friend class packaged_task;
    friend class shared_future<R>;
    friend struct detail::future_access;
    explicit future(detail::future_result<R>* s) noexcept : detail::future_holder<R>(s) {}
};

template <class R>
class shared_future : public detail::future_holder<R> {
public:
    shared_future() noexcept = default;
    shared_future(shared_future const& other) noexcept : detail::future_holder<R>(other.state_) {
        if (this->state_ != nullptr) this->state_->add_reference();
    }
    shared_future(shared_future&&) noexcept = default;
    shared_future(future<R>&& f) noexcept : detail::future_holder<R>(std::move(f)) {}
    shared_future& operator=(shared_future const& other) noexcept {
        shared_future(other).swap_with(*this);
        return *this;
    }
    shared_future& operator=(shared_future&& other) noexcept {
        shared_future(std::move(other)).swap_with(*this);
        return *this;
    }

    // Waits until ready and returns the value (const R&), the reference
    // (R&), or nothing, or rethrows the stored error; the state stays.
    typename detail::shared_get<R>::type get() const {
        detail::future_result<R>* s = this->checked();
        s->wait();
        if (s->error) std::rethrow_exception(s->error);
        return s->peek();
    }
};

template <class R>
class promise : public detail::promise_holder<R> {
public:
    using detail::promise_holder<R>::promise_holder;
    void swap(promise& other) noexcept { detail::promise_holder<R>::swap(other); }

    void set_value(R const& v) { detail::set_result(this->checked(), false, v); }
    void set_value(R&& v) { detail::set_result(this->checked(), false, std::move(v)); }
    void set_value_at_thread_exit(R const& v) { detail::set_result(this->checked(), true, v); }
    void set_value_at_thread_exit(R&& v) { detail::set_result(this->checked(), true, std::move(v)); }
};

template <class R>
class promise<R&> : public detail::promise_holder<R&> {
public:
    using detail::promise_holder<R&>::promise_holder;
    void swap(promise& other) noexcept { detail::promise_holder<R&>::swap(other); }

    void set_value(R& r) { detail::set_result(this->checked(), false, r); }
    void set_value_at_thread_exit(R& r) { detail::set_result(this->checked(), true, r); }
};

template <>
class promise<void> : public detail::promise_holder<void> {
public:
    using detail::promise_holder<void>::promise_holder;
    void swap(promise& other) noexcept { detail::promise_holder<void>::swap(other); }

    void set_value() { detail::set_result(this->checked(), false); }
    void set_value_at_thread_exit() { detail::set_result(this->checked(), true); }
};

template <class R>
void swap(promise<R>& a, promise<R>& b) noexcept {
    a.swap(b);
}

template <class R, class... Args>
class packaged_task<R(Args...)> {
public:
    packaged_task() noexcept = default;

    // Stores a decayed copy of `f`, which must be callable with Args... and
    // give something R can be made from. Raises what allocating the state
    // and copying or moving `f` raise.
    template <class F, std::enable_if_t<!std::is_same_v<std::remove_cvref_t<F>, packaged_task> &&
                                            std::is_invocable_r_v<R, std::decay_t<F>&, Args...>,
                                        int> = 0>
    explicit packaged_task(F&& f)
        : state_(new detail::task_state<std::decay_t<F>, R, Args...>(std::forward<F>(f))) {}

    packaged_task(packaged_task&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    packaged_task& operator=(packaged_task&& other) noexcept {
        packaged_task(std::move(other)).swap(*this);
        return *this;
    }
    packaged_task(packaged_task const&) = delete;
    packaged_task& operator=(packaged_task const&) = delete;
    ~packaged_task() { let_go(); }

    void swap(packaged_task& other) noexcept { std::swap(state_, other.state_); }
    bool valid() const noexcept { return state_ != nullptr; }

    future<R> get_future() {
        checked().mark_retrieved();
        state_->add_reference();
        return future<R>(state_);
    }

    // Runs the task and makes its result (what it returned or raised) ready.
    void operator()(Args... args) { checked().run(false, std::forward<Args>(args)...); }
    // Runs the task now and makes its result ready when the calling thread's
    // exit functions run (see promise's at-thread-exit forms).
    void make_ready_at_thread_exit(Args... args) { checked().run(true, std::forward<Args>(args)...); }

    // A new state for the same task: the old one, if unsatisfied, is left
    // with broken_promise; a new future may be got. If the new state cannot
    // be made, this task keeps its old one.
    void reset() {
        state_type* renewed = checked().renewed();
        let_go();
        state_ = renewed;
    }

private:
    using state_type = detail::task_state_base<R, Args...>;

    state_type& checked() const {
        if (state_ == nullptr) detail::raise_future_error(future_errc::no_state);
        return *state_;
    }
    void let_go() noexcept {
        if (state_ == nullptr) return;
        state_->abandon();
        std::exchange(state_, nullptr)->drop_reference();
    }

    state_type* state_ = nullptr;
};

template <class R, class... Args>
packaged_task(R (*)(Args...)) -> packaged_task<R(Args...)>;
template <class F>
packaged_task(F) -> packaged_task<typename detail::call_signature<decltype(&F::operator())>::type>;

template <class S>
void swap(packaged_task<S>& a, packaged_task<S>& b) noexcept {
    a.swap(b);
}

namespace detail {

// The state of an async task: the result and the thread that makes it. The
// thread holds no reference: the state is destroyed only after the thread
// has ended, by the last future's release, which joins it first. A release
// on the task's own thread cannot wait for it: it lets the thread go, and
// the state is deleted by the task's last step, on that thread (or at once
// when the task has taken it already). Both flags belong to that thread.
template <class R>
class async_state final : public future_result<R> {
public:
    template <class F, class... Args>
    static void run(async_state* s, F f, Args... args) noexcept {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(std::move(f), std::move(args)...);
                s->store();
            } else {
                s->store(std::invoke(std::move(f), std::move(args)...));
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->claim();
        s->publish();
        s->finished_ = true;
        if (s->orphaned_) delete s;
    }

    thread worker;

private:
    void destroy() noexcept override {
        if (worker.joinable() && worker.get_id() == thread::id(current_record_or_null())) {
            worker.detach();
            if (!finished_) {
                orphaned_ = true;
                return;
            }
        } else if (worker.joinable()) {
            this_thread::disable_interruption no_interruption;
            worker.join();
        }
        delete this;
    }

    bool finished_ = false;
    bool orphaned_ = false;
};

}  // namespace detail

template <class F, class... Args>
requires std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>
[[nodiscard]] future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> async(F&& f,
                                                                                         Args&&... args) {
    using result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    using state = detail::async_state<result>;
    auto* s = new state();
    try {
        s->worker = thread(&state::template run<std::decay_t<F>, std::decay_t<Args>...>, s,
                           std::forward<F>(f), std::forward<Args>(args)...);
    } catch (...) {
        detail::state_reference<state> const undo(s);
        throw;
    }
    s->mark_retrieved();
    return detail::future_access::of<result>(s);
}

}  // namespace tavrin

template <class R, class Alloc>
struct std::uses_allocator<tavrin::promise<R>, Alloc> : std::true_type {};
