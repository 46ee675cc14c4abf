// win32 backend: thin calls to KERNEL32 and the C run-time.
#include <process.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <ctime>

#include "tavrin/base/civil.hpp"
#include "tavrin/base/internal/held.hpp"
#include "tavrin/platform/internal/kernel.hpp"
#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/win32/thread_end.hpp"
#include "tavrin/platform/win32/thread_timer.hpp"

namespace tavrin::platform {

using seams::service;

handle create_event(bool manual_reset, bool initially_set) noexcept {
    if (seams::should_fail(service::create_event)) return nullptr;
    HANDLE h = CreateEventA(nullptr, manual_reset, initially_set, nullptr);
    if (h) seams::count_handles(1);
    return h;
}

void set_event(handle event) noexcept {
    seams::event_about_to_be_set(event);
    SetEvent(event);
}
void reset_event(handle event) noexcept { ResetEvent(event); }

std::uint32_t wait_one(handle h, std::uint32_t milliseconds) noexcept {
    return WaitForSingleObject(h, milliseconds);
}

std::uint32_t wait_any(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    return seams::waited(count, handles, milliseconds,
                         WaitForMultipleObjects(count, handles, FALSE, milliseconds));
}

handle create_timer() noexcept {
    if (seams::should_fail(service::create_timer)) return seams::timer_made(nullptr);
    HANDLE h = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    if (h) seams::count_handles(1);
    return seams::timer_made(h);
}

namespace {

// The kernel's UTC time in 100-ns units since 1601. GetSystemTimePreciseAsFileTime
// (KERNEL32 from Windows 8 on) gives the same count as GetSystemTimeAsFileTime,
// read from the fine clock instead of the last scheduler tick, and is the
// cheaper of the two under wine; GetSystemTimeAsFileTime stands in without
// it. Looked up at first use: racing first uses store the same value, and
// the function lives in KERNEL32, loaded for good, so relaxed suffices.
using system_time_fn = void(WINAPI*)(LPFILETIME);
std::atomic<system_time_fn> read_system_time{nullptr};

[[gnu::noinline]] system_time_fn look_up_system_time() noexcept {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    FARPROC p = kernel ? GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime") : nullptr;
    system_time_fn const f =
        p ? reinterpret_cast<system_time_fn>(reinterpret_cast<void (*)()>(p)) : &GetSystemTimeAsFileTime;
    read_system_time.store(f, std::memory_order_relaxed);
    return f;
}

std::uint64_t real_system_time() noexcept {
    FILETIME ft;
    system_time_fn f = read_system_time.load(std::memory_order_relaxed);
    if (f == nullptr) [[unlikely]]
        f = look_up_system_time();
    f(&ft);
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// The kernel's UTC time (100-ns units since 1601) in nanoseconds since
// 1970, held at the ends of the range, and back: the UTC time of a
// kernel_limit as an absolute due time of a timer, rounded up; one before
// 1601 is due at once.
std::int64_t ns_since_1970(std::uint64_t system) noexcept {
    return held::mul_add(std::int64_t(system) - civil::ticks_1601_to_1970, 100, 0);
}
std::int64_t due_time_of(std::int64_t utc) noexcept {
    std::int64_t const ticks = utc / 100 + (utc % 100 > 0 ? 1 : 0);
    return ticks > -civil::ticks_1601_to_1970 ? ticks + civil::ticks_1601_to_1970 : 1;
}

}  // namespace

// A relative due time is the kernel's relative timer, on the interrupt-time
// clock that setting the wall clock leaves alone; an absolute one follows
// the wall clock.
bool set_timer(handle timer, std::int64_t due_time) noexcept {
    if (seams::should_fail(service::set_timer)) return false;
    if (due_time > 0) due_time = seams::kernel_due_time(timer, due_time, real_system_time);
    LARGE_INTEGER due;
    due.QuadPart = due_time;
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

// ---- Waiting within a limit ----------------------------------------------
//
// A monotonic limit is waited with the kernel's own millisecond timeout,
// rounded up, and looked at again on the performance counter, since the
// kernel counts its timeouts on the coarser interrupt clock: a pass that
// ends before the limit is followed by one for what is left. A UTC limit
// more than timer_threshold ahead waits on the thread's waitable timer set
// to the deadline, which the kernel moves with every step of the wall
// clock; a nearer one is waited as a length and looked at again on the UTC
// clock (a step inside that window is seen at its end). So a short wait
// costs one kernel wait, as WaitForSingleObject with a timeout does, and no
// kernel object is made for it.

namespace {

// A UTC deadline nearer than this is waited as a length.
constexpr std::int64_t timer_threshold_ns = 20000000;

// Whole milliseconds for `ns` (> 0), rounded up, at most max_slice.
DWORD ms_for(std::int64_t ns) noexcept {
    std::int64_t const ms = (ns + 999999) / 1000000;
    return ms > std::int64_t(0xFFFFFFFE) ? 0xFFFFFFFEu : DWORD(ms);
}

// One kernel wait on the handles (a sleep when there are none), recorded
// by the seams as part of one wait.
DWORD wait_pass(std::uint32_t count, handle const* handles, DWORD ms) noexcept {
    if (count == 0) {
        Sleep(ms);
        seams::slept(ms, true);
        return WAIT_TIMEOUT;
    }
    return seams::waited(count, handles, ms, WaitForMultipleObjects(count, handles, FALSE, ms), true);
}

bool answers(std::uint32_t count, DWORD r) noexcept { return r < count || r == WAIT_FAILED; }

// The timer of this wait: the thread's kept one, or one made now, only
// after the caller's handles were looked at (`*r` receives that look when
// it answers), so that the timer never takes the value of a handle the
// caller closed. `*close_after` is set when the thread cannot keep the
// timer made: the wait closes it itself.
HANDLE timer_after_look(std::uint32_t count, handle const* handles, DWORD* r, bool* close_after) noexcept {
    HANDLE const kept = win32::kept_timer();
    if (kept == invalid_handle()) return nullptr;
    if (kept) {
        seams::timer_reused(kept);
        return kept;
    }
    if (count > 0 && answers(count, *r = wait_pass(count, handles, 0))) return nullptr;
    HANDLE const timer = create_timer();
    if (!timer)
        win32::keep_refusal();
    else
        *close_after = !win32::keep_timer(timer);
    return timer;
}

// One wait on the handles and a timer set to the UTC deadline.
// WAIT_TIMEOUT when the timer fell due (or could not be used; the caller
// then waits `fallback_ms`).
DWORD wait_with_timer(std::uint32_t count, handle const* handles, kernel_limit limit,
                      DWORD fallback_ms) noexcept {
    DWORD r = WAIT_TIMEOUT;
    bool close_after = false;
    HANDLE const timer = timer_after_look(count, handles, &r, &close_after);
    if (answers(count, r)) return r;
    if (!timer || !set_timer(timer, due_time_of(limit.at))) {
        r = wait_pass(count, handles, fallback_ms);
    } else {
        handle all[4] = {};
        for (std::uint32_t i = 0; i < count; ++i)
            all[i] = handles[i];
        all[count] = timer;
        r = wait_pass(count + 1, all, INFINITE);
        if (r == count) r = WAIT_TIMEOUT;
    }
    if (close_after) close_handle(timer);
    return r;
}

DWORD wait_without_limit(std::uint32_t count, handle const* handles) noexcept {
    for (;;) {
        DWORD const r = wait_pass(count, handles, count > 0 ? INFINITE : 0xFFFFFFFEu);
        if (answers(count, r)) return r;
    }
}

DWORD wait_within(std::uint32_t count, handle const* handles, kernel_limit limit) noexcept {
    if (limit.clock == kernel_limit::clock_kind::none) return wait_without_limit(count, handles);
    std::int64_t left = ns_left(limit);
    if (left <= 0) return wait_pass(count, handles, 0);  // one look
    do {
        bool const on_timer = limit.clock == kernel_limit::clock_kind::utc && left > timer_threshold_ns;
        DWORD const r = on_timer ? wait_with_timer(count, handles, limit, ms_for(left))
                                 : wait_pass(count, handles, ms_for(left));
        if (answers(count, r)) return r;
        left = ns_left(limit);
    } while (left > 0);
    return WAIT_TIMEOUT;
}

}  // namespace

namespace {

std::size_t application_address_space() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::size_t(static_cast<char*>(info.lpMaximumApplicationAddress) -
                       static_cast<char*>(info.lpMinimumApplicationAddress));
}

}  // namespace

std::uint32_t wait_until(std::uint32_t count, handle const* handles, kernel_limit limit) noexcept {
    DWORD const r = count > 3 ? WAIT_FAILED : wait_within(count, handles, limit);
    seams::wait_ends();
    return r;
}

handle create_suspended_thread(thread_routine routine, void* argument, std::uint32_t* thread_id,
                               std::size_t stack_size) noexcept {
    if (seams::should_fail(service::create_thread)) return nullptr;
    unsigned id = 0;
    // A size given is the stack's reserve, as the default of the image is.
    // The kernel rounds it up to whole allocation units (64 KiB): a size
    // whose round-up would pass the top of the 32-bit count (or one that
    // does not fit it at all) cannot be had, and must not wrap around to
    // a small or default stack. Nor can a reserve larger than the whole
    // address space of the process's applications (wine even fails an
    // assertion on one, rather than the call).
    constexpr std::size_t largest_count = 0xFFFFFFFFu - 0xFFFFu;
    if (stack_size > largest_count || stack_size > application_address_space()) return nullptr;
    unsigned const flags = CREATE_SUSPENDED | (stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0u);
    unsigned const size = unsigned(stack_size);
    std::uintptr_t h = _beginthreadex(nullptr, size, routine, argument, flags, &id);
    if (h == 0) return nullptr;
    *thread_id = id;
    seams::count_handles(1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): _beginthreadex gives the handle as a number
    return reinterpret_cast<handle>(h);
}

void resume_thread(handle thread) noexcept { ResumeThread(thread); }

handle create_thread(thread_routine routine, void* argument, handle* handle_slot,
                     std::uint32_t* thread_id) noexcept {
    handle h = create_suspended_thread(routine, argument, thread_id, 0);
    if (!h) return nullptr;
    *handle_slot = h;
    ResumeThread(h);
    return h;
}

native_thread_type native_thread(handle thread) noexcept { return thread; }

namespace {

using set_description_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription came late to KERNEL32 (and may be missing under
// emulators): looked up once, at first use. Racing first uses look it up
// alike and store the same value; relaxed, since the value is the same
// function whoever stores it and it points into KERNEL32, loaded for good.
std::atomic<set_description_fn> set_description{nullptr};
std::atomic<bool> set_description_looked_up{false};

set_description_fn description_setter() noexcept {
    if (!set_description_looked_up.load(std::memory_order_acquire)) {
        HMODULE kernel = GetModuleHandleA("kernel32.dll");
        FARPROC p = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        set_description.store(reinterpret_cast<set_description_fn>(reinterpret_cast<void (*)()>(p)),
                              std::memory_order_relaxed);
        set_description_looked_up.store(true, std::memory_order_release);
    }
    return set_description.load(std::memory_order_relaxed);
}

void name_thread(HANDLE thread, char const* name) noexcept {
    set_description_fn setter = description_setter();
    if (!setter || !name) return;
    int const n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
    if (n <= 0) return;
    // Short names on the stack; longer ones on the process heap.
    wchar_t small[64];
    wchar_t* wide =
        n <= 64 ? small : static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, sizeof(wchar_t) * n));
    if (!wide) return;
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, n) > 0) setter(thread, wide);
    if (wide != small) HeapFree(GetProcessHeap(), 0, wide);
}

}  // namespace

