#include "tavrin/core/detail/thread_data.hpp"

#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/core/internal/registry.hpp"
#include "tavrin/errors/raise_error.hpp"
#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

platform::handle make_event(bool manual_reset, bool initially_set) {
    platform::handle h = platform::create_event(manual_reset, initially_set);
    if (!h) raise_error(thread_resource_error());
    return h;
}

platform::handle installed_event_or_null(std::atomic<void*>& slot, bool manual_reset) noexcept {
    void* expected = slot.load();
    if (expected) return expected;
    void* made = platform::create_event(manual_reset, false);
    if (!made) return nullptr;
    if (slot.compare_exchange_strong(expected, made)) return made;
    platform::close_handle(made);
    return expected;
}

// The interruption event is made last: if that raises, nothing else of the
// half-built record needs undoing (kernel_handle is still the invalid value).
thread_data_base::thread_data_base()
    : ref_count(0),
      kernel_handle(platform::invalid_handle()),
      interrupt_event(make_event(false, false)),
      exit_list(nullptr),
      storage_list(nullptr),
      interrupt_enabled(true),
      kernel_id(0),
      wake_event(nullptr),
      interrupt_generation(0),
      seen_generation(0),
      storage_slots(storage_inline),
      storage_shift(32 - 3),
      storage_multiplier(storage_multipliers[0]),
      storage_inline{},
      stop_word(0),
      interrupt_state(0),
      storage_count(0),
      stop_scope(nullptr),
      wake_word(0),
      descriptor_waker(-1),
      descriptor_waiting(0),
      descriptor_lock(0),
      registry_prev(nullptr),
      registry_next(nullptr),
      registry_name(nullptr),
      os_thread_id(0),
      registry_state(0),
      waiting() {
    static_assert(storage_inline_slots == 1u << 3);
}

// A callback of the stop state that runs on another thread just now is
// waited for by the state's destructor, so it never posts to a closed event.
thread_data_base::~thread_data_base() {
    // First: a reader that finds the record in the registry takes a
    // reference only while the count is above 0, so none reaches it now,
    // and none may find it once its memory goes.
    leave_registry(*this);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stop word keeps the state's address as a number
    if (auto* state = reinterpret_cast<stop_state_base*>(stop_word.load() & ~std::uintptr_t(3))) {
        state->~stop_state_base();
        free_raw_heap_memory(state);
    }
    platform::close_waker(descriptor_waker.load(std::memory_order_relaxed));
    platform::close_handle(wake_event);
    platform::close_handle(interrupt_event);
    platform::close_handle(kernel_handle);
    if (storage_slots && storage_slots != storage_inline) free_raw_heap_memory(storage_slots);
    free_raw_heap_memory(registry_name);
}

}  // namespace tavrin::detail
