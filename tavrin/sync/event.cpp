/*
 * Passes the event's operations to the platform's kernel calls, with a null handle_ marking an
 * object that was moved from.
 */
#include "tavrin/sync/event.hpp"

#include <utility>

#include "tavrin/core/internal/make_event.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin {

event::event(reset_mode mode) : handle_(detail::make_event(mode == manual_reset, false)) {}

event::event(event&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

event& event::operator=(event&& other) noexcept {
    // On self-move the code below would close the handle, then store that same closed value back
    // into handle_.
    if (this != &other) {
        platform::close_handle(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

event::~event() { platform::close_handle(handle_); }

void event::set() noexcept {
    if (handle_) platform::set_event(handle_);
}

void event::set_handle() noexcept { set(); }

void event::reset() noexcept {
    if (handle_) platform::reset_event(handle_);
}

}  // namespace tavrin
