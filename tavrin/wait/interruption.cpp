#include "tavrin/wait/interruption.hpp"

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin::detail {

// The generation first: every change it counts came before the look, so a
// word found 0 after it means nothing counted in it is pending.
bool poll_own_request(thread_data_base& own_record) noexcept {
    std::uint32_t const generation = own_record.interrupt_generation.load(std::memory_order_acquire);
    if (request_pending(own_record)) return true;
    own_record.seen_generation = generation;
    return false;
}

void poll_and_deliver(thread_data_base& own_record) {
    if (poll_own_request(own_record)) deliver_interruption(own_record);
}

}  // namespace tavrin::detail

namespace tavrin::this_thread {

// Every operation here looks the record up with current_thread_record,
// which never creates one: a thread without a record stays without one.
// The enabled flag belongs to the calling thread alone: relaxed loads and
// stores, plain byte moves, atomic only so that a snapshot may read it.

bool interruption_enabled() noexcept {
    detail::thread_data_base* record = detail::current_thread_record();
    return record && record->interrupt_enabled.load(std::memory_order_relaxed);
}

disable_interruption::disable_interruption() noexcept : was_enabled_(false) {
    if (detail::thread_data_base* record = detail::current_thread_record()) {
        was_enabled_ = record->interrupt_enabled.load(std::memory_order_relaxed);
        if (was_enabled_) record->interrupt_enabled.store(false, std::memory_order_relaxed);
    }
}

// The saved state is written back whatever it is, so the flag after the
// scope equals the flag before it. A thread that was given a record inside
// the scope (adopted, hence disabled) saved false and keeps false.
disable_interruption::~disable_interruption() {
    if (detail::thread_data_base* record = detail::current_thread_record())
        record->interrupt_enabled.store(was_enabled_, std::memory_order_relaxed);
}

restore_interruption::restore_interruption(disable_interruption& scope) noexcept {
    if (!scope.was_enabled_) return;
    // was_enabled_ is true only if the thread had a record when the scope
    // began; the record lives as long as the thread.
    if (detail::thread_data_base* record = detail::current_thread_record())
        record->interrupt_enabled.store(true, std::memory_order_relaxed);
}

// Back to the state inside the enclosing disable_interruption scope.
restore_interruption::~restore_interruption() {
    if (detail::thread_data_base* record = detail::current_thread_record())
        record->interrupt_enabled.store(false, std::memory_order_relaxed);
}

}  // namespace tavrin::this_thread
