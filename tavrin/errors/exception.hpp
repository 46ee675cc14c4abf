// The wrapping in which the library throws its errors.
//
// Synopsis
//
//   namespace tavrin {
//   class exception;                              // store, aux_1, aux_2, aux_3
//   namespace exception_detail {
//   class clone_base {
//   public:
//       virtual clone_base const* clone() const = 0;
//       [[noreturn]] virtual void rethrow() const = 0;
//       virtual ~clone_base() noexcept;
//   };
//   class error_info_store;  class store_ptr;       // contract level
//   template <class E> class error_info_injector;   // E + tavrin::exception
//   template <class T> class clone_impl;            // T + clone_base
//   }
//   }
//
// An error E raised by the library is thrown as
//   exception_detail::clone_impl<exception_detail::error_info_injector<E>>
// which derives from E, from tavrin::exception and from
// exception_detail::clone_base. So a handler for E (or any public base of
// E) catches it exactly as if E had been thrown and sees E's what(); a
// handler for tavrin::exception finds the error-information part; and a
// handler for clone_base can copy the complete error to the heap (clone)
// and throw that copy again later, on any thread (rethrow), with its
// most-derived type intact.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "tavrin/errors/thread_errors.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin {

namespace exception_detail {

// A store of error information that owns its own lifetime: holders count
// themselves with add_reference/drop_reference, and the store ends its life
// when the last holder drops it. The library never makes, reads or deletes
// a store; one is present only where code outside the library gave it to
// an error object.
class TAVRIN_VISIBLE error_info_store {
public:
    error_info_store(error_info_store const&) = delete;
    error_info_store& operator=(error_info_store const&) = delete;

    // The virtual operations, in slot order: three that the library never
    // calls (the destructor, item_count, diagnostic_text), then
    // add_reference, drop_reference and duplicate. A store made outside the
    // library against this layout is called at these slots. Under the
    // Itanium C++ ABI (g++ and clang++, mingw-w64 included) the destructor
    // fills two vtable entries, so the entries are: destructor 0 and 1,
    // item_count 2, diagnostic_text 3, add_reference 4, drop_reference 5,
    // duplicate 6.

    // Only drop_reference destroys a store.
protected:
    virtual ~error_info_store() = default;

public:
    // How many items of information the store holds.
    virtual std::size_t item_count() const noexcept = 0;
    // A readable account of the information, owned by the store.
    virtual char const* diagnostic_text() const noexcept = 0;

