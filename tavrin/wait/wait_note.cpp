#include "tavrin/wait/detail/wait_note.hpp"

#include <atomic>

#include "tavrin/context/internal/current_thread.hpp"
#include "tavrin/platform/internal/kernel.hpp"

namespace tavrin::detail {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

constexpr auto release = std::memory_order_release;

// The writer's side of the sequence (core/detail/wait_record.hpp): the
// record's own thread is the only writer, so its own relaxed load of the
// count is the count. `write` stores each field with release.
template <class Write>
void rewrite(wait_record& w, Write const& write) noexcept {
    std::uint32_t const seq = w.sequence.load(relaxed);
    w.sequence.store(seq + 1, relaxed);
    write();
    w.sequence.store(seq + 2, release);
}

void store_limit(wait_record& w, platform::kernel_limit limit) noexcept {
    w.limit_clock.store(static_cast<std::uint32_t>(limit.clock), release);
    w.limit_at.store(limit.clock == platform::kernel_limit::clock_kind::none ? 0 : limit.at, release);
}

bool holds_limit(wait_record const& w, platform::kernel_limit limit) noexcept {
    if (w.limit_clock.load(relaxed) != static_cast<std::uint32_t>(limit.clock)) return false;
    return limit.clock == platform::kernel_limit::clock_kind::none || w.limit_at.load(relaxed) == limit.at;
}

constexpr platform::kernel_limit unlimited{platform::kernel_limit::clock_kind::none, 0};

// Writes the note into the calling thread's record unless an outer note
// stands there; returns the record written, or null.
thread_data_base* begin(wait_kind kind, void const* object, platform::kernel_limit limit,
                        std::uint32_t flags) noexcept {
    thread_data_base* const record = current_thread_record();
    if (!record) return nullptr;
    wait_record& w = record->waiting;
    if (w.kind.load(relaxed) != static_cast<std::uint32_t>(wait_kind::running)) {
        // An outer note stands: it is what the thread waits in. It takes
        // this limit unless it has it already (the thread's own fields:
        // relaxed loads see its own stores).
        if ((w.flags.load(relaxed) & wait_flag_limit_inside) != 0 && !holds_limit(w, limit))
            rewrite(w, [&] { store_limit(w, limit); });
        return nullptr;
    }
    std::int64_t const since = platform::coarse_monotonic_ns();
    rewrite(w, [&] {
        w.object.store(object, release);
        w.since.store(since, release);
        store_limit(w, limit);
        w.flags.store(flags, release);
        w.kind.store(static_cast<std::uint32_t>(kind), release);
    });
    return record;
}

}  // namespace

wait_note::wait_note(wait_kind kind, void const* object) noexcept
    : record_(begin(kind, object, unlimited, 0)) {}

wait_note::wait_note(wait_kind kind, void const* object, wait_limit limit) noexcept
    : record_(begin(kind, object, limit.kernel(), 0)) {}

wait_note::wait_note(wait_kind kind, void const* object, limit_inside_t) noexcept
    : record_(begin(kind, object, unlimited, wait_flag_limit_inside)) {}

wait_note::~wait_note() {
    if (!record_) return;
    wait_record& w = record_->waiting;
    rewrite(w, [&] {
        w.flags.store(0, release);
        w.kind.store(static_cast<std::uint32_t>(wait_kind::running), release);
    });
}

}  // namespace tavrin::detail
