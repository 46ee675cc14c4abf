// tavrin_thread: the whole public interface.
//
// Synopsis
//
//   namespace tavrin {
//   class thread {
//   public:
//       class id;                       // ==, <=>, hash(), operator<<; std::hash
//       using attributes = detail::thread_attributes;  // set_name, set_stack_size
//       using native_thread_handle_type = platform::native_thread_type;
//
//       thread() noexcept;
//       template <class F, class... Args> explicit thread(F&& f, Args&&... args);
//       template <class F, class... Args> thread(attributes const&, F&& f, Args&&... args);
//       thread(thread&&) noexcept;                thread& operator=(thread&&) noexcept;
//       thread(detail::thread_move_t<thread>) noexcept;
//       thread& operator=(detail::thread_move_t<thread>) noexcept;
//       ~thread();                                // detaches, never joins
//
//       detail::thread_move_t<thread> move() noexcept;
//       operator detail::thread_move_t<thread>() noexcept;   // the same function
//       void swap(thread&) noexcept;
//       void detach();
//       bool joinable() const;
//       void* native_handle();
//       native_thread_handle_type native_thread_handle();
//
//       void join();
//       bool timed_join(L const& limit);          // any limit form (interruptible_wait.hpp)
//       void interrupt();                         // also requests stop
//       bool interruption_requested() const;
//       std::stop_source get_stop_source();       // as std::jthread's (stop_token.hpp)
//       std::stop_token get_stop_token() const;
//       bool request_stop();                      // the first one also interrupts
//       id get_id() const;
//       bool operator==(thread const&) const;     bool operator!=(thread const&) const;
//
//       static unsigned int hardware_concurrency() noexcept;
//       static void yield() noexcept;             // the same function as this_thread::yield
//       static void sleep(L const& limit);        // this_thread::sleep
//   };
//   void swap(thread&, thread&) noexcept;
//
//   namespace this_thread {
//   void yield() noexcept;
//   void set_name(std::string_view name);
//   thread::id get_id();
//   }
//   }
//
//   Includes the rest of the public interface: stop_token.hpp, jthread.hpp,
//   thread_group.hpp and future.hpp (stop tokens both ways, the joining
//   thread, the group, promises and futures),
//   interruption.hpp and
//   interruptible_wait.hpp and descriptor_wait.hpp (this_thread's interruption
//   and waits), tss.hpp and thread_exit.hpp, mutex.hpp, shared_mutex.hpp,
//   recursive_mutex.hpp, condition_variable.hpp, event.hpp, ptime.hpp,
//   gregorian.hpp, clock.hpp, chrono.hpp, time_io.hpp and the error headers.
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

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tavrin/context/thread_exit.hpp"
#include "tavrin/context/tss.hpp"
#include "tavrin/core/detail/raw_heap_memory.hpp"
#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/errors/exception.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/sync/barrier.hpp"
#include "tavrin/sync/condition_variable.hpp"
#include "tavrin/sync/event.hpp"
#include "tavrin/sync/latch.hpp"
#include "tavrin/sync/mutex.hpp"
#include "tavrin/sync/recursive_mutex.hpp"
#include "tavrin/sync/semaphore.hpp"
#include "tavrin/sync/shared_mutex.hpp"
#include "tavrin/thread/detail/record_lock.hpp"
#include "tavrin/thread/detail/thread_record.hpp"
#include "tavrin/thread/stop_token.hpp"
#include "tavrin/time/chrono.hpp"
#include "tavrin/time/clock.hpp"
#include "tavrin/time/gregorian.hpp"
#include "tavrin/time/ptime.hpp"
#include "tavrin/time/time_io.hpp"
#include "tavrin/wait/descriptor_wait.hpp"
#include "tavrin/wait/interruptible_wait.hpp"
#include "tavrin/wait/interruption.hpp"

namespace tavrin {

class TAVRIN_API thread {
public:
    // An object that holds no thread.
    thread() noexcept;

    // Starts a thread that runs std::invoke(f', args'...), where f' and
    // args' are decayed copies made on the calling thread and passed to the
    // new thread as rvalues; when f' can take a std::stop_token first, it
    // runs std::invoke(f', token, args'...) with the thread's token, as
    // std::jthread does. Raises std::bad_alloc ("bad allocation") when
    // the process heap is exhausted, thread_resource_error when the kernel
    // refuses the thread or one of its objects; nothing is left behind then.
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F>
    explicit thread(F&& f, Args&&... args)
        : thread(intrusive_ptr<detail::thread_data_base>(
              detail::make_thread_record(std::forward<F>(f), std::forward<Args>(args)...))) {
        if constexpr (detail::takes_stop_token_v<std::decay_t<F>, std::decay_t<Args>...>)
            (void)get_stop_source();
        start_thread();
    }

