// The snapshot's reader: a walk of the registry of live records for the
// threads and a reference to each (core/internal/registry.hpp), then, with
// the lock let go, each thread's picture of its wait read by the sequence
// protocol of core/detail/wait_record.hpp, and its flags.
#include "tavrin/thread/debug.hpp"

#include <atomic>
#include <ostream>

#include "tavrin/base/civil.hpp"
#include "tavrin/core/internal/registry.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/wait/internal/interruption.hpp"

namespace tavrin::debug {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;
constexpr auto acquire = std::memory_order_acquire;

// How often a reader looks again at a picture that its thread rewrote
// while it read. A thread that changes its wait this often is as good as
// running, and is shown so.
constexpr int picture_tries = 64;

struct picture {
    std::uint32_t kind = 0;
    std::uint32_t clock = 0;
    void const* object = nullptr;
    std::int64_t since = 0;
    std::int64_t limit_at = 0;
};

picture read_picture(detail::wait_record const& w) noexcept {
    for (int i = 0; i < picture_tries; ++i) {
        std::uint32_t const before = w.sequence.load(acquire);
        if ((before & 1u) == 0) {
            picture p;
            p.kind = w.kind.load(acquire);
            p.clock = w.limit_clock.load(acquire);
            p.object = w.object.load(acquire);
            p.since = w.since.load(acquire);
            p.limit_at = w.limit_at.load(acquire);
            if (w.sequence.load(relaxed) == before) return p;
        }
        platform::spin_pause();
    }
    return picture{};
}

// The references a walk took, dropped on every way out.
struct held_records {
    std::vector<detail::registry_entry> entries;
    ~held_records() {
        for (detail::registry_entry const& e : entries)
            detail::release_record(e.record);
    }
};

// Fills `held` with every linked record; false when the registry stayed
// locked.
bool collect(held_records& held) {
    std::size_t const linked = detail::registry_size();
    if (linked == detail::registry_busy) return false;
    std::size_t room = linked + 8;
    for (;;) {
        held.entries.resize(room);
        std::size_t const got = detail::collect_registry(held.entries.data(), room);
        if (got == detail::registry_busy) {
            held.entries.clear();
            return false;
        }
        if (got <= room) {
            held.entries.resize(got);
            return true;
        }
        room = got + got / 4 + 8;
    }
}

thread_state state_of(detail::registry_entry const& e) {
    detail::thread_data_base& record = *e.record;
    thread_state s;
    s.id = thread::id(&record);
    s.os_thread_id = e.os_thread_id;
    s.adopted = e.adopted;
    picture const p = read_picture(record.waiting);
    s.kind = static_cast<wait_kind>(p.kind);
    if (s.kind != wait_kind::running) {
        s.object = p.object;
        s.since_ns = p.since;
        s.limit = static_cast<limit_clock>(p.clock);
        if (s.limit != limit_clock::none) {
            s.limit_ns = p.limit_at;
            s.limit_left_ns = platform::ns_left(
                platform::kernel_limit{static_cast<platform::kernel_limit::clock_kind>(p.clock), p.limit_at});
        }
    }
    s.interruption_enabled = record.interrupt_enabled.load(relaxed);
    s.interruption_pending = detail::request_pending(record);
    s.stop_requested = (record.stop_word.load() & 1u) != 0;
    return s;
}

// A join's thread, when the snapshot has it: its record is the object.
void link_joins(std::vector<detail::registry_entry> const& entries, std::vector<thread_state>& threads) {
    for (thread_state& s : threads) {
        if (s.kind != wait_kind::join) continue;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].record == s.object) {
                s.joined = threads[i].id;
                break;
            }
        }
    }
}

}  // namespace

thread_snapshot snapshot() {
    thread_snapshot taken;
    held_records held;
    if (!collect(held)) {
        taken.complete = false;
        taken.taken_at_ns = platform::coarse_monotonic_ns();
        return taken;
    }
    taken.threads.reserve(held.entries.size());
    for (detail::registry_entry const& e : held.entries)
        taken.threads.push_back(state_of(e));
    // The names once more, after the waits: a name a thread gave itself
    // before the wait its picture shows is ordered before that picture
    // (the wait record's release stores, the picture's acquire loads), so
    // this copy has it; the walk's copy may be older than the wait (and
    // stays, when the registry stayed locked).
    (void)detail::copy_names(held.entries.data(), held.entries.size());
    for (std::size_t i = 0; i < held.entries.size(); ++i)
        taken.threads[i].name = held.entries[i].name;
    taken.taken_at_ns = platform::coarse_monotonic_ns();
    link_joins(held.entries, taken.threads);
    return taken;
}

