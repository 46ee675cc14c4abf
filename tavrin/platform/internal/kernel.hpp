// The kernel services the library relies on, in one place.
//
// Every other folder reaches the operating system only through this header.
// Two backends implement it: win32/ (thin calls to KERNEL32 and the C
// run-time) and posix/ (the library's own kernel objects on futexes). The
// build picks one; nothing outside tavrin/platform/ branches on the system.
//
// Results follow the kernel's conventions so that the calling code can
// decide what a failure means: creation returns null, waits return the
// position of what was signalled or a value not below the count. Nothing
// here throws.
//
// The services declared here are the library's own: exported only from
// builds with the test seams and from the tests' internals library
// (TAVRIN_TEST_API), and never installed. What inline code of the
// installed headers reads (the handle type and its helpers, the thread
// type, the two clocks) is in tavrin/platform/detail/kernel.hpp, which the
// release library exports.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "tavrin/platform/detail/current_word.hpp"
#include "tavrin/platform/detail/kernel.hpp"
#include "tavrin/platform/export.hpp"

namespace tavrin::platform {

// ---- Events -------------------------------------------------------------

// A new unnamed event, or null when the kernel refuses one. A manual-reset
// event stays set until reset; an auto-reset event lets exactly one waiter
// through and resets itself.
TAVRIN_TEST_API handle create_event(bool manual_reset, bool initially_set) noexcept;
TAVRIN_TEST_API void set_event(handle event) noexcept;
TAVRIN_TEST_API void reset_event(handle event) noexcept;

// ---- Waits --------------------------------------------------------------

inline constexpr std::uint32_t infinite = 0xFFFFFFFFu;      // wait without limit
inline constexpr std::uint32_t wait_timeout = 0x00000102u;  // nothing signalled in time
inline constexpr std::uint32_t wait_failed = 0xFFFFFFFFu;   // the wait itself failed

// 0 exactly when `h` is signalled (consuming it if it is an auto-reset
// event or timer); otherwise wait_timeout or wait_failed. A limit of 0 polls.
TAVRIN_TEST_API std::uint32_t wait_one(handle h, std::uint32_t milliseconds) noexcept;

// Waits for any of `count` (1 to 3) handles. Returns the lowest position
// signalled (only that object is consumed), or a value not below `count`:
// wait_timeout when nothing was signalled in time, wait_failed when the
// wait failed (a closed or bogus handle among them).
TAVRIN_TEST_API std::uint32_t wait_any(std::uint32_t count, handle const* handles,
                                       std::uint32_t milliseconds) noexcept;

// Waits for any of `count` (0 to 2; on win32 0 to 3, for a sleeper's park
// that watches a thread) handles within `limit`: the lowest
// position signalled (only that object consumed); wait_timeout once the
// limit has passed on its own clock (monotonic_ns() or utc_ns() read
// after the kernel's wait, so never before); wait_failed when the wait
// failed (a closed, null or bogus handle among them). With no handles the
// thread sleeps until the limit. A limit that has passed is one look, as a
// wait of 0 ms is. On win32 the calling thread keeps at most one kernel
// object of its own for such waits (a waitable timer, for a UTC deadline
// the kernel must follow through steps of the wall clock), made at its
// first such wait, after that wait has looked at the caller's handles, and
// closed when the thread ends or the library is unloaded, whichever comes
// first; a wait made after the thread's end notification (from a
// thread_local destructor) closes the timer it makes before it returns.
// posix sleeps until a UTC deadline on the kernel's wall clock itself and
// makes none.
TAVRIN_TEST_API std::uint32_t wait_until(std::uint32_t count, handle const* handles,
                                         kernel_limit limit) noexcept;
// Nanoseconds from now to `limit` on its own clock (monotonic_ns() or
// utc_ns()); 0 or less: passed; INT64_MAX for no limit.
TAVRIN_TEST_API std::int64_t ns_left(kernel_limit limit) noexcept;

// ---- Waits on descriptors -------------------------------------------------

// At most this many entries in one wait on descriptors.
inline constexpr std::uint32_t max_descriptor_entries = 62;
// wait_descriptors' answer when the thread's waker was poked (posix) or its
// interruption event set (win32) before any entry was ready.
inline constexpr std::uint32_t descriptors_woken = 0xFFFFFFFEu;

// Whether a thread that waits on descriptors needs a waker of its own for
// a request to end the wait. posix: poll() watches descriptors, not futex
// words, so each such thread has one eventfd, made at its first descriptor
// wait with interruption enabled and closed when the thread ends; a post
// writes it. win32: the interruption event is one more handle of the same
// kernel wait.
#if defined(_WIN32)
inline constexpr bool descriptor_waits_need_waker = false;
#else
inline constexpr bool descriptor_waits_need_waker = true;
#endif

// A new waker (posix: a non-blocking eventfd, closed on exec), or -1 when
// the kernel refuses one (and always on win32).
TAVRIN_TEST_API int create_waker() noexcept;
// Makes `waker` readable until the wait that watches it drains it.
TAVRIN_TEST_API void poke_waker(int waker) noexcept;
// Closes `waker`; -1 is ignored.
TAVRIN_TEST_API void close_waker(int waker) noexcept;

// Waits until one of `count` (0 to max_descriptor_entries) entries is ready
// for what its `events` ask, until `waker` (-1: none; posix) is poked or
// `interrupt_event` (null: none; win32) is set, or until `limit` has passed
// on its own clock. Writes every entry's `ready` and returns how many are
// ready (1 to count); 0 once the limit has passed with none ready;
// descriptors_woken for the waker or the event (drained); wait_failed for
// a descriptor the kernel does not know (posix: a closed or negative
// descriptor, POLLNVAL; win32: a closed, null or bogus handle) or too many
// entries. posix: hang-up and error count as ready for what was asked; a
// length is the poll's own timeout on the monotonic clock, a UTC deadline
// slices of at most 20 ms, each ending with a look at the UTC clock, so a
// step of the wall clock is seen within a slice. win32: a signalled handle
// is ready (and consumed, as a wait consumes an auto-reset object), with
// the same slices for a UTC deadline.
TAVRIN_TEST_API std::uint32_t wait_descriptors(descriptor_entry* entries, std::uint32_t count, int waker,
                                               handle interrupt_event, kernel_limit limit) noexcept;

// ---- Waitable timers ----------------------------------------------------

// A new unnamed auto-reset waitable timer, not set; null on failure.
TAVRIN_TEST_API handle create_timer() noexcept;
// Arms `timer`. due_time < 0: relative, in 100-ns units from now, measured
// on the monotonic clock (a change of the wall clock does not move it);
// > 0: absolute UTC in 100-ns units since 1601-01-01, due when the wall
// clock reaches it, whatever steps the clock takes meanwhile (a time in the
// past, or 0, is due at once). false on failure.
TAVRIN_TEST_API bool set_timer(handle timer, std::int64_t due_time) noexcept;

// ---- Threads ------------------------------------------------------------

using thread_routine = unsigned(TAVRIN_THREAD_CALL*)(void* argument);

// A new thread that runs routine(argument) once resumed, or null when it
// cannot be created. `thread_id` receives the kernel's thread identifier.
// The handle becomes signalled once the thread has ended, after its
// thread-end notification ran, and stays valid until closed. A
// `stack_size` of 0 takes the system's default; another value is the
// stack's size in bytes (posix: raised to the system's minimum and rounded
// up to whole pages; win32: the reserve, rounded up by the kernel).
TAVRIN_TEST_API handle create_suspended_thread(thread_routine routine, void* argument,
                                               std::uint32_t* thread_id, std::size_t stack_size = 0) noexcept;
TAVRIN_TEST_API void resume_thread(handle thread) noexcept;

// A new thread that runs routine(argument) at once, or null when it cannot
// be created. Its handle is stored in `*handle_slot` and the kernel's thread
// identifier in `*thread_id` before the thread can run, so the routine finds
// both in place; on failure neither is changed. The handle behaves as
// create_suspended_thread's. (A suspended start and a resume where the
// kernel hands out the handle only once the thread exists; where the handle
// can be known first, as on posix, no suspension and so no extra wake.)
TAVRIN_TEST_API handle create_thread(thread_routine routine, void* argument, handle* handle_slot,
                                     std::uint32_t* thread_id) noexcept;

// The system's thread behind a handle from create_suspended_thread (on
// win32 the handle itself). Meaningful while the thread runs; on posix the
// value of an ended thread names nothing.
TAVRIN_TEST_API native_thread_type native_thread(handle thread) noexcept;

// Names a thread for the platform's tools (debuggers, ps, top). `name` is
// UTF-8 and null-terminated. posix keeps the first 15 bytes (cut before a
// partial UTF-8 sequence); win32 keeps the whole name where KERNEL32 has
// SetThreadDescription (looked up at run time) and nothing where it lacks
// it. Nothing is reported: a name is a hint, never a reason to fail. The
// thread behind `thread` must not have ended (on posix its pthread_t is
// gone then).
TAVRIN_TEST_API void set_thread_name(handle thread, char const* name) noexcept;
TAVRIN_TEST_API void set_current_thread_name(char const* name) noexcept;

// The system's number for the calling thread, as its tools show it
// (posix: the kernel's thread id, gettid; win32: GetCurrentThreadId).
// Unique among live threads only: an ended thread's number comes back.
TAVRIN_TEST_API std::uint64_t current_os_thread_id() noexcept;

// Nanoseconds on a monotonic clock as the system's tick last set it: posix
// CLOCK_MONOTONIC_COARSE (behind CLOCK_MONOTONIC by at most a tick, 1 to
// 4 ms), win32 GetTickCount64 (10 to 16 ms a step; its own start). A few
// nanoseconds, no kernel call: for times people read, such as how long a
// wait has lasted, never for a limit.
TAVRIN_TEST_API std::int64_t coarse_monotonic_ns() noexcept;

// ---- Waiting on a word ----------------------------------------------------

// Sleeps while `*word` holds `expected`, until a wake_word on the same word,
// until `milliseconds` have passed (infinite: no limit), or for no reason
// at all: the caller looks at the word again whatever happened. A change of
// the word that precedes a wake_word is never missed: the value is
// compared inside the service, under the same protection the wake takes.
// Never enters the kernel when the word no longer holds `expected`.
TAVRIN_TEST_API void wait_on_word(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                                  std::uint32_t milliseconds) noexcept;
// The same sleep, until `limit` passes on its own clock at the latest (no
// limit: until a wake or no reason). A monotonic limit is the sleep's own
// deadline; a UTC one follows steps of the wall clock: posix sleeps until
// it with an absolute CLOCK_REALTIME futex timeout (builds with the test
// seams in slices of at most 10 ms, as a step of the seams' clock moves no
// kernel timeout); win32 sleeps at most 20 ms at a time, so the caller's
// look at the UTC clock after each sees a step within that. The caller
// looks at the word and at its limit again whatever happened.
TAVRIN_TEST_API void wait_on_word_until(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                                        kernel_limit limit) noexcept;
// Wakes one (or every) thread sleeping in wait_on_word on `word`. Call it
// after changing the word; it may wake more threads than asked.
TAVRIN_TEST_API void wake_word(std::atomic<std::uint32_t>* word, bool all) noexcept;

// Releases one handle. Null and invalid_handle() are ignored.
TAVRIN_TEST_API void close_handle(handle h) noexcept;

// Gives up the rest of the time slice.
TAVRIN_TEST_API void yield_processor() noexcept;

// Before round `round` (from 0) of a look at a word that another thread is
// about to change: gives the processor up where that returns within about
// a microsecond when no other thread is ready (natively: every round, so
// that a partner sharing this processor runs at once); where it takes
// longer (win32, under wine in particular) every round but the first,
// which only pauses, so that a partner on another processor is caught
// without waiting out a yield.
inline void yield_in_look(int round) noexcept {
#if defined(_WIN32)
    if (round == 0) return;
#else
    (void)round;
#endif
    yield_processor();
}
// Tells the processor that the caller spins on a word (x86's pause,
// aarch64's yield), so that it spends less power and lets a sibling
// hardware thread run. No kernel call, and no ordering: the spinning
// loads carry their own.
inline void spin_pause() noexcept {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}
// Sleeps at least `milliseconds`; 0 yields the time slice.
TAVRIN_TEST_API void sleep_ms(std::uint32_t milliseconds) noexcept;

// Number of processors of the system (not the calling thread's affinity
// set), at least 1.
TAVRIN_TEST_API unsigned processor_count() noexcept;
// Number of processors the process may run on (its affinity set: taskset,
// cgroups, SetProcessAffinityMask), at least 1. A kernel call (under wine a
// server round trip): callers keep the answer for a while.
TAVRIN_TEST_API unsigned usable_processor_count() noexcept;

// ---- Thread-local storage -----------------------------------------------

inline constexpr std::uint32_t tls_out_of_indexes = 0xFFFFFFFFu;

// A new index whose value is null on every thread, or tls_out_of_indexes.
// On win32 the kernel may hand out index 0.
TAVRIN_TEST_API std::uint32_t tls_alloc() noexcept;
TAVRIN_TEST_API void* tls_get(std::uint32_t index) noexcept;
// false, with nothing stored, when the value cannot be kept: a bad index,
// or a non-null value on a thread so late in its end that no thread-detach
// notification could follow (posix: after the library's key made its last
// call in glibc's rounds of key destructors; win32: after the thread's
// DLL_THREAD_DETACH, as the program's thread_local destructors run).
TAVRIN_TEST_API bool tls_set(std::uint32_t index, void* value) noexcept;
TAVRIN_TEST_API void tls_free(std::uint32_t index) noexcept;

// The current word (platform/detail/current_word.hpp) is kept at the TLS
// index given here: the index tls_alloc handed out for it, or 0 (none;
// then every thread reads null on win32). Bound before any thread stores
// a word, unbound before the index is freed.
void bind_current_word(std::uint32_t index) noexcept;
// Stores `value` as the calling thread's current word and as its value at
// the bound index. False, with nothing stored, as tls_set refuses a value
// (and for a non-null value while no index is bound). Null is always
// stored.
bool set_current_word(void* value) noexcept;

// ---- Process heap -------------------------------------------------------

// A block of `size` bytes from the process heap, or null when exhausted.
// Any thread may free it.
TAVRIN_TEST_API void* heap_alloc(std::size_t size) noexcept;
TAVRIN_TEST_API void heap_free(void* block) noexcept;

// ---- Clocks -------------------------------------------------------------

// Current UTC time in 100-ns units since 1601-01-01 00:00:00: the wall
// clock, which may be set forward or back at any time.
TAVRIN_TEST_API std::uint64_t system_time() noexcept;
// The same clock in nanoseconds since 1970-01-01 00:00:00, the unit of a
// UTC kernel_limit (held at the ends of the range before 1677 and after
// 2262).
TAVRIN_TEST_API std::int64_t utc_ns() noexcept;

// The seconds since 1970-01-01 00:00:00 UTC broken down into UTC calendar
// fields, or null when they cannot be converted. The result is either
// `scratch` or per-thread storage of the run-time, unchanged until the
// calling thread converts again. Safe to call from several threads at once.
TAVRIN_TEST_API std::tm const* utc_fields_of(std::int64_t const* seconds, std::tm* scratch) noexcept;

}  // namespace tavrin::platform