    // How a thread is to be started: its name and its stack's size.
    using attributes = detail::thread_attributes;

    // As above, with the name and stack size of `attrs`. The name is in
    // place before the body begins.
    template <class F, class... Args>
    requires detail::is_thread_callable_v<F> thread(attributes const& attrs, F&& f, Args&&... args)
        : thread(intrusive_ptr<detail::thread_data_base>(
              detail::make_thread_record(std::forward<F>(f), std::forward<Args>(args)...))) {
        if constexpr (detail::takes_stop_token_v<std::decay_t<F>, std::decay_t<Args>...>)
            (void)get_stop_source();
        start_thread(attrs);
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

    // The operating system's own thread: pthread_t on posix, the thread
    // HANDLE on win32 (the same as native_handle(), owned by the library).
    // 0 when the object is empty. On posix the value of a thread that has
    // ended names nothing.
    using native_thread_handle_type = platform::native_thread_type;
    native_thread_handle_type native_thread_handle();

    // detach, joinable and native_handle may be called from several threads
    // at once; each caller sees the record or nothing, never a freed one.
    // Under contention they wait on a small lock, whose event is made the
    // first time a caller has to wait: if the kernel refuses it, the waiting
    // call raises thread_resource_error and changes nothing, except detach
    // (and the destructor and move-assignment), which never fail: they then
    // wait for the lock by short sleeps.

    // The number of processors of the system (not the calling thread's
    // affinity set), at least 1; the same on both builds.
    static unsigned int hardware_concurrency() noexcept;
    // Gives up the rest of the calling thread's time slice.
    static void yield() noexcept;

    // ---- Joining, identity and remote interruption ----------------------
    //
    // Each operation works on a counted copy of the record taken under the
    // object's lock, so another thread detaching or joining the same object
    // meanwhile never frees the record under it. An object that holds no
    // thread is no error for any of them.

    // The identity of a thread. An id keeps its thread's record alive, so
    // while two ids exist they are equal exactly when they name the same
    // thread; the empty id (of no thread) equals only other empty ids. The
    // order is arbitrary but total and fixed while the ids live.
    class id {
    public:
        id() noexcept = default;
        // The id of `record`, or the empty id for null (for the library).
        explicit id(detail::thread_data_base* record) noexcept : record_(record) {}

        friend bool operator==(id const& a, id const& b) noexcept {
            return a.record_.get() == b.record_.get();
        }
        friend std::strong_ordering operator<=>(id const& a, id const& b) noexcept {
            return std::compare_three_way{}(a.record_.get(), b.record_.get());
        }
        // A value for hashing, equal for equal ids.
        std::size_t hash() const noexcept { return std::hash<void const*>{}(record_.get()); }
        // Writes the id as a hexadecimal number, stable for the life of the
        // id; the empty id as "not-a-thread". The stream's format flags are
        // left as they were.
        friend std::ostream& operator<<(std::ostream& out, id const& i) {
            if (!i.record_) return out << "not-a-thread";
            std::ios_base::fmtflags const flags = out.flags();
            out << "0x" << std::hex << reinterpret_cast<std::uintptr_t>(i.record_.get());
            out.flags(flags);
            return out;
        }

    private:
        intrusive_ptr<detail::thread_data_base> record_;
    };

    // Waits without limit until the thread has ended, then lets it go: the
    // object is empty afterwards, and the thread's effects happen before the
    // return. An interruption point: thread_interrupted leaves the object
    // holding its thread. Raises thread_resource_error, and keeps the
    // thread, when called on the object of the calling thread itself.
    void join();
    // As join(), but gives up once the limit has passed: true when the
    // thread ended (or the object is empty) and was let go, false when the
    // limit passed first and the object still holds the thread. The limit
    // takes every form, with the clock each follows, of
    // this_thread::interruptible_wait (tavrin/wait/interruptible_wait.hpp).
    // Never returns false before the limit has passed.
    // A UTC deadline stays one all the way to the kernel, so that it
    // follows steps of the wall clock.
    bool timed_join(posix_time::ptime const& deadline);
    template <detail::time_limit L>
    bool timed_join(L const& limit) {
        return detail::within(limit, [this](detail::wait_limit l) { return this->join_within(l); });
    }

    // Asks the thread to stop at its next interruption point with
    // interruption enabled, and requests stop on its stop source. Requests
    // do not queue.
    void interrupt();

    // The thread's std::stop_source and std::stop_token, as std::jthread's
    // (see stop_token.hpp): made the first time either is asked for
    // (raising std::bad_alloc if it cannot be), the same every later time.
    // On an empty object: a source without a stop state, a token that
    // never stops.
    std::stop_source get_stop_source();
    std::stop_token get_stop_token() const;
    // Requests stop on the thread's source; the first stop request also
    // posts an interruption request (as interrupt() does). True when this
    // call made the stop request; false when one was made before, or the
    // object is empty. A stop request is never undone.
    bool request_stop();
    // Whether a request is pending for the thread (not yet consumed).
    bool interruption_requested() const;

    // The held thread's id; the empty id when the object is empty.
    id get_id() const;
    // Whether both objects hold the same thread, or both none.
    bool operator==(thread const& other) const;
    bool operator!=(thread const& other) const;

    // this_thread::sleep, within any limit form.
    static void sleep(posix_time::ptime const& deadline);
    template <detail::time_limit L>
    static void sleep(L const& limit) {
        this_thread::sleep(limit);
    }

private:
    friend class detail::record_lock_holder;
    friend class jthread;
    friend class thread_group;

    explicit thread(intrusive_ptr<detail::thread_data_base> data) noexcept;

    // Starts the thread of `record`. Raises thread_resource_error when the
    // thread (or the current-thread slot) cannot be created; the object
    // then keeps its record.
    void start_thread();
    // The same, naming the thread `name` (null: no name) before it runs, on
    // a stack of `stack_size` bytes (0: the system's default).
    void start_thread(char const* name, std::size_t stack_size);
    void start_thread(attributes const& attrs) {
        start_thread(attrs.name().empty() ? nullptr : attrs.name().c_str(), attrs.stack_size());
    }
    // A counted copy of `record`, taken under record_lock.
    intrusive_ptr<detail::thread_data_base> get_thread_info() const;
    // The same, never failing: while the lock's wake event cannot be made,
    // the lock is waited for by short sleeps (as the destructor waits).
    intrusive_ptr<detail::thread_data_base> record_without_failing() const noexcept;
    // Whether the object holds a thread, read under record_lock as above
    // but without a counted copy: the caller never drops the record's last
    // reference, so no callable's destructor runs in this call.
    bool holds_record() const noexcept;
    // Takes `record` out under record_lock and drops it once the lock is
    // let go, so no user code runs under the lock.
    void release_handle();
    // join's wait and let-go (the same as join, for programs built against
    // headers that called it).
    void join_no_limit();
    // The timed joins' one wait: within `limit`, then let go if ended.
    bool join_within(detail::wait_limit limit) { return join_limited(limit); }
    bool join_limited(detail::wait_limit limit);
    // What a jthread's and a thread_group's ends do with a thread they have
    // asked to stop: wait for its end, as join does but without being an
    // interruption point (a request pending for the calling thread stays
    // pending), then let it go; on the thread's own thread, let it go at
    // once. Nothing happens on an empty object. A kernel refusing the wait
    // ends the process.
    void join_or_let_go() noexcept;

    mutable detail::record_lock record_lock;
    intrusive_ptr<detail::thread_data_base> record;
};

inline void swap(thread& a, thread& b) noexcept { a.swap(b); }

namespace this_thread {

// Gives up the rest of the calling thread's time slice.
TAVRIN_API void yield() noexcept;

// Names the calling thread for the platform's tools (debuggers, ps, top,
// /proc/<pid>/task/<tid>/comm). The name is UTF-8; it ends at its first
// null character if it has one. posix keeps the first 15 bytes (cutting
// before a UTF-8 sequence that would not fit whole); win32 keeps the whole
// name where KERNEL32 has SetThreadDescription (Windows 10 1607 and later)
// and nothing where it lacks it. Neither a cut nor a missing service is an
// error. The thread's record keeps the name too, its first 63 bytes (cut
// likewise), for tavrin::debug::snapshot; a thread the library did not
// start is given a record, as get_id gives it. Raises std::bad_alloc when
// the name cannot be copied, and what get_id raises when that record
// cannot be made; the thread is named nowhere then.
TAVRIN_API void set_name(std::string_view name);

// The calling thread's id. A thread the library did not start is given a
// record (with interruption disabled) if it has none yet, so later calls
// return equal ids. Raises std::bad_alloc or thread_resource_error when
// that record cannot be made.
TAVRIN_API thread::id get_id();

}  // namespace this_thread

}  // namespace tavrin

template <>
struct std::hash<tavrin::thread::id> {
    std::size_t operator()(tavrin::thread::id const& i) const noexcept { return i.hash(); }
};

// The joining thread, the group of threads, promises and futures, and
// the snapshot of the library's threads.
#include "tavrin/thread/debug.hpp"
#include "tavrin/thread/future.hpp"
#include "tavrin/thread/jthread.hpp"
#include "tavrin/thread/thread_group.hpp"
