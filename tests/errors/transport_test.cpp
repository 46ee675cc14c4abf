// How the library's errors travel: what catches them, what they carry, and
// how a caught error is cloned and thrown again elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "support/leak_check.hpp"
#include "tavrin/thread/thread.hpp"

namespace {

using tavrin::raise_error;
using tavrin::exception_detail::clone_base;
using tavrin::exception_detail::clone_impl;
using tavrin::exception_detail::error_info_injector;
using tavrin::exception_detail::error_info_store;
using tavrin::exception_detail::store_ptr;

// Which handler type catches what raise_error(E) throws.
template <class Handler, class E>
bool caught_as(E const& e) {
    // A handler by reference matches the thrown type itself and its accessible, unambiguous bases.
    // There is no return after the try block, so the function relies on raise_error throwing every
    // time.
    try {
        raise_error(e);
    } catch (Handler const&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(RaiseError, ThreadResourceErrorIsCaughtByEveryBaseOfItsWrapping) {
    using E = tavrin::thread_resource_error;
    E e;
    // The doubled parentheses keep commas between template arguments from being read as separators
    // of macro arguments. The checks go from the full wrapping down to its bases.
    EXPECT_TRUE((caught_as<clone_impl<error_info_injector<E>>>(e)));
    EXPECT_TRUE((caught_as<error_info_injector<E>>(e)));
    EXPECT_TRUE((caught_as<E>(e)));
    EXPECT_TRUE((caught_as<tavrin::thread_exception>(e)));
    EXPECT_TRUE((caught_as<std::exception>(e)));
    EXPECT_TRUE((caught_as<tavrin::exception>(e)));
    EXPECT_TRUE((caught_as<clone_base>(e)));
    // Two types that are not bases of the wrapping, to show that caught_as can also answer false.
    EXPECT_FALSE((caught_as<tavrin::lock_error>(e)));
    EXPECT_FALSE((caught_as<std::runtime_error>(e)));
}

TEST(RaiseError, WhatTextsAndCodeAreThoseOfTheRaisedError) {
    struct row {
        char const* name;
        // The lambdas in the rows capture nothing, so they convert to plain function pointers.
        void (*raise)();
        char const* what;
    } const rows[] = {
        {"thread_resource_error", [] { raise_error(tavrin::thread_resource_error()); },
         "tavrin::thread_resource_error"},
        {"lock_error", [] { raise_error(tavrin::lock_error()); }, "tavrin::lock_error"},
        {"bad_allocation", [] { raise_error(tavrin::bad_allocation()); }, "bad allocation"},
        {"runtime_error",
         [] { raise_error(std::runtime_error("could not convert calendar time to UTC time")); },
         "could not convert calendar time to UTC time"},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.name);
        try {
            r.raise();
            // Reached only if raise_error comes back to its caller, which no row may allow.
            ADD_FAILURE() << "raise_error returned";
        } catch (std::exception const& e) {
            EXPECT_STREQ(e.what(), r.what);
            // Only errors derived from thread_exception have a code. For the other rows the cast
            // gives null and the check is skipped.
            if (auto te = dynamic_cast<tavrin::thread_exception const*>(&e)) {
                EXPECT_EQ(te->code, 0);
            }
        }
    }
}

#if defined(TAVRIN_TEST_SEAMS)
// Whether a handler for `Handler` catches heap exhaustion in the library,
// and with which text.
template <class Handler>
bool exhaustion_caught_as(std::string& what) {
    // Armed on every call, since it covers only the next allocation; the one below is meant to be
    // the one that fails.
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::heap_alloc);
    try {
        (void)tavrin::detail::allocate_raw_heap_memory(16);
    } catch (Handler const& e) {
        // The text is read only through handler types derived from std::exception. For the others
        // `what` keeps the value the caller gave it.
        if constexpr (std::is_base_of_v<std::exception, Handler>) what = e.what();
        return true;
    } catch (...) {
        return false;
    }
    // Reached only when the allocation succeeded and nothing was thrown, which counts as not
    // caught.
    return false;
}
#endif

TEST(RaiseError, HeapExhaustionIsCaughtAsStdBadAllocAndEachOfItsWrappings) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    using E = std::bad_alloc;
    // One row for each type the exception must be catchable as. Each function pointer is a
    // separate instance of the template, with its own catch clause.
    struct row {
        char const* handler;
        bool (*caught)(std::string&);
    } const rows[] = {
        {"clone_impl<error_info_injector<std::bad_alloc>>",
         &exhaustion_caught_as<clone_impl<error_info_injector<E>>>},
        {"error_info_injector<std::bad_alloc>", &exhaustion_caught_as<error_info_injector<E>>},
        {"std::bad_alloc", &exhaustion_caught_as<E>},
        {"tavrin::bad_allocation", &exhaustion_caught_as<tavrin::bad_allocation>},
        {"std::exception", &exhaustion_caught_as<std::exception>},
        {"tavrin::exception", &exhaustion_caught_as<tavrin::exception>},
        {"clone_base", &exhaustion_caught_as<clone_base>},
    };
    for (auto const& r : rows) {
        SCOPED_TRACE(r.handler);
        // Preset to the expected text, so rows whose handler offers no what() pass the comparison
        // below. The other rows overwrite it with the text they really caught.
        std::string what = "bad allocation";
        EXPECT_TRUE(r.caught(what));
        EXPECT_EQ(what, "bad allocation");
    }
    // Raising the library's own class directly travels the same way.
    EXPECT_TRUE((caught_as<clone_impl<error_info_injector<E>>>(tavrin::bad_allocation())));
    // The library's own class arrives as the standard one, so callers need only a handler for
    // std::bad_alloc.
    EXPECT_TRUE((caught_as<std::bad_alloc>(tavrin::bad_allocation())));
    leaks.expect_unchanged();
#endif
}

