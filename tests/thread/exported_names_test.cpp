// The contract's names that the headers also define inline, found in the
// shipped library by their mangled names and called there, as a program
// that links by name (or another language) calls them: join,
// timed_join(ptime), interruption_requested (both), interruption_point and
// event::set.
// The calls in this file's own code take the headers' inline bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "support/gate.hpp"
#include "tavrin/thread/thread.hpp"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace {

namespace pt = tavrin::posix_time;
using tavrin::thread;

// The library's own export of `mangled`, or null.
void* exported(char const* mangled) {
#if defined(_WIN32)
    HMODULE const library = GetModuleHandleA("tavrin_thread-mt.dll");
    return library ? reinterpret_cast<void*>(GetProcAddress(library, mangled)) : nullptr;
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&tavrin::this_thread::interruption_enabled), &info) == 0)
        return nullptr;
    void* const library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return nullptr;
    void* const symbol = dlsym(library, mangled);
    dlclose(library);
    return symbol;
#endif
}

// A function found by name, as a pointer of type F. A member function is
// called through a pointer to member, which is called as the compiler calls
// members (thiscall on i686 Windows); every build has the Itanium C++ ABI,
// whose pointer to a non-virtual member is the function's address and an
// adjustment of 0.
template <class F>
F exported_as(char const* mangled) {
    void* const address = exported(mangled);
    if constexpr (std::is_member_function_pointer_v<F>) {
        struct {
            void* address;
            std::ptrdiff_t adjustment;
        } const parts{address, 0};
        static_assert(sizeof(F) == sizeof(parts));
        F member = nullptr;
        if (address) std::memcpy(&member, &parts, sizeof member);
        return member;
    } else {
        return reinterpret_cast<F>(address);
    }
}

using join_fn = void (thread::*)();
using timed_join_fn = bool (thread::*)(pt::ptime const&);
using requested_of_fn = bool (thread::*)() const;
using point_fn = void (*)();
using requested_fn = bool (*)();
using set_fn = void (tavrin::event::*)() noexcept;

struct contract_names {
    join_fn join = exported_as<join_fn>("_ZN6tavrin6thread4joinEv");
    timed_join_fn timed_join =
        exported_as<timed_join_fn>("_ZN6tavrin6thread10timed_joinERKNS_10posix_time5ptimeE");
    requested_of_fn requested_of =
        exported_as<requested_of_fn>("_ZNK6tavrin6thread22interruption_requestedEv");
    point_fn point = exported_as<point_fn>("_ZN6tavrin11this_thread18interruption_pointEv");
    requested_fn requested = exported_as<requested_fn>("_ZN6tavrin11this_thread22interruption_requestedEv");
    set_fn set = exported_as<set_fn>("_ZN6tavrin5event3setEv");
};

TEST(ExportedNames, TheLibraryExportsTheContractsInlineNames) {
    contract_names const names;
    EXPECT_NE(names.join, nullptr);
    EXPECT_NE(names.timed_join, nullptr);
    EXPECT_NE(names.requested_of, nullptr);
    EXPECT_NE(names.point, nullptr);
    EXPECT_NE(names.requested, nullptr);
    EXPECT_NE(names.set, nullptr);
}

// The caller's code compiled from the headers has its own copies of the
// inline two and takes their inline path; the library's are another copy.
TEST(ExportedNames, TheCallersInlineFunctionsAreItsOwnCopies) {
    contract_names const names;
    point_fn const own_point = &tavrin::this_thread::interruption_point;
    requested_fn const own_requested = &tavrin::this_thread::interruption_requested;
    EXPECT_NE(own_point, names.point);
    EXPECT_NE(own_requested, names.requested);
}

// Each exported function does what its inline body does: a request seen
// from outside and inside, delivered by the exported point; a timed join
// that gives up, then one that lets the thread go; a join of an ended
// thread; an event set.
TEST(ExportedNames, CalledByNameTheyJoinAndInterruptAsTheHeadersDo) {
    contract_names const names;
    ASSERT_TRUE(names.join && names.timed_join && names.requested_of && names.point && names.requested &&
                names.set);

    tavrin_test::gate go;
    tavrin_test::gate finish;
    std::atomic<bool> seen_inside{false};
    std::atomic<bool> delivered{false};
    thread t([&] {
        go.pass();
        seen_inside = names.requested();
        try {
            names.point();
        } catch (tavrin::thread_interrupted const&) {
            delivered = true;
        }
        finish.pass();
    });
    t.interrupt();
    EXPECT_TRUE((t.*names.requested_of)());
    go.open();
    EXPECT_FALSE((t.*names.timed_join)(pt::utc_now() + pt::milliseconds(20)));
    EXPECT_TRUE(t.joinable());
    finish.open();
    EXPECT_TRUE((t.*names.timed_join)(pt::ptime(pt::plus_infinity)));
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(seen_inside);
    EXPECT_TRUE(delivered);

    thread ended([] {});
    (ended.*names.join)();
    EXPECT_FALSE(ended.joinable());
    EXPECT_FALSE(names.requested());  // the calling thread has nothing pending

    tavrin::event ev(tavrin::event::manual_reset);
    (ev.*names.set)();
    EXPECT_TRUE(tavrin::this_thread::interruptible_wait(ev.native_handle(), 0));
}

}  // namespace