    virtual void add_reference() const noexcept = 0;
    virtual void drop_reference() const noexcept = 0;
    // A counted pointer holding the one reference to a new store with a
    // copy of this store's contents. May throw (for lack of memory).
    virtual class store_ptr duplicate() const = 0;

protected:
    error_info_store() noexcept = default;
};

// Counted pointer to an error_info_store: holding one non-null pointer is
// one reference.
class store_ptr {
public:
    store_ptr() noexcept = default;
    // Takes over one reference that the caller already holds.
    static store_ptr adopt(error_info_store const* s) noexcept {
        store_ptr p;
        p.p_ = s;
        return p;
    }
    store_ptr(store_ptr const& o) noexcept : p_(o.p_) {
        if (p_) p_->add_reference();
    }
    store_ptr(store_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    store_ptr& operator=(store_ptr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~store_ptr() {
        if (p_) p_->drop_reference();
    }
    error_info_store const* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    error_info_store const* p_ = nullptr;
};

}  // namespace exception_detail

// Abstract base that carries error information. Not derived from
// std::exception and without what(): a handler for it is a handler for
// "any error of this library except thread_interrupted".
class TAVRIN_VISIBLE exception {
public:
    // Counted pointer to the error's information store, or null. Holding a
    // non-null pointer is one reference (see attach_store).
    exception_detail::error_info_store const* store = nullptr;
    // Set to 0, 0 and -1 when the library raises; copied with the object;
    // never read by the library.
    std::int32_t aux_1 = 0;
    std::int32_t aux_2 = 0;
    std::int32_t aux_3 = -1;

protected:
    exception() noexcept = default;
    // A copy shares the store (one more reference) and copies the aux fields.
    exception(exception const& o) noexcept : store(o.store), aux_1(o.aux_1), aux_2(o.aux_2), aux_3(o.aux_3) {
        if (store) store->add_reference();
    }
    exception& operator=(exception const& o) noexcept {
        if (this == &o) return *this;
        if (o.store) o.store->add_reference();
        if (store) store->drop_reference();
        store = o.store;
        aux_1 = o.aux_1;
        aux_2 = o.aux_2;
        aux_3 = o.aux_3;
        return *this;
    }
    virtual ~exception() noexcept = 0;
};

inline exception::~exception() noexcept {
    if (store) store->drop_reference();
}

namespace exception_detail {

// Gives `e` the store `s` (sharing it: one more reference) in place of the
// store it held.
inline void attach_store(tavrin::exception& e, store_ptr const& s) noexcept {
    if (s) s.get()->add_reference();
    if (e.store) e.store->drop_reference();
    e.store = s.get();
}

// Makes `dst` hold the only reference to a fresh duplicate of `src`'s store
// (or no store) and copies the aux fields. If duplicate throws, `dst` is
// left exactly as it was.
inline void copy_error_info(tavrin::exception& dst, tavrin::exception const& src) {
    store_ptr local;
    if (src.store) local = src.store->duplicate();
    dst.aux_1 = src.aux_1;
    dst.aux_2 = src.aux_2;
    dst.aux_3 = src.aux_3;
    attach_store(dst, local);
}

// Cloning interface of every error the library raises.
class TAVRIN_VISIBLE clone_base {
public:
    // A heap copy of the complete error object, owned by the caller and
    // deleted through the returned pointer.
    virtual clone_base const* clone() const = 0;
    // Throws a copy of the complete error object.
    [[noreturn]] virtual void rethrow() const = 0;
    virtual ~clone_base() noexcept {}

protected:
    clone_base() noexcept = default;
    clone_base(clone_base const&) noexcept = default;
    clone_base& operator=(clone_base const&) noexcept = default;
};

// E with the error-information part added; what() stays E's.
template <class E>
class TAVRIN_VISIBLE error_info_injector : public E, public tavrin::exception {
public:
    explicit error_info_injector(E const& e) : E(e) {}
    error_info_injector(error_info_injector const&) = default;
    ~error_info_injector() noexcept override {}
};

// Heap exhaustion travels as the wrapping of std::bad_alloc itself, so that
// a handler for that wrapping (as code written against std::bad_alloc would
// name it) catches it; its std::bad_alloc part is a bad_allocation, whose
// what() reads "bad allocation" whatever the run-time's own text is.
template <>
class TAVRIN_VISIBLE error_info_injector<std::bad_alloc> : public bad_allocation, public tavrin::exception {
public:
    explicit error_info_injector(std::bad_alloc const&) noexcept {}
    error_info_injector(error_info_injector const&) = default;
    ~error_info_injector() noexcept override {}
};

// The class an error E is wrapped as: E itself, but the library's
// bad_allocation as std::bad_alloc (see above).
template <class E>
struct wrapped_as {
    using type = E;
};
template <>
struct wrapped_as<bad_allocation> {
    using type = std::bad_alloc;
};

// T (an error_info_injector) made cloneable.
template <class T>
class TAVRIN_VISIBLE clone_impl : public T, public clone_base {
public:
    // Built from an injector, the wrapper never shares the injector's
    // store: it holds a duplicate.
    explicit clone_impl(T const& x) : T(x) { copy_error_info(*this, x); }
    // The copy used by clone, rethrow and the run-time: shares the store.
    clone_impl(clone_impl const& x) : T(x), clone_base() {}
    ~clone_impl() noexcept override {}

    clone_base const* clone() const override { return new clone_impl(*this); }
    [[noreturn]] void rethrow() const override { throw *this; }
};

}  // namespace exception_detail
}  // namespace tavrin
