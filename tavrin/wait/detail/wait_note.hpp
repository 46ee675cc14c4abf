// The note a blocking wait leaves in its thread's record, so that a
// snapshot taken on another thread (tavrin::debug::snapshot) can say what
// the thread waits on, since when and until when.
//
// Synopsis:
//   class wait_note {
//       wait_note(wait_kind, void const* object) noexcept;              // no limit
//       wait_note(wait_kind, void const* object, wait_limit) noexcept;
//       wait_note(wait_kind, void const* object, limit_inside_t) noexcept;
//       ~wait_note();
//   };
//
// One note stands at the entry of each blocking slow path, on the waiting
// thread, for the length of the wait:
//
//     detail::wait_note const note(detail::wait_kind::mutex, this, limit);
//
// What callers may rely on: the outermost note of a thread is the one a
// snapshot shows; a note made while another is alive on the same thread
// (a join's handle wait, a semaphore's condition-variable wait) changes
// nothing, except that under a note made with limit_inside it gives its
// limit to the outer one (a park shows its limit once the sleep inside
// has begun). A thread without a record waits unnoted: a note never makes
// one. Nothing raises.
//
// Cost: only slow paths make notes. A note reads the current record and
// the coarse monotonic clock once (a few nanoseconds) and makes nine
// stores, the last eight with release (plain moves on x86); its end makes
// four. No lock, no allocation, no kernel call.
#pragma once

#include "tavrin/core/detail/thread_data.hpp"
#include "tavrin/platform/export.hpp"
#include "tavrin/wait/detail/wait_limit.hpp"

namespace tavrin::detail {

// A note whose limit is that of the wait inside it.
struct limit_inside_t {};

class TAVRIN_API wait_note {
public:
    wait_note(wait_kind kind, void const* object) noexcept;
    wait_note(wait_kind kind, void const* object, wait_limit limit) noexcept;
    wait_note(wait_kind kind, void const* object, limit_inside_t) noexcept;
    ~wait_note();

    wait_note(wait_note const&) = delete;
    wait_note& operator=(wait_note const&) = delete;

private:
    thread_data_base* record_;  // null: the note changed nothing
};

}  // namespace tavrin::detail
