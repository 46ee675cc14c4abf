// Functions run when the calling thread ends.
//
// Synopsis
//
//   namespace tavrin::this_thread {
//   template <class F> void at_thread_exit(F f);
//   }
//
// They run on the ending thread itself, newest first, before the
// cleanups of its thread-specific storage; whatever they register or store
// in turn is still run or cleaned before the thread's record goes. Threads
// the library did not start run theirs at their thread-end notification
// (on posix: when the thread exits; on win32: at DLL_THREAD_DETACH). The
// functions must not raise: if one does, the thread's other exit functions
// and cleanups still run and everything is freed, and then the process ends
// (std::terminate), as for an error leaving a thread's body.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin {

namespace detail {

// Registers `function` (in memory from allocate_raw_heap_memory) to run
// when the calling thread ends; the library owns it from then on, and
// destroys and frees it after running it. A thread the library did not
// start is given a record here. If this raises (std::bad_alloc,
// thread_resource_error), nothing is registered and the object stays the
// caller's.
TAVRIN_API void add_thread_exit_function(thread_exit_function_base* function);

template <class F>
class thread_exit_function final : public thread_exit_function_base {
public:
    explicit thread_exit_function(F&& f) : f_(std::move(f)) {}
    void invoke() override { f_.get()(); }

private:
    raw_heap_member<F> f_;  // F may need any alignment
};

}  // namespace detail

namespace this_thread {

// Runs `f()` when the calling thread ends (see the top of this header).
// Raises std::bad_alloc ("bad allocation") or thread_resource_error when it
// cannot register; `f` is then destroyed and nothing is left behind.
template <class F>
void at_thread_exit(F f) {
    static_assert(std::is_invocable_v<F&>, "an exit function is called with no arguments");
    using function_type = detail::thread_exit_function<F>;
    function_type* object = detail::new_on_raw_heap<function_type>(std::move(f));
    // Until the library has taken the object, it is ours to undo.
    try {
        detail::add_thread_exit_function(object);
    } catch (...) {
        object->~function_type();
        detail::free_raw_heap_memory(object);
        throw;
    }
}

}  // namespace this_thread

}  // namespace tavrin
