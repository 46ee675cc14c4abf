// tavrin_thread: the whole public interface.
//
// A `thread` object owns a started thread through a counted pointer to the
// thread's record. Destroying or detaching the object never joins or stops
// the thread: the thread runs on, keeping its record alive through its own
// reference, and frees it when it ends if nothing else refers to it.
//
// Objects may be queried (joinable, native_handle) and detached from
// several threads at once; they must not be moved from, swapped or started
// while another thread uses them.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavrin/context/thread_exit.hpp"
#include "tavrin/context/tss.hpp"
#include "tavrin/errors/exception.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/thread/raw_heap_memory.hpp"
#include "tavrin/thread/record_lock.hpp"
#include "tavrin/thread/thread_data.hpp"

namespace tavrin {

class thread;

namespace detail {

// The means of handing a `thread`'s ownership to another object.
template <class T>
struct thread_move_t {
    T* source;

    explicit thread_move_t(T& t) noexcept : source(&t) {}
    T& operator*() const noexcept { return *source; }
    T* operator->() const noexcept { return source; }
};

// The record of a thread started with a callable: owns decayed copies of
// the callable and its arguments, and invokes them as rvalues, as
// std::thread does.
template <class F, class... Args>
class thread_record final : public thread_data_base {
public:
    template <class G, class... A>
    explicit thread_record(G&& g, A&&... a) : bound_(std::forward<G>(g), std::forward<A>(a)...) {}

    void run() override {
        std::apply([](auto&&... v) { std::invoke(std::forward<decltype(v)>(v)...); }, std::move(bound_));
    }

private:
    std::tuple<F, Args...> bound_;
};

// The process heap guarantees this much alignment on both platforms.
inline constexpr std::size_t raw_heap_alignment = 2 * sizeof(void*);

// Builds the record in raw heap memory; if construction raises (copying the
// callable, or the record's event), the memory goes back first.
template <class F, class... Args>
thread_data_base* make_thread_record(F&& f, Args&&... args) {
    static_assert(std::is_invocable_v<std::decay_t<F>, std::decay_t<Args>...>,
                  "the thread's callable cannot be invoked with these arguments");
    using record_type = thread_record<std::decay_t<F>, std::decay_t<Args>...>;
    static_assert(alignof(record_type) <= raw_heap_alignment,
                  "the callable or an argument needs more alignment than the process heap gives");
    void* memory = allocate_raw_heap_memory(static_cast<unsigned int>(sizeof(record_type)));
    struct guard {
        void* memory;
        ~guard() {
            if (memory) free_raw_heap_memory(memory);
        }
    } hold{memory};
    auto* record = new (memory) record_type(std::forward<F>(f), std::forward<Args>(args)...);
    hold.memory = nullptr;
    return record;
}

template <class F>
inline constexpr bool is_thread_callable_v =
    !std::is_same_v<std::remove_cvref_t<F>, thread> &&
    !std::is_same_v<std::remove_cvref_t<F>, thread_move_t<thread>>;

}  // namespace detail

class TAVRIN_API thread {
public:
    // An object that holds no thread.
    thread() noexcept;

    // Starts a thread that runs std::invoke(f', args'...), where f' and
    // args' are decayed copies made on the calling thread and passed to the
    // new thread as rvalues. Raises std::bad_alloc ("bad allocation") when
    // the process heap is exhausted, thread_resource_error when the kernel
    // refuses the thread or one of its objects; nothing is left behind then.
    template <class F, class... Args>
        requires detail::is_thread_callable_v<F>
    explicit thread(F&& f, Args&&... args)
        : thread(intrusive_ptr<detail::thread_data_base>(
              detail::make_thread_record(std::forward<F>(f), std::forward<Args>(args)...))) {
        start_thread();
    }

    // Takes over the source's thread; the source is left empty. Its lock is
    // neither taken nor changed.
    thread(detail::thread_move_t<thread> x) noexcept;
    thread(thread&& other) noexcept;

    // Gives up the thread this object held (as the destructor does) and
    // takes over the source's; moving an object onto itself keeps its thread.
    thread& operator=(detail::thread_move_t<thread> x) noexcept;
    thread& operator=(thread&& other) noexcept;

    thread(thread const&) = delete;
    thread& operator=(thread const&) = delete;

    // Detaches the thread, if any: it is neither joined nor stopped.
    ~thread();

    detail::thread_move_t<thread> move() noexcept;
    operator detail::thread_move_t<thread>() noexcept;

    // Exchanges the held threads; the locks stay with their objects.
    void swap(thread& x) noexcept;

    // Lets the thread go; the object is empty afterwards. Nothing happens
    // on an empty object.
    void detach();

    // Whether the object holds a thread.
    bool joinable() const;

    // The thread's kernel handle, owned by the library (do not close it);
    // the invalid handle value (all bits set) when the object is empty.
    void* native_handle();

    // detach, joinable and native_handle may be called from several threads
    // at once; each caller sees the record or nothing, never a freed one.
    // Under contention they wait on a small lock, whose event is made the
    // first time a caller has to wait: if the kernel refuses it, the waiting
    // call raises thread_resource_error.

    // The number of processors the process may run on.
    static unsigned int hardware_concurrency() noexcept;
    // Gives up the rest of the calling thread's time slice.
    static void yield() noexcept;

private:
    explicit thread(intrusive_ptr<detail::thread_data_base> data) noexcept;

    // Starts the thread of `record`. Raises thread_resource_error when the
    // thread (or the current-thread slot) cannot be created; the object
    // then keeps its record.
    void start_thread();
    // A counted copy of `record`, taken under record_lock.
    intrusive_ptr<detail::thread_data_base> get_thread_info() const;
    // Takes `record` out under record_lock and drops it there.
    void release_handle();

    mutable detail::record_lock record_lock;
    intrusive_ptr<detail::thread_data_base> record;
};

inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

namespace this_thread {

// Gives up the rest of the calling thread's time slice.
TAVRIN_API void yield() noexcept;

}  // namespace this_thread

}  // namespace tavrin