void set_thread_name(handle thread, char const* name) noexcept { name_thread(thread, name); }
void set_current_thread_name(char const* name) noexcept { name_thread(GetCurrentThread(), name); }

std::uint64_t current_os_thread_id() noexcept { return GetCurrentThreadId(); }

// ---- Waiting on a word ----------------------------------------------------
//
// KERNEL32 offers no wait on an address of the caller's (that lives outside
// it), so waits park in a fixed table of buckets, each an SRWLOCK and a
// CONDITION_VARIABLE (both zero when initialised, so the table needs no
// set-up). A waiter compares the word under its bucket's lock and sleeps
// on the bucket's condition variable, which releases the lock atomically; a
// waker, having changed the word first, takes and drops the same lock
// before it wakes. Either the waiter's comparison came after the waker's
// lock (and sees the change), or the waiter was asleep before the waker
// took the lock (and the wake reaches it). Words share buckets, so a wake
// wakes every sleeper of its bucket: each looks at its word again.

namespace {

struct alignas(64) word_bucket {
    SRWLOCK lock;
    CONDITION_VARIABLE sleepers;
};
word_bucket word_buckets[128];

word_bucket& bucket_of(void const* word) noexcept {
    auto v = reinterpret_cast<std::uintptr_t>(word);
    return word_buckets[((v >> 2) ^ (v >> 9)) % (sizeof word_buckets / sizeof word_buckets[0])];
}

}  // namespace