char const* wait_kind_name(wait_kind kind) noexcept {
    switch (kind) {
        case wait_kind::running:
            return "running";
        case wait_kind::sleep:
            return "this_thread::sleep";
        case wait_kind::join:
            return "thread::join";
        case wait_kind::condition_variable:
            return "condition_variable::wait";
        case wait_kind::mutex:
            return "mutex::lock";
        case wait_kind::semaphore:
            return "semaphore::acquire";
        case wait_kind::latch:
            return "latch::wait";
        case wait_kind::barrier:
            return "barrier::wait";
        case wait_kind::future:
            return "future::wait";
        case wait_kind::descriptor:
            return "descriptor wait";
        case wait_kind::handle:
            return "interruptible_wait";
    }
    return "unknown wait";
}

namespace {

// A length as people read it: "12.4 s", "3.2 ms", "17 us".
void write_length(std::ostream& out, std::int64_t ns) {
    if (ns < 0) ns = 0;
    if (ns >= 1'000'000'000) {
        std::int64_t const tenths = ns / 100'000'000;
        out << tenths / 10 << '.' << tenths % 10 << " s";
    } else if (ns >= 1'000'000) {
        std::int64_t const tenths = ns / 100'000;
        out << tenths / 10 << '.' << tenths % 10 << " ms";
    } else {
        out << ns / 1000 << " us";
    }
}

void write_two(std::ostream& out, std::uint32_t v) { out << char('0' + v / 10 % 10) << char('0' + v % 10); }

// A UTC deadline as a calendar date and time of day, to the millisecond.
void write_utc(std::ostream& out, std::int64_t ns_since_1970) {
    constexpr std::int64_t day_ns = 86'400'000'000'000;
    std::int64_t days = ns_since_1970 / day_ns;
    std::int64_t in_day = ns_since_1970 % day_ns;
    if (in_day < 0) {
        in_day += day_ns;
        --days;
    }
    civil::date const d = civil::civil_from_days(static_cast<std::int32_t>(days));
    auto const seconds = static_cast<std::uint32_t>(in_day / 1'000'000'000);
    auto const ms = static_cast<std::uint32_t>(in_day / 1'000'000 % 1000);
    out << d.year << '-';
    write_two(out, d.month);
    out << '-';
    write_two(out, d.day);
    out << ' ';
    write_two(out, seconds / 3600);
    out << ':';
    write_two(out, seconds / 60 % 60);
    out << ':';
    write_two(out, seconds % 60);
    out << '.' << char('0' + ms / 100) << char('0' + ms / 10 % 10) << char('0' + ms % 10) << " UTC";
}

void write_limit(std::ostream& out, thread_state const& s) {
    if (s.limit == limit_clock::none) {
        out << "no limit";
        return;
    }
    if (s.limit == limit_clock::utc) {
        out << "until ";
        write_utc(out, s.limit_ns);
        out << ", ";
    }
    if (s.limit_left_ns > 0) {
        out << "limit in ";
        write_length(out, s.limit_left_ns);
    } else {
        out << "limit passed ";
        write_length(out, -s.limit_left_ns);
        out << " ago";
    }
}

thread_state const* find(thread_snapshot const& taken, thread::id const& id) {
    if (id == thread::id()) return nullptr;
    for (thread_state const& t : taken.threads)
        if (t.id == id) return &t;
    return nullptr;
}

void write_who(std::ostream& out, thread_state const& s) {
    out << (s.name.empty() ? "unnamed" : s.name.c_str()) << " (tid " << s.os_thread_id << ", id " << s.id;
}

void write_what(std::ostream& out, thread_snapshot const& taken, thread_state const& s) {
    if (s.kind == wait_kind::running) {
        out << "running";
        return;
    }
    out << "waiting ";
    write_length(out, taken.taken_at_ns - s.since_ns);
    out << " in " << wait_kind_name(s.kind);
    if (s.kind == wait_kind::join) {
        out << " of ";
        if (thread_state const* t = find(taken, s.joined)) {
            write_who(out, *t);
            out << ')';
        } else {
            out << "thread " << s.object << " (not running)";
        }
    } else if (s.object) {
        out << " on " << s.object;
    }
    out << ", ";
    write_limit(out, s);
}

}  // namespace

void write_snapshot(std::ostream& out, thread_snapshot const& taken) {
    std::ios_base::fmtflags const flags = out.flags();
    out.flags(std::ios_base::dec);
    if (!taken.complete) {
        out << "tavrin threads: the registry stayed locked; no snapshot\n";
        out.flags(flags);
        return;
    }
    out << "tavrin threads: " << taken.threads.size() << " at ";
    write_length(out, taken.taken_at_ns);
    out << " (monotonic)\n";
    for (thread_state const& s : taken.threads) {
        write_who(out, s);
        out << (s.adopted ? ", adopted)\n  " : ", started by the library)\n  ");
        write_what(out, taken, s);
        out << (s.interruption_enabled ? ", interruption enabled" : ", interruption disabled")
            << (s.interruption_pending ? ", interruption requested" : ", nothing pending")
            << (s.stop_requested ? ", stop requested\n" : "\n");
    }
    out.flags(flags);
}

void write_snapshot(std::ostream& out) { write_snapshot(out, snapshot()); }

}  // namespace tavrin::debug
