// tavrin::jthread: a thread that is stopped and joined when its object ends.
//
//   class jthread {
//   public:
//       using id = thread::id;
//       using native_handle_type = void*;            // as thread::native_handle()
//       using native_thread_handle_type = thread::native_thread_handle_type;
//       using attributes = thread::attributes;
//
//       jthread() noexcept;
//       template <class F, class... Args> explicit jthread(F&& f, Args&&... args);
//       template <class F, class... Args> jthread(attributes const&, F&& f, Args&&... args);
//       explicit jthread(thread&& t);             // takes over t's thread
//       jthread(jthread&&) noexcept;
//       jthread& operator=(jthread&&) noexcept;   // stops and joins the held thread first
//       ~jthread();                               // stops and joins the held thread
//
//       void swap(jthread&) noexcept;
//       [[nodiscard]] bool joinable() const noexcept;
//       void join();
//       void detach();
//       [[nodiscard]] id get_id() const noexcept;
//       [[nodiscard]] native_handle_type native_handle();
//       [[nodiscard]] std::stop_source get_stop_source() noexcept;
//       [[nodiscard]] std::stop_token get_stop_token() const noexcept;
//       bool request_stop() noexcept;
//       [[nodiscard]] static unsigned int hardware_concurrency() noexcept;
//
//       // and, as on thread: timed_join, interrupt, interruption_requested,
//       // native_thread_handle, operator== with a jthread or a thread,
//       // static yield and sleep
//   };
//   void swap(jthread&, jthread&) noexcept;
//
// A jthread holds a thread, as std::jthread holds a std::thread, and is no
// thread itself: it does not convert to a thread& or a thread*, and cannot
// be moved into a plain thread, so nothing can end it without its stop and
// join. explicit jthread(thread&&) is the one way from a thread to a jthread.
//
// Its destructor and its move-assignment (onto an object that holds a
// thread) call interrupt(), which also requests stop on the thread's
// source, and then wait for the thread to end, as std::jthread's request
// stop and join: the thread stops in any library wait, at any interruption
// point, and in any wait on its std::stop_token. The wait is not an
// interruption point (a request pending for the calling thread stays
// pending for its next point); the thread's end happens before the
// destructor returns. A jthread ended on its own thread cannot wait for
// itself (std::jthread would end the process): it requests stop on its own
// thread as on any other, so that thread's token says stop and an
// interruption request is pending for it (its next interruption point with
// interruption enabled throws thread_interrupted), and then detaches it.
// detach() lets the thread go as on thread; the object is then empty and
// ends like one.
//
// The stop source is std::jthread's: a jthread that holds a thread has its
// thread's source (thread::get_stop_source) from its construction on,
// whether the callable takes a std::stop_token or not, and keeps it after a
// join or a detach, so request_stop() still reaches a detached thread. An
// empty jthread (made empty, or moved from) has a source without a stop
// state. So get_stop_source, get_stop_token and request_stop never fail,
// nor do joinable and get_id (they wait for the object's small lock without
// giving up: thread.hpp), swap and the moves.
//
// The constructors that start a thread make its stop source before the
// thread starts, and raise what thread's constructors raise (std::bad_alloc
// also when the source cannot be made); nothing has run then. The one that
// takes a thread over raises std::bad_alloc when that thread's source
// cannot be made, and then leaves `t` holding its thread.
//
// One jthread object is used by one thread at a time, except joinable,
// get_id, native_handle, native_thread_handle and the stop members, which
// may be called from several at once (as on thread).
#pragma once

#include <stop_token>
#include <utility>

#include "tavrin/platform/export.hpp"
#include "tavrin/thread/thread.hpp"

namespace tavrin {

class TAVRIN_API jthread {
public:
    using id = thread::id;
    using native_handle_type = void*;
    using native_thread_handle_type = thread::native_thread_handle_type;
    using attributes = thread::attributes;

    // An object that holds no thread and has no stop state.
    jthread() noexcept = default;

