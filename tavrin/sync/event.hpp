// tavrin::event: an owned kernel event.
//
// Synopsis
//
//   namespace tavrin {
//   class event {
//   public:
//       enum reset_mode { manual_reset, auto_reset };
//       explicit event(reset_mode mode);
//       event(event&&) noexcept;            event& operator=(event&&) noexcept;
//       ~event();
//       void set() noexcept;
//       void reset() noexcept;
//       void* native_handle() const noexcept;
//   };
//   }
//
// A new event is not set. A manual-reset event stays set until reset(); an
// auto-reset event lets exactly one waiter through per set() and resets
// itself. Its handle waits with the library's interruptible wait like any
// kernel handle:
//
//     tavrin::event ev(tavrin::event::manual_reset);
//     bool set = tavrin::this_thread::interruptible_wait(ev.native_handle(), 50);  // 50 ms
//
// The object owns the handle: it closes it when destroyed, and moving hands
// the handle on, leaving the source without one (its native_handle() is
// null, set and reset then do nothing). set() happens before a wait that
// it ends returns.
#pragma once

#include "tavrin/platform/export.hpp"

namespace tavrin {

class TAVRIN_API event {
public:
    enum reset_mode { manual_reset, auto_reset };

    // A new event, not set. Raises thread_resource_error when the kernel
    // refuses one.
    explicit event(reset_mode mode);
    event(event&& other) noexcept;
    event& operator=(event&& other) noexcept;
    event(event const&) = delete;
    event& operator=(event const&) = delete;
    ~event();

    // What the caller did before set() happens before the return of a wait
    // on the handle that the set ends (a ThreadSanitizer runtime in the
    // process is told so by the library).
    void set() noexcept;
    void reset() noexcept;

    // The kernel handle, owned by this object (do not close it); null after
    // the object was moved from.
    void* native_handle() const noexcept { return handle_; }

private:
    // The same as set (for programs built against headers that called it).
    void set_handle() noexcept;

    void* handle_;
};

}  // namespace tavrin