void wait_on_word(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                  std::uint32_t milliseconds) noexcept {
    // A first look without the lock. Relaxed: the value decides only
    // whether to go on; the comparison that counts is the seq_cst one under
    // the bucket's lock, and the caller looks at the word again anyway.
    if (word->load(std::memory_order_relaxed) != expected) return;
    word_bucket& b = bucket_of(word);
    AcquireSRWLockExclusive(&b.lock);
    if (word->load(std::memory_order_seq_cst) == expected)
        SleepConditionVariableSRW(&b.sleepers, &b.lock, milliseconds, 0);
    ReleaseSRWLockExclusive(&b.lock);
}

void wait_on_word_until(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                        kernel_limit limit) noexcept {
    DWORD ms = INFINITE;
    if (limit.clock != kernel_limit::clock_kind::none) {
        std::int64_t left = ns_left(limit);
        if (left <= 0) return;
        // No kernel wait watches both the bucket and a timer: a UTC limit
        // sleeps at most the timer threshold, and the caller's look at the
        // UTC clock after it sees a step of the wall clock.
        if (limit.clock == kernel_limit::clock_kind::utc && left > timer_threshold_ns)
            left = timer_threshold_ns;
        ms = ms_for(left);
    }
    wait_on_word(word, expected, ms);
}

