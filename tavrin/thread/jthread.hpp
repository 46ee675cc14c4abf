// tavrin::jthread: a thread that is stopped and joined when its object ends.
//
//   class jthread : public thread {
//   public:
//       jthread() noexcept;
//       template <class F, class... Args> explicit jthread(F&& f, Args&&... args);
//       template <class F, class... Args> jthread(attributes const&, F&& f, Args&&... args);
//       explicit jthread(thread&& t) noexcept;    // takes over t's thread
//       jthread(jthread&&) noexcept;
//       jthread& operator=(jthread&&) noexcept;   // stops and joins the held thread first
//       ~jthread();                               // stops and joins the held thread
//       // and everything of thread: join, timed_join, detach, interrupt,
//       // get_stop_source, get_stop_token, request_stop, get_id, ...
//   };
//
// Its destructor and its move-assignment (onto an object that holds a
// thread) call interrupt(), which also requests stop on the thread's
// source, and then wait for the thread to end, as std::jthread's do: the
// thread stops in any library wait, at any interruption point, and in any
// wait on its std::stop_token. The wait is not an interruption point (a
// request pending for the calling thread stays pending for its next
// point); the thread's end happens before the destructor returns. A
// jthread ended on its own thread cannot wait for itself: it detaches the
// thread instead (std::jthread would end the process). detach() lets the
// thread go as on thread; the object is then empty and ends like one.
//
// A jthread is a thread: it may be passed where a thread& is taken; moving
// it into a plain thread makes the thread a detaching one again.
#pragma once

#include <type_traits>
#include <utility>

#include "tavrin/platform/export.hpp"
#include "tavrin/thread/thread.hpp"

namespace tavrin {

class TAVRIN_API jthread : public thread {
public:
    jthread() noexcept = default;

    // Starts a thread as thread's constructors do (a callable that takes a
    // std::stop_token first gets the thread's token).
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F>
    explicit jthread(F&& f, Args&&... args) : thread(std::forward<F>(f), std::forward<Args>(args)...) {}
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F> jthread(attributes const& attrs, F&& f, Args&&... args)
        : thread(attrs, std::forward<F>(f), std::forward<Args>(args)...) {}

    // Takes over the thread of `t`, which is left empty.
    explicit jthread(thread&& t) noexcept : thread(std::move(t)) {}

    jthread(jthread&& other) noexcept = default;
    // Stops and joins the thread this object held, then takes over the
    // source's; moving an object onto itself keeps its thread.
    jthread& operator=(jthread&& other) noexcept;

    jthread(jthread const&) = delete;
    jthread& operator=(jthread const&) = delete;

    // Stops and joins the thread, if any (see above).
    ~jthread();

private:
    void stop_and_join() noexcept;
};

}  // namespace tavrin
