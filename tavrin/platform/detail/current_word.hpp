// The current word: one pointer per thread that the library sets to the
// thread's record (the context layer decides what is stored) and that
// inline code of the installed headers reads without a call into the
// library. It is interface: a program compiled against these headers reads
// the data named here directly, so its layout and meaning are versioned
// with the library (the soname and the DLL's image version change with
// it).
//
// posix: current_word_value, an exported thread_local pointer of the
//   shared library. The library itself reaches its thread-local data
//   through TLS descriptors and needs no static TLS of its own, so it loads
//   by dlopen beside other libraries (where glibc has static TLS to spare
//   the descriptors resolve to one offset, as in an executable).
//   What a reader pays depends on how it is compiled:
//     - an executable: the initial-exec model, one load relative to the
//       thread pointer;
//     - a shared library with TLS descriptors (-mtls-dialect=gnu2 on x86;
//       the default on aarch64): one call of the descriptor's resolver,
//       which for a library loaded with the program returns the offset;
//     - a shared library with the x86 default model: a call of
//       __tls_get_addr per read, about the cost of the library's exported
//       call.
// win32: the thread's own TLS value at current_word_index (an exported
//   index, 0 while there is none), read from the thread's TEB as
//   TlsGetValue reads it: the first 64 values in place, the next 1024
//   behind the TEB's expansion pointer (i686: %fs:0xE10 and %fs:0xF94;
//   x86_64: %gs:0x1480 and %gs:0x1780). No call, and the thread's last
//   error value is left alone.
//
// Beside the word, current_thread_identity(): a number that names the
// calling thread among the live ones (a recursive mutex's owner), with no
// record behind it.
#pragma once

#include <atomic>
#include <cstdint>

#include "tavrin/platform/export.hpp"

namespace tavrin::platform {

#if defined(_WIN32)

extern TAVRIN_API std::atomic<std::uint32_t> current_word_index;

// The calling thread's value at TLS index `index` (one TlsAlloc gave).
inline void* own_tls_value(std::uint32_t index) noexcept {
    void* value;
    void* const* expansion;
#  if defined(__x86_64__)
    if (index < 64) [[likely]] {
        __asm__ volatile("movq %%gs:0x1480(,%1,8), %0" : "=r"(value) : "r"(std::uintptr_t{index}));
        return value;
    }
    __asm__ volatile("movq %%gs:0x1780, %0" : "=r"(expansion));
#  elif defined(__i386__)
    if (index < 64) [[likely]] {
        __asm__ volatile("movl %%fs:0xE10(,%1,4), %0" : "=r"(value) : "r"(index));
        return value;
    }
    __asm__ volatile("movl %%fs:0xF94, %0" : "=r"(expansion));
#  else
#    error "tavrin_thread: the TEB read knows i686 and x86_64 only"
#  endif
    return expansion != nullptr && index < 64 + 1024 ? expansion[index - 64] : nullptr;
}

// The calling thread's current word; null while no index is bound.
inline void* current_word() noexcept {
    std::uint32_t const index = current_word_index.load(std::memory_order_acquire);
    return index == 0 ? nullptr : own_tls_value(index);
}

// The calling thread's identity: the TEB's pointer to itself (i686
// %fs:0x18, x86_64 %gs:0x30). Never 0, different for every live thread,
// read without a call and without a record; a thread's value may come
// back for a thread made after it ended.
inline std::uintptr_t current_thread_identity() noexcept {
    std::uintptr_t self;
#  if defined(__x86_64__)
    __asm__("movq %%gs:0x30, %0" : "=r"(self));
#  else
    __asm__("movl %%fs:0x18, %0" : "=r"(self));
#  endif
    return self;
}

#else

extern TAVRIN_API constinit thread_local void* current_word_value;

// The calling thread's current word.
inline void* current_word() noexcept { return current_word_value; }

// The calling thread's identity: the address of its current_word_value.
// Never 0, different for every live thread, read without a call and
// without a record; a thread's value may come back for a thread made
// after it ended.
inline std::uintptr_t current_thread_identity() noexcept {
    return reinterpret_cast<std::uintptr_t>(&current_word_value);
}

#endif

}  // namespace tavrin::platform