void wake_word(std::atomic<std::uint32_t>* word, bool) noexcept {
    word_bucket& b = bucket_of(word);
    AcquireSRWLockExclusive(&b.lock);
    ReleaseSRWLockExclusive(&b.lock);
    WakeAllConditionVariable(&b.sleepers);
}

void close_handle(handle h) noexcept {
    if (!is_real_handle(h)) return;
    seams::forget_timer(h);
    if (CloseHandle(h)) seams::count_handles(-1);
}

void yield_processor() noexcept { Sleep(0); }
void sleep_ms(std::uint32_t milliseconds) noexcept {
    seams::slept(milliseconds);
    Sleep(milliseconds);
}

unsigned processor_count() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

unsigned usable_processor_count() noexcept {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return processor_count();
    return unsigned(__builtin_popcountll(std::uint64_t(process)));
}

std::uint32_t tls_alloc() noexcept {
    if (seams::should_fail(service::tls_alloc)) return tls_out_of_indexes;
    return TlsAlloc();
}
// What TlsGetValue reads, read without the call into KERNEL32 from the
// thread's own block (platform/detail/current_word.hpp); an index past
// those the block holds is the kernel's to answer.
void* tls_get(std::uint32_t index) noexcept {
    return index < 64 + 1024 ? own_tls_value(index) : TlsGetValue(index);
}
namespace {

// The index of the thread-end mark (win32/thread_end.hpp); its value is
// non-null on a thread whose DLL_THREAD_DETACH has been handled.
DWORD thread_end_mark = TLS_OUT_OF_INDEXES;

}  // namespace

void win32::make_thread_end_mark() noexcept { thread_end_mark = TlsAlloc(); }
void win32::free_thread_end_mark() noexcept {
    if (thread_end_mark != TLS_OUT_OF_INDEXES) TlsFree(thread_end_mark);
    thread_end_mark = TLS_OUT_OF_INDEXES;
}
void win32::mark_thread_ended() noexcept {
    if (thread_end_mark != TLS_OUT_OF_INDEXES) TlsSetValue(thread_end_mark, &thread_end_mark);
}

bool win32::thread_has_ended() noexcept {
    return thread_end_mark != TLS_OUT_OF_INDEXES && TlsGetValue(thread_end_mark) != nullptr;
}

bool tls_set(std::uint32_t index, void* value) noexcept {
    if (value != nullptr && win32::thread_has_ended()) return false;
    return TlsSetValue(index, value) != 0;
}
void tls_free(std::uint32_t index) noexcept { TlsFree(index); }

// The current word is the thread's value at this index.
constinit std::atomic<std::uint32_t> current_word_index{0};

void bind_current_word(std::uint32_t index) noexcept { current_word_index.store(index); }

bool set_current_word(void* value) noexcept {
    std::uint32_t const index = current_word_index.load(std::memory_order_acquire);
    if (index == 0) return value == nullptr;
    return tls_set(index, value);
}

void* heap_alloc(std::size_t size) noexcept {
    if (seams::should_fail(service::heap_alloc)) return nullptr;
    void* p = HeapAlloc(GetProcessHeap(), 0, size);
    if (p) seams::count_heap_blocks(1);
    return p;
}

void heap_free(void* block) noexcept {
    if (HeapFree(GetProcessHeap(), 0, block) && block) seams::count_heap_blocks(-1);
}

std::uint32_t tick_count() noexcept { return seams::adjust_tick_count(GetTickCount()); }

std::uint64_t system_time() noexcept { return seams::adjust_system_time(real_system_time()); }

std::int64_t utc_ns() noexcept { return ns_since_1970(system_time()); }

std::int64_t monotonic_ns() noexcept {
    // The frequency is fixed at boot; read it once.
    static std::int64_t const frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return std::int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    std::int64_t const seconds = c.QuadPart / frequency, rest = c.QuadPart % frequency;
    return seconds * 1000000000 + rest * 1000000000 / frequency;
}

std::int64_t coarse_monotonic_ns() noexcept { return std::int64_t(GetTickCount64()) * 1000000; }

std::tm const* utc_fields_of(std::int64_t const* seconds, std::tm*) noexcept {
    // _gmtime64 converts into the run-time's per-thread buffer.
    __time64_t t = *seconds;
    return _gmtime64(&t);
}

#if defined(TAVRIN_TEST_SEAMS)
char const* seams::wait_path_name() noexcept { return "win32"; }
seams::object_chunk_counts seams::chunk_counts() noexcept { return {}; }
// A UTC wait sleeps on the thread's timer, which the step re-armed, or on
// a length no longer than the timer threshold.
void seams::wall_clock_moved() noexcept {}
#endif

}  // namespace tavrin::platform
