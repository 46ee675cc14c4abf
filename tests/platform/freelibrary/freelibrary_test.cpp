// Loads, by LoadLibrary, a plugin that links tavrin_thread (which the
// program itself does not link), makes a UTC wait through it on a thread
// of the program's own that stays alive throughout, and unloads it by
// FreeLibrary; again and again. The library keeps a timer for that thread
// in every round and never sees it end, so its process detach must close
// that timer; and it must give back every TLS index it took. Afterwards
// the process has exactly as many free TLS indexes and live handles as
// before the first round.
//
//   freelibrary_test PLUGIN
//
// Handles are counted by probing their values with GetHandleInformation
// (wine's GetProcessHandleCount answers 0).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace {

constexpr int rounds = 20;

using sleep_fn = int (*)();

// What the waiting thread is to call next (null: end), and its answer.
sleep_fn volatile next_call = nullptr;
int volatile last_answer = -1;
HANDLE go = nullptr, done = nullptr;

DWORD WINAPI waiting_thread(void*) {
    for (;;) {
        if (WaitForSingleObject(go, INFINITE) != WAIT_OBJECT_0) return 1;
        sleep_fn const call = next_call;
        if (!call) return 0;
        last_answer = call();
        SetEvent(done);
    }
}

int live_handles() {
    int n = 0;
    for (std::uintptr_t value = 4; value < 0x1000; value += 4) {
        DWORD flags = 0;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): a handle is probed by its value
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
    }
    return n;
}

int free_tls_indexes() {
    static DWORD taken[4096];
    int n = 0;
    while (n < 4096) {
        DWORD const index = TlsAlloc();
        if (index == TLS_OUT_OF_INDEXES) break;
        taken[n++] = index;
    }
    for (int i = 0; i < n; ++i)
        TlsFree(taken[i]);
    return n;
}

// One round: load, one wait on the waiting thread, unload. With `kept`,
// it receives how many handles the wait left while the plugin was loaded.
bool one_round(char const* plugin_path, int* kept = nullptr) {
    HMODULE const plugin = LoadLibraryA(plugin_path);
    if (!plugin) {
        std::fprintf(stderr, "FAILED: loading %s: error %lu\n", plugin_path, GetLastError());
        return false;
    }
    auto const call =
        reinterpret_cast<sleep_fn>(reinterpret_cast<void (*)()>(GetProcAddress(plugin, "plugin_utc_sleep")));
    if (!call) {
        std::fprintf(stderr, "FAILED: no plugin_utc_sleep\n");
        return false;
    }
    int const before = kept ? live_handles() : 0;
    next_call = call;
    SetEvent(go);
    if (WaitForSingleObject(done, 20000) != WAIT_OBJECT_0 || last_answer != 0) {
        std::fprintf(stderr, "FAILED: the wait did not end, or ended before its deadline\n");
        return false;
    }
    if (kept) *kept = live_handles() - before;
    if (!FreeLibrary(plugin)) {
        std::fprintf(stderr, "FAILED: FreeLibrary: error %lu\n", GetLastError());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: freelibrary_test PLUGIN\n");
        return 2;
    }
    // The C++ run-time's DLLs stay loaded throughout, as in a program of
    // its own: only the library and the plugin come and go.
    for (char const* runtime : {"libstdc++-6.dll", "libwinpthread-1.dll"}) {
        if (!LoadLibraryA(runtime)) {
            std::fprintf(stderr, "FAILED: loading %s: error %lu\n", runtime, GetLastError());
            return 1;
        }
    }
    go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE const waiter = CreateThread(nullptr, 0, waiting_thread, nullptr, 0, nullptr);
    if (!go || !done || !waiter) {
        std::fprintf(stderr, "FAILED: setting up\n");
        return 1;
    }
    // A first round makes what the run-time keeps for the waiting thread
    // from its first touch of thread-local data on (winpthreads' own
    // record of a thread it did not start, with handles).
    if (!one_round(argv[1])) return 1;
    int const handles_before = live_handles();
    int const indexes_before = free_tls_indexes();
    // The wait keeps a timer while the library is loaded: exactly one
    // handle more.
    int kept = 0;
    if (!one_round(argv[1], &kept)) return 1;
    if (kept != 1) {
        std::fprintf(stderr, "FAILED: the wait left %d handles while loaded, not its timer alone\n", kept);
        return 1;
    }
    for (int round = 1; round < rounds; ++round)
        if (!one_round(argv[1])) return 1;
    int const handles_after = live_handles();
    int const indexes_after = free_tls_indexes();
    next_call = nullptr;
    SetEvent(go);
    WaitForSingleObject(waiter, 20000);
    CloseHandle(waiter);
    CloseHandle(go);
    CloseHandle(done);
    if (indexes_after != indexes_before || handles_after != handles_before) {
        std::fprintf(stderr,
                     "FAILED: after %d rounds: %d free TLS indexes (%d before), %d handles (%d before)\n",
                     rounds, indexes_after, indexes_before, handles_after, handles_before);
        return 1;
    }
    std::printf("LoadLibrary and FreeLibrary %d times: %d free TLS indexes and %d handles, as before\n",
                rounds, indexes_after, handles_after);
    return 0;
}
