// raise_error: the one routine through which the library throws its errors
// (all but thread_interrupted, which interruption points throw directly).
//
// Synopsis
//
//   namespace tavrin {
//   template <class E> [[noreturn]] void raise_error(E const& e);   // contract level
//   }
#pragma once

#include "tavrin/errors/exception.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin {

// Throws `e` wrapped as clone_impl<error_info_injector<E>>: catchable as E,
// as any public base of E, as tavrin::exception and as
// exception_detail::clone_base. A bad_allocation is wrapped as
// std::bad_alloc (exception_detail::wrapped_as), so the wrapping of
// std::bad_alloc catches it too, and so does a handler for bad_allocation. The thrown object starts with no
// store and the aux fields 0, 0, -1. Never returns. If copying `e` fails (its message cannot be copied for
// lack of memory), that failure propagates instead.
template <class E>
[[noreturn]] TAVRIN_NOINLINE void raise_error(E const& e) {
    using wrapped = typename exception_detail::wrapped_as<E>::type;
    exception_detail::error_info_injector<wrapped> injector(e);
    throw exception_detail::clone_impl<exception_detail::error_info_injector<wrapped>>(injector);
}

}  // namespace tavrin
