// win32 backend: thin calls to KERNEL32 and the C run-time.
#include <process.h>
#include <windows.h>
#include <winternl.h>

#include <ctime>

#include "tavrin/platform/internal/seams.hpp"
#include "tavrin/platform/kernel.hpp"

namespace tavrin::platform {

using seams::service;

handle create_event(bool manual_reset, bool initially_set) noexcept {
    if (seams::should_fail(service::create_event)) return nullptr;
    HANDLE h = CreateEventA(nullptr, manual_reset, initially_set, nullptr);
    if (h) seams::count_handles(1);
    return h;
}

void set_event(handle event) noexcept { SetEvent(event); }
void reset_event(handle event) noexcept { ResetEvent(event); }

std::uint32_t wait_one(handle h, std::uint32_t milliseconds) noexcept {
    return WaitForSingleObject(h, milliseconds);
}

std::uint32_t wait_any(std::uint32_t count, handle const* handles, std::uint32_t milliseconds) noexcept {
    return WaitForMultipleObjects(count, handles, FALSE, milliseconds);
}

handle create_timer() noexcept {
    if (seams::should_fail(service::create_timer)) return nullptr;
    HANDLE h = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    if (h) seams::count_handles(1);
    return h;
}

bool set_timer(handle timer, std::int64_t due_time) noexcept {
    if (seams::should_fail(service::set_timer)) return false;
    LARGE_INTEGER due;
    due.QuadPart = due_time;
    return SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) != 0;
}

handle create_suspended_thread(thread_routine routine, void* argument, std::uint32_t* thread_id) noexcept {
    if (seams::should_fail(service::create_thread)) return nullptr;
    unsigned id = 0;
    std::uintptr_t h = _beginthreadex(nullptr, 0, routine, argument, CREATE_SUSPENDED, &id);
    if (h == 0) return nullptr;
    *thread_id = id;
    seams::count_handles(1);
    return reinterpret_cast<handle>(h);
}

void resume_thread(handle thread) noexcept { ResumeThread(thread); }

void close_handle(handle h) noexcept {
    if (!is_real_handle(h)) return;
    if (CloseHandle(h)) seams::count_handles(-1);
}

void yield_processor() noexcept { Sleep(0); }
void sleep_ms(std::uint32_t milliseconds) noexcept { Sleep(milliseconds); }

unsigned processor_count() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

std::uint32_t tls_alloc() noexcept {
    if (seams::should_fail(service::tls_alloc)) return tls_out_of_indexes;
    return TlsAlloc();
}
namespace {

// Indexes past the first 64: the next 1024 live behind a pointer of the
// thread's own block that stays null until one of them is set on the
// thread; any other index is the kernel's to answer.
[[gnu::noinline]] void* tls_get_beyond_block(std::uint32_t index) noexcept {
    if (index < 64 + 1024) {
        auto* const expansion = static_cast<void* const*>(NtCurrentTeb()->TlsExpansionSlots);
        return expansion ? expansion[index - 64] : nullptr;
    }
    return TlsGetValue(index);
}

}  // namespace

// What TlsGetValue reads, read here without the call into KERNEL32: the
// thread's own block holds the first 64 values in place.
void* tls_get(std::uint32_t index) noexcept {
    if (index < 64) return NtCurrentTeb()->TlsSlots[index];
    return tls_get_beyond_block(index);
}
void tls_set(std::uint32_t index, void* value) noexcept { TlsSetValue(index, value); }
void tls_free(std::uint32_t index) noexcept { TlsFree(index); }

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

std::uint64_t system_time() noexcept {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    std::uint64_t t = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    return seams::adjust_system_time(t);
}

bool fields_to_system_time(system_time_fields const& f, std::uint64_t* result) noexcept {
    SYSTEMTIME st;
    st.wYear = f.year;
    st.wMonth = f.month;
    st.wDayOfWeek = f.day_of_week;
    st.wDay = f.day;
    st.wHour = f.hour;
    st.wMinute = f.minute;
    st.wSecond = f.second;
    st.wMilliseconds = f.milliseconds;
    FILETIME ft;
    if (!SystemTimeToFileTime(&st, &ft)) return false;
    *result = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    return true;
}

std::tm const* utc_fields_of(std::int64_t const* seconds, std::tm*) noexcept {
    // _gmtime64 converts into the run-time's per-thread buffer.
    __time64_t t = *seconds;
    return _gmtime64(&t);
}

#if defined(TAVRIN_TEST_SEAMS)
char const* seams::wait_path_name() noexcept { return "win32"; }
#endif

}  // namespace tavrin::platform
