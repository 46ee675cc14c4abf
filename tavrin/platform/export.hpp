// Symbol visibility of the library.
//
// The library is built with hidden visibility; TAVRIN_API marks what it
// exports (functions and non-template classes). TAVRIN_VISIBLE gives class
// templates and header-only classes default visibility on ELF so that their
// type information is one object across the library and its users, which
// exceptions thrown in the library and caught outside rely on. On win32
// type information is compared by name, so it needs no marking there.
#pragma once

// Every public header includes this one: the library's headers need C++20
// or later, whatever level the user compiles at.
#if __cplusplus < 202002L
#  error "tavrin_thread needs C++20 or later (for example -std=c++20)"
#endif

#if defined(_WIN32)
#  if defined(TAVRIN_THREAD_BUILDING)
#    define TAVRIN_API __declspec(dllexport)
#  else
#    define TAVRIN_API __declspec(dllimport)
#  endif
#  define TAVRIN_VISIBLE
#  define TAVRIN_THREAD_CALL __stdcall
#else
#  define TAVRIN_API __attribute__((visibility("default")))
#  define TAVRIN_VISIBLE __attribute__((visibility("default")))
#  define TAVRIN_THREAD_CALL
#endif

// TAVRIN_THREAD_CALL is the calling convention of a thread's start routine.
#define TAVRIN_NOINLINE __attribute__((noinline))