TEST(RaiseError, RaisedErrorCarriesNoStoreAndTheFixedAuxValues) {
    try {
        raise_error(tavrin::lock_error());
    } catch (tavrin::exception const& e) {
        // Raising attaches no store, so a handler must expect a null pointer here.
        EXPECT_EQ(e.store, nullptr);
        EXPECT_EQ(e.aux_1, 0);
        EXPECT_EQ(e.aux_2, 0);
        EXPECT_EQ(e.aux_3, -1);
    }
}

TEST(RaiseError, ThrowInsideTheLibraryIsCaughtOutsideIt) {
    TAVRIN_REQUIRE_SEAMS();
#if defined(TAVRIN_TEST_SEAMS)
    tavrin_test::leak_check leaks;
    tavrin::platform::testing::fail_next(tavrin::platform::testing::service::heap_alloc);
    try {
        tavrin::detail::allocate_raw_heap_memory(64);
        ADD_FAILURE() << "allocation succeeded";
    } catch (std::bad_alloc const& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
        // A cast from one base of the wrapping sideways to another. It succeeds only if the
        // object's run-time type is recognised on both sides of the library's boundary.
        EXPECT_NE(dynamic_cast<tavrin::exception const*>(&e), nullptr);
    }
    leaks.expect_unchanged();
#endif
}

TEST(ThreadInterrupted, PassesByHandlersForStdExceptionAndTavrinException) {
    bool reached_own_handler = false;
    try {
        // The inner handlers must all let the exception pass. If one of them matched, it would
        // swallow it, the outer handler would not run, and the flag would stay false.
        try {
            throw tavrin::thread_interrupted();
        } catch (std::exception const&) {
            ADD_FAILURE() << "caught as std::exception";
        } catch (tavrin::exception const&) {
            ADD_FAILURE() << "caught as tavrin::exception";
        } catch (clone_base const&) {
            ADD_FAILURE() << "caught as clone_base";
        }
    } catch (tavrin::thread_interrupted const&) {
        reached_own_handler = true;
    }
    EXPECT_TRUE(reached_own_handler);
}

// Catches whatever raise_error throws as clone_base and returns its clone.
template <class E>
std::unique_ptr<clone_base const> clone_of_raised(E const& e) {
    try {
        raise_error(e);
    } catch (clone_base const& c) {
        // The clone has to be made inside the handler, because the caught object may be destroyed
        // when the handler ends. The caller owns the result.
        return std::unique_ptr<clone_base const>(c.clone());
    }
    // Null means that raise_error returned without throwing; the tests assert against it before
    // using the clone.
    return nullptr;
}

