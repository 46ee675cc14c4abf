#include "tavrin/thread/thread.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/platform/kernel.hpp"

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

detail::thread_move_t<thread> thread::move() noexcept { return detail::thread_move_t<thread>(*this); }

thread::operator detail::thread_move_t<thread>() noexcept { return move(); }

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
// it raises to the creator rather than on a thread that has no caller. The
// thread's reference is taken before it is resumed, so it exists before the
// thread can end.
void thread::start_thread() { start_thread(nullptr, 0); }

// The name is given while the thread is still suspended, so it is there
// when the body begins.
void thread::start_thread(char const* name, std::size_t stack_size) {
    detail::thread_data_base* r = record.get();
    if (!r) return;
    detail::ensure_current_thread_slot();
    platform::handle h =
        platform::create_suspended_thread(&detail::thread_entry, r, &r->kernel_id, stack_size);
    if (!h) raise_error(thread_resource_error());
    detail::retain_record(r);
    platform::close_handle(r->kernel_handle);
    r->kernel_handle = h;
    if (name) platform::set_thread_name(h, name);
    platform::resume_thread(h);
}

thread::native_thread_handle_type thread::native_thread_handle() {
    intrusive_ptr<detail::thread_data_base> info = get_thread_info();
    return info ? platform::native_thread(info->kernel_handle) : native_thread_handle_type{};
}

intrusive_ptr<detail::thread_data_base> thread::get_thread_info() const {
    detail::record_lock_holder holder(record_lock);
    holder.lock();
    return record;
}

// The record may be destroyed under the lock: its destructor only closes
// two handles.
void thread::release_handle() {
    record_lock.lock();
    {
        intrusive_ptr<detail::thread_data_base> taken;
        taken.swap(record);
    }
    record_lock.unlock();
}

namespace this_thread {

void yield() noexcept { thread::yield(); }

void set_name(std::string_view name) {
    std::string const copy(name.data(), name.size());
    platform::set_current_thread_name(copy.c_str());
}

}  // namespace this_thread

}  // namespace tavrin
