// Creation of unnamed kernel events for the library's own use.
#pragma once

#include <atomic>

#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

// A new unnamed event, manual- or auto-reset, set or not. Raises
// thread_resource_error when the kernel refuses one; never returns null.
platform::handle make_event(bool manual_reset, bool initially_set);

// The lazily made event in `slot`: the one installed, or a new unset one
// made now and installed by compare-exchange from null (a thread that loses
// the race closes its own and takes the winner's); null when none is
// installed and the kernel refuses one. Full ordering on the slot, so a
// thread that reads the handle also sees the event made.
platform::handle installed_event_or_null(std::atomic<void*>& slot, bool manual_reset) noexcept;

}  // namespace tavrin::detail