TEST(Clone, KeepsTheMostDerivedTypeAndRethrowsLikeTheOriginal) {
    auto copy = clone_of_raised(std::runtime_error("could not convert calendar time to UTC time"));
    ASSERT_NE(copy, nullptr);
    using wrapped = clone_impl<error_info_injector<std::runtime_error>>;
    // A clone cut down to one of its bases would fail this cast, so it proves that the whole
    // wrapping was copied.
    EXPECT_NE(dynamic_cast<wrapped const*>(copy.get()), nullptr);
    // The tag object only carries the handler type into the generic lambda, so no exception object
    // has to be built to name it.
    auto rethrown_as = [&](auto handler_tag) {
        using Handler = typename decltype(handler_tag)::type;
        try {
            copy->rethrow();
        } catch (Handler const&) {
            return true;
        } catch (...) {
        }
        // Reached when the exception was swallowed by the catch-all, that is, when it was not a
        // Handler.
        return false;
    };
    EXPECT_TRUE(rethrown_as(std::type_identity<std::runtime_error>{}));
    EXPECT_TRUE(rethrown_as(std::type_identity<tavrin::exception>{}));
    EXPECT_TRUE(rethrown_as(std::type_identity<clone_base>{}));
    EXPECT_TRUE(rethrown_as(std::type_identity<wrapped>{}));
    try {
        // The fifth rethrow of the same clone: rethrowing must not use it up or change its text.
        copy->rethrow();
    } catch (std::exception const& e) {
        EXPECT_STREQ(e.what(), "could not convert calendar time to UTC time");
    }
}

TEST(Clone, RethrownOnAnotherThreadIsCaughtThereWithItsText) {
    auto copy = clone_of_raised(tavrin::thread_resource_error());
    ASSERT_NE(copy, nullptr);
    std::string seen;
    std::thread other([&] {
        try {
            // An exception of a type not caught here would leave the thread's function and end the
            // whole program, so a wrong type cannot go unnoticed.
            copy->rethrow();
        } catch (tavrin::thread_exception const& e) {
            seen = e.what();
        }
    });
    // The join orders the write of `seen` before the read below, so the string needs no lock.
    other.join();
    EXPECT_EQ(seen, "tavrin::thread_resource_error");
}

// A store that counts its holders and its duplicates; `fail_duplicate`
// makes duplicate throw.
class counting_store final : public error_info_store {
public:
    // Counts the stores now alive. A test compares it with the value at its own start rather than
    // with zero.
    static inline std::atomic<int> live{0};
    // Starts at 1 for the creator, a reference that store_ptr::adopt takes over without adding
    // another. Mutable, because references are added and dropped through const stores.
    mutable std::atomic<int> references{1};
    bool fail_duplicate = false;

    counting_store() { ++live; }
    std::size_t item_count() const noexcept override { return 0; }
    char const* diagnostic_text() const noexcept override { return "counting store"; }
    void add_reference() const noexcept override { ++references; }
    void drop_reference() const noexcept override {
        // The decrement and the test are one atomic step, so just one caller sees 0 and deletes
        // the store. No member may be touched after that.
        if (--references == 0) delete this;
    }
    store_ptr duplicate() const override {
        // Thrown before a new store exists, so a failed duplicate leaves nothing behind to
        // release.
        if (fail_duplicate) throw std::runtime_error("duplicate failed");
        // The new store begins with its one reference, and adopt hands that to the result, so the
        // caller receives a store with a count of 1.
        return store_ptr::adopt(new counting_store);
    }

private:
    // Private, so a store cannot be put on the stack or deleted from outside: the last
    // drop_reference is the only way it ends.
    ~counting_store() override { --live; }
};

using injected = error_info_injector<tavrin::lock_error>;

// The vtable entry a pointer to a virtual member function names. Under the
// Itanium C++ ABI (g++, clang++, mingw-w64) such a pointer holds 1 plus the
// entry's byte offset in the vtable, then a this-adjustment. Its ARM
// variant (aarch64), where a function's address may be odd, holds the byte
// offset itself and marks a virtual member in the low bit of the second
// word, which holds twice the this-adjustment.
template <class Member>
std::ptrdiff_t vtable_entry(Member member) {
    // Two words laid out like the member pointer: the function's address or vtable position, then
    // the adjustment.
    struct representation {
        std::ptrdiff_t ptr, adj;
    };
    static_assert(sizeof(Member) == sizeof(representation));
    representation r;
    // Copying the bytes avoids reading the member pointer through an unrelated type, which the
    // language does not allow. The assertion above keeps both sizes equal.
    std::memcpy(&r, &member, sizeof r);
#if defined(__aarch64__) || defined(__arm__)
    EXPECT_EQ(r.adj & 1, 1) << "not a virtual member";
    // No this-adjustment means the entry lies in the vtable of the class itself and not in that of
    // a second base.
    EXPECT_EQ(r.adj >> 1, 0);
    // With 8-byte pointers a byte offset of 16 gives entry 2.
    return r.ptr / std::ptrdiff_t(sizeof(void*));
#else
    // With 8-byte pointers entry 2 is held as 17: the remainder by 8 is 1, and (17 - 1) / 8 gives
    // 2 again.
    EXPECT_EQ(r.ptr % std::ptrdiff_t(sizeof(void*)), 1) << "not a virtual member";
    EXPECT_EQ(r.adj, 0);
    return (r.ptr - 1) / std::ptrdiff_t(sizeof(void*));
#endif
}

