// The error classes of the thread library.
//
// Synopsis
//
//   namespace tavrin {
//   class thread_exception;         // std::exception; int32 code
//   class thread_resource_error;    // thread_exception
//   class lock_error;               // thread_exception
//   class bad_allocation;           // std::bad_alloc
//   class thread_interrupted;       // no base
//   }
//
//   std::exception
//     thread_exception           (only ever a base; `code` is always 0)
//       thread_resource_error    the kernel refused an object or a thread
//       lock_error               a lock holder was asked to lock twice
//     std::bad_alloc
//       bad_allocation           the process heap is exhausted
//
//   thread_interrupted           no base at all: thrown at an interruption
//                                point, caught only by its own handler or a
//                                catch-all, so `catch (std::exception&)` in
//                                user code never swallows an interruption.
//
// Every error but thread_interrupted leaves the library through
// raise_error (tavrin/errors/raise_error.hpp), wrapped so that it can also
// be caught as tavrin::exception or cloned and thrown again.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "tavrin/platform/export.hpp"

namespace tavrin {

class TAVRIN_API thread_exception : public std::exception {
public:
    // Error code of the failure; every raise site of the library sets 0.
    std::int32_t code;

protected:
    explicit thread_exception(std::int32_t error_code = 0) noexcept : code(error_code) {}
    thread_exception(thread_exception const&) noexcept = default;
    thread_exception& operator=(thread_exception const&) noexcept = default;
    ~thread_exception() override;
};

class TAVRIN_API thread_resource_error : public thread_exception {
public:
    thread_resource_error() noexcept = default;
    thread_resource_error(thread_resource_error const&) noexcept = default;
    thread_resource_error& operator=(thread_resource_error const&) noexcept = default;
    ~thread_resource_error() override;
    char const* what() const noexcept override;  // "tavrin::thread_resource_error"
};

class TAVRIN_API lock_error : public thread_exception {
public:
    lock_error() noexcept = default;
    lock_error(lock_error const&) noexcept = default;
    lock_error& operator=(lock_error const&) noexcept = default;
    ~lock_error() override;
    char const* what() const noexcept override;  // "tavrin::lock_error"
};

// The heap-exhaustion error. A handler for std::bad_alloc catches it; its
// what() reads "bad allocation" whatever the run-time's own text is.
class TAVRIN_API bad_allocation : public std::bad_alloc {
public:
    bad_allocation() noexcept = default;
    bad_allocation(bad_allocation const&) noexcept = default;
    bad_allocation& operator=(bad_allocation const&) noexcept = default;
    ~bad_allocation() override;
    char const* what() const noexcept override;  // "bad allocation"
};

// Thrown by value, directly (never through raise_error), once the pending
// interruption request has been consumed.
//
// Because the request is consumed before the throw, a handler that catches
// thread_interrupted and does not throw it on swallows the request: the
// thread is not asked again and waits on in its next wait. A catch (...)
// in job code does exactly that. Keep the request travelling with
//
//     try { job(); }
//     catch (tavrin::thread_interrupted const&) { throw; }
//     catch (...) { report(); }
//
// (a stop request made with the interruption stays: the thread's
// std::stop_token still says stop_requested()).
class TAVRIN_VISIBLE thread_interrupted {};

}  // namespace tavrin
