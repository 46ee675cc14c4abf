#include "tavrin/wait/descriptor_wait.hpp"

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/core/internal/descriptor_waker.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/detail/wait_note.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin::detail {

namespace {

static_assert(this_thread::max_ready_entries == platform::max_descriptor_entries);

constexpr short every_event = this_thread::readable | this_thread::writable;

void check_entries(this_thread::ready_entry const* entries, std::size_t count) {
    if (count > this_thread::max_ready_entries)
        raise_error(std::invalid_argument("more descriptors than one wait takes"));
    for (std::size_t i = 0; i < count; ++i) {
        short const events = entries[i].events;
        if (events == 0 || (events & ~every_event) != 0)
            raise_error(std::invalid_argument("a descriptor wait asks for readable, writable or both"));
    }
}

// While the owner waits on descriptors beside its waker: descriptor_waiting
// at 1 from before its look for a request until the wait returns or raises.
class waiting_on_descriptors {
public:
    explicit waiting_on_descriptors(thread_data_base* record) noexcept : record_(record) {
        if (record_) record_->descriptor_waiting.store(1, std::memory_order_seq_cst);
    }
    waiting_on_descriptors(waiting_on_descriptors const&) = delete;
    waiting_on_descriptors& operator=(waiting_on_descriptors const&) = delete;
    // Relaxed: a post that still reads 1 after the wait only pokes the
    // waker once more, which costs the next wait one more look.
    ~waiting_on_descriptors() {
        if (record_) record_->descriptor_waiting.store(0, std::memory_order_relaxed);
    }

private:
    thread_data_base* record_;
};

// The waker of the interruptible thread `record` where the platform needs
// one (made at its first such wait), else -1.
int waker_for(thread_data_base* record) {
    if (!record || !platform::descriptor_waits_need_waker) return -1;
    int const waker = own_descriptor_waker(*record);
    if (waker < 0) raise_error(thread_resource_error());
    return waker;
}

// A descriptor as the object a snapshot names: a handle as it is, a file
// descriptor's number as an address-sized value.
[[maybe_unused]] void const* as_object(void* handle) noexcept { return handle; }
[[maybe_unused]] void const* as_object(int fd) noexcept {
    // A number, never dereferenced.
    return reinterpret_cast<void const*>(std::intptr_t(fd));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

// The store of descriptor_waiting comes before the seq_cst load of the
// generation, and a post loads it after its increment: either this look
// finds the request, or the post finds 1 and pokes the waker, which the
// poll watches. A poke that comes after the wait returned makes the next
// one look once more, as does a stale set of the interruption event.
std::size_t wait_ready_within(this_thread::ready_entry* entries, std::size_t count, wait_limit limit) {
    check_entries(entries, count);
    (void)utc_clock_checked(limit);
    wait_note const note(wait_kind::descriptor, count > 0 ? as_object(entries[0].fd) : nullptr, limit);
    thread_data_base* const record = current_thread_record();
    thread_data_base* const watched = record && record->interrupt_enabled ? record : nullptr;
    int const waker = waker_for(watched);
    waiting_on_descriptors const announced(waker >= 0 ? watched : nullptr);
    for (;;) {
        if (watched &&
            watched->interrupt_generation.load(std::memory_order_seq_cst) != watched->seen_generation)
            poll_and_deliver(*watched);
        std::uint32_t const r =
            platform::wait_descriptors(entries, std::uint32_t(count), waker,
                                       watched ? watched->interrupt_event : nullptr, limit.kernel());
        if (r == platform::wait_failed) raise_error(thread_resource_error());
        if (r != platform::descriptors_woken) return r;
        // Woken by the waker or by the interruption event, whose set the
        // wait took (win32): a claim that the delivery leaves gets it back.
        if (watched && request_pending(*watched)) deliver_after_wake(*watched);
    }
}

}  // namespace tavrin::detail