// A store made outside the library is called at fixed slots: the three the
// library never calls (the destructor, filling entries 0 and 1, then
// item_count and diagnostic_text), then add_reference, drop_reference and
// duplicate.
TEST(ErrorInfoStore, OperationsSitAtTheirFixedSlots) {
    // Adding, removing or reordering virtual functions in the store's class shifts these numbers,
    // and stores built against the former order would then be called at the wrong entry.
    EXPECT_EQ(vtable_entry(&error_info_store::item_count), 2);
    EXPECT_EQ(vtable_entry(&error_info_store::diagnostic_text), 3);
    EXPECT_EQ(vtable_entry(&error_info_store::add_reference), 4);
    EXPECT_EQ(vtable_entry(&error_info_store::drop_reference), 5);
    EXPECT_EQ(vtable_entry(&error_info_store::duplicate), 6);
}

TEST(ErrorInfoStore, CopiesShareTheStoreAndCloneImplFromAnInjectorDuplicatesIt) {
    int const live_before = counting_store::live;
    {
        // The plain pointer is only for looking at the counts; `owner` and the injector keep the
        // store alive until the end of the scope.
        auto* s = new counting_store;
        store_ptr owner = store_ptr::adopt(s);
        injected injector{tavrin::lock_error()};
        // Attaching adds a reference and does not take over the owner's: one for `owner`, one for
        // the injector.
        tavrin::exception_detail::attach_store(injector, owner);
        EXPECT_EQ(s->references, 2);

        clone_impl<injected> wrapped(injector);  // gets a duplicate
        EXPECT_NE(wrapped.store, nullptr);
        EXPECT_NE(wrapped.store, s);
        EXPECT_EQ(s->references, 2) << "the injector's store keeps its former count";
        // The cast relies on counting_store::duplicate making another counting_store.
        auto const* dup = static_cast<counting_store const*>(wrapped.store);
        EXPECT_EQ(dup->references, 1);

        clone_impl<injected> copied(wrapped);  // shares
        EXPECT_EQ(copied.store, dup);
        EXPECT_EQ(dup->references, 2);

        std::unique_ptr<clone_base const> clone(wrapped.clone());  // shares
        // clone_base does not lead to the store, so the cast goes across to the other base of the
        // same object.
        EXPECT_EQ(dynamic_cast<tavrin::exception const&>(*clone).store, dup);
        EXPECT_EQ(dup->references, 3);
        clone.reset();
        EXPECT_EQ(dup->references, 2);
        // Two stores are alive however many errors there are: the first one and its single
        // duplicate, which `wrapped` and `copied` share.
        EXPECT_EQ(counting_store::live, live_before + 2);
    }
    EXPECT_EQ(counting_store::live, live_before) << "every store is released";
}

TEST(ErrorInfoStore, FailedDuplicateLeavesTheDestinationUnchanged) {
    auto* src_store = new counting_store;
    src_store->fail_duplicate = true;
    auto* dst_store = new counting_store;
    injected src{tavrin::lock_error()};
    injected dst{tavrin::lock_error()};
    // Each error ends up holding the only reference to its store.
    tavrin::exception_detail::attach_store(src, store_ptr::adopt(src_store));
    // The temporary store_ptr holds the first reference and attaching adds a second; the
    // temporary's goes at the end of the statement, leaving 1.
    tavrin::exception_detail::attach_store(dst, store_ptr::adopt(dst_store));
    // The two values differ, so a copy that began before the duplicate failed would show as 7 in
    // the destination.
    src.aux_1 = 7;
    dst.aux_1 = 3;
    // The duplicate has to be obtained before the destination is touched. Otherwise the throw
    // would leave it with its old store released or with only some fields copied.
    EXPECT_THROW(tavrin::exception_detail::copy_error_info(dst, src), std::runtime_error);
    EXPECT_EQ(dst.store, dst_store);
    EXPECT_EQ(dst.aux_1, 3);
    EXPECT_EQ(dst_store->references, 1);
}

}  // namespace
