#include "tavrin/thread/thread.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/registry.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin {

thread::thread() noexcept = default;

thread::thread(intrusive_ptr<detail::thread_data_base> data) noexcept : record(std::move(data)) {}

thread::thread(detail::thread_move_t<thread> x) noexcept : record(std::move(x.source->record)) {}

thread::thread(thread&& other) noexcept : record(std::move(other.record)) {}

thread& thread::operator=(detail::thread_move_t<thread> x) noexcept {
    thread taken(x);
    record.swap(taken.record);
    return *this;
}

thread& thread::operator=(thread&& other) noexcept { return *this = other.move(); }

thread::~thread() { release_handle(); }

// move() and the conversion to thread_move_t are one function exported
// under two names, as are thread::yield and this_thread::yield (below):
// g++, which builds the library on both platforms, makes the second name
// an alias of the first. clang, which reads these sources only for
// clang-tidy and has no alias of a member function, forwards instead.
detail::thread_move_t<thread> thread::move() noexcept { return detail::thread_move_t<thread>(*this); }

#if defined(__clang__)
thread::operator detail::thread_move_t<thread>() noexcept { return move(); }
#else
thread::operator detail::thread_move_t<thread>() noexcept __attribute__((alias("_ZN6tavrin6thread4moveEv")));
#endif

void thread::swap(thread& x) noexcept { record.swap(x.record); }

void thread::detach() { release_handle(); }

bool thread::joinable() const { return static_cast<bool>(get_thread_info()); }

void* thread::native_handle() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    return info ? info->kernel_handle : platform::invalid_handle();
}

unsigned int thread::hardware_concurrency() noexcept { return platform::processor_count(); }

void thread::yield() noexcept { platform::yield_processor(); }

// The slot is made here, on the creating thread, so that a failure to make
// it raises to the creator rather than on a thread that has no caller.
void thread::start_thread() { start_thread(nullptr, 0); }

// The thread's reference is taken before the thread is created, and the
// platform stores the handle and identifier in the record before the thread
// can run: so both are in place before the body runs and the reference
// exists before the thread can end. Without a name or a stack size the
// thread runs at once (create_thread: on posix no suspended start that the
// new thread would have to be woken from); with either it is made
// suspended, named, and resumed, so that the name is there when the body
// begins. If the thread cannot be made, that reference is dropped again
// (never the last: this object holds one) and the record is as it was. A
// handle the record held before is closed once the new one is in its place.
void thread::start_thread(char const* name, std::size_t stack_size) {
    detail::thread_data_base* r = record.get();
    if (!r) return;
    detail::ensure_current_thread_slot();
    // After process detach nothing is started: the process is ending (on
    // win32 the slot is gone too, and the thread could never reach its
    // record).
    if (detail::process_detached.load() || detail::current_thread_slot.load() == 0)
        raise_error(thread_resource_error());
    // The snapshot's copy of the name, before anything needs undoing.
    if (name) detail::name_record(*r, name);
    platform::handle const previous = r->kernel_handle;
    detail::retain_record(r);
    if (!name && stack_size == 0) {
        if (!platform::create_thread(&detail::thread_entry, r, &r->kernel_handle, &r->kernel_id)) {
            detail::release_record(r);
            raise_error(thread_resource_error());
        }
    } else {
        platform::handle const h =
            platform::create_suspended_thread(&detail::thread_entry, r, &r->kernel_id, stack_size);
        if (!h) {
            detail::release_record(r);
            raise_error(thread_resource_error());
        }
        r->kernel_handle = h;
        if (name) platform::set_thread_name(h, name);
        platform::resume_thread(h);
    }
    platform::close_handle(previous);
}

thread::native_thread_handle_type thread::native_thread_handle() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    return info ? platform::native_thread(info->kernel_handle) : native_thread_handle_type{};
}

intrusive_ptr<detail::thread_data_base> thread::get_thread_info() const {
    detail::record_lock_holder holder(*this);
    holder.lock();
    return record;
}

intrusive_ptr<detail::thread_data_base> thread::record_without_failing() const noexcept {
    record_lock.lock_without_failing();
    intrusive_ptr<detail::thread_data_base> copy = record;
    record_lock.unlock();
    return copy;
}

bool thread::holds_record() const noexcept {
    record_lock.lock_without_failing();
    bool const held = static_cast<bool>(record);
    record_lock.unlock();
    return held;
}

// The reference is taken out under the lock but dropped after it: if it is
// the last one, the record's destructor destroys the user's callable and
// arguments, whose destructors may use this very object (or wait for a
// thread that does).
void thread::release_handle() {
    intrusive_ptr<detail::thread_data_base> taken;
    // The destructor and move-assignment must not fail: without a wake
    // event the lock is waited for by short sleeps.
    record_lock.lock_without_failing();
    taken.swap(record);
    record_lock.unlock();
}

namespace this_thread {

// thread::yield under its second name (see thread::move above).
#if defined(__clang__)
void yield() noexcept { thread::yield(); }
#else
void yield() noexcept __attribute__((alias("_ZN6tavrin6thread5yieldEv")));
#endif

// The record keeps the name for a snapshot: a thread without one is
// adopted first, as get_id adopts it, so that a failure leaves nothing
// named.
void set_name(std::string_view name) {
    detail::thread_data_base* const record = detail::current_or_adopted_record();
    std::string const copy(name.data(), name.size());
    detail::name_record(*record, name.substr(0, name.find('\0')));
    platform::set_current_thread_name(copy.c_str());
}

}  // namespace this_thread

}  // namespace tavrin