    // Starts a thread as thread's constructors do (a callable that takes a
    // std::stop_token first gets the thread's token); see above.
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F>
    explicit jthread(F&& f, Args&&... args)
        : thread_(intrusive_ptr<detail::thread_data_base>(
              detail::make_thread_record(std::forward<F>(f), std::forward<Args>(args)...))),
          source_(thread_.get_stop_source()) {
        thread_.start_thread();
    }
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F> jthread(attributes const& attrs, F&& f, Args&&... args)
        : thread_(intrusive_ptr<detail::thread_data_base>(
              detail::make_thread_record(std::forward<F>(f), std::forward<Args>(args)...))),
          source_(thread_.get_stop_source()) {
        thread_.start_thread(attrs);
    }

    // Takes over the thread of `t`, which is left empty; see above.
    explicit jthread(thread&& t) : jthread(t.get_stop_source(), std::move(t)) {}

    // Takes over the source's thread and stop source; the source is left
    // empty, without a stop state.
    jthread(jthread&& other) noexcept
        : thread_(std::move(other.thread_)), source_(std::move(other.source_)) {}
    // Stops and joins the thread this object held, then takes over the
    // source's thread and stop source; moving an object onto itself changes
    // nothing.
    jthread& operator=(jthread&& other) noexcept;

    jthread(jthread const&) = delete;
    jthread& operator=(jthread const&) = delete;

    // Stops and joins the thread, if any (see above).
    ~jthread();

    // Exchanges the held threads and stop sources.
    void swap(jthread& other) noexcept {
        thread_.swap(other.thread_);
        source_.swap(other.source_);
    }
    friend void swap(jthread& a, jthread& b) noexcept { a.swap(b); }

    // Whether the object holds a thread.
    [[nodiscard]] bool joinable() const noexcept { return thread_.holds_record(); }
    // As thread's: join is an interruption point, and raises
    // thread_resource_error on the object of the calling thread itself.
    void join() { thread_.join(); }
    void detach() { thread_.detach(); }
    template <detail::time_limit L>
    bool timed_join(L const& limit) {
        return thread_.timed_join(limit);
    }
    bool timed_join(posix_time::ptime const& deadline) { return thread_.timed_join(deadline); }

    // The held thread's id; the empty id when the object is empty.
    [[nodiscard]] id get_id() const noexcept { return id(thread_.record_without_failing().get()); }
    // thread::native_handle and thread::native_thread_handle.
    [[nodiscard]] native_handle_type native_handle() { return thread_.native_handle(); }
    native_thread_handle_type native_thread_handle() { return thread_.native_thread_handle(); }

    // The stop source (see above): a copy of it, its token, and a stop
    // request on it (true when this call made the stop request; the first
    // one also posts an interruption request to the thread, if it runs).
    [[nodiscard]] std::stop_source get_stop_source() noexcept { return source_; }
    [[nodiscard]] std::stop_token get_stop_token() const noexcept { return source_.get_token(); }
    bool request_stop() noexcept { return source_.request_stop(); }

    // As thread's.
    void interrupt() { thread_.interrupt(); }
    bool interruption_requested() const { return thread_.interruption_requested(); }

    // Whether both objects hold the same thread, or both none; a jthread
    // and a thread never hold the same one.
    friend bool operator==(jthread const& a, jthread const& b) noexcept { return a.get_id() == b.get_id(); }
    friend bool operator==(jthread const& a, thread const& b) { return a.thread_ == b; }

    [[nodiscard]] static unsigned int hardware_concurrency() noexcept {
        return thread::hardware_concurrency();
    }
    static void yield() noexcept { thread::yield(); }
    template <detail::time_limit L>
    static void sleep(L const& limit) {
        this_thread::sleep(limit);
    }
    static void sleep(posix_time::ptime const& deadline) { thread::sleep(deadline); }

private:
    jthread(std::stop_source source, thread&& t) noexcept
        : thread_(std::move(t)), source_(std::move(source)) {}

    // The destructor's and the move-assignment's stop and join.
    void stop_and_join() noexcept;

    thread thread_;
    std::stop_source source_{std::nostopstate};
};

}  // namespace tavrin
