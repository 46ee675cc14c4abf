// Creation of unnamed kernel events for the library's own use.
#pragma once

#include "tavrin/platform/kernel.hpp"

namespace tavrin::detail {

// A new unnamed event, manual- or auto-reset, set or not. Raises
// thread_resource_error when the kernel refuses one; never returns null.
platform::handle make_event(bool manual_reset, bool initially_set);

}  // namespace tavrin::detail
