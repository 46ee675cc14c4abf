// The errors of the futures, raised out of line so that the inline paths
// carry only a call.
#include "tavrin/thread/future.hpp"

#include <exception>
#include <future>
#include <stdexcept>

#include "tavrin/errors/raise_error.hpp"

namespace tavrin::detail {

void raise_future_error(std::future_errc code) { raise_error(std::future_error(code)); }

std::exception_ptr future_error_ptr(std::future_errc code) noexcept {
    try {
        raise_future_error(code);
    } catch (...) {
        return std::current_exception();
    }
}

void raise_null_exception_ptr() {
    raise_error(std::invalid_argument("a null exception_ptr is no error to store"));
}

}  // namespace tavrin::detail
