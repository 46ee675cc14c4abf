/*
 * Defines the destructors out of line, so that each error class's vtable and type information are
 * emitted here, once.
 */
#include "tavrin/errors/thread_errors.hpp"

namespace tavrin {

thread_exception::~thread_exception() = default;

thread_resource_error::~thread_resource_error() = default;
char const* thread_resource_error::what() const noexcept { return "tavrin::thread_resource_error"; }

lock_error::~lock_error() = default;
char const* lock_error::what() const noexcept { return "tavrin::lock_error"; }

bad_allocation::~bad_allocation() = default;
// A string literal, so describing heap exhaustion itself allocates nothing.
char const* bad_allocation::what() const noexcept { return "bad allocation"; }

}  // namespace tavrin
