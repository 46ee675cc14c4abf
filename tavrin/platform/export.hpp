// Symbol visibility of the library.
//
// Synopsis
//
//   Contract level: the export macros every public header uses
//   (TAVRIN_API, TAVRIN_VISIBLE, TAVRIN_TEST_API, TAVRIN_INLINE_API,
//   TAVRIN_THREAD_CALL, TAVRIN_NOINLINE); no user API.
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

// TAVRIN_TEST_API marks the library's own machinery that tests reach
// directly (the kernel services, the once's slow path, the timeout
// computations): exported only from builds with TAVRIN_TEST_SEAMS and from
// the tests' and benchmarks' second build of the library,
// tavrin_thread_internals-mt (TAVRIN_EXPORT_INTERNALS), hidden
// in every other build, so that what the shipped library exports is its
// public interface and what inline public code needs. Code outside the
// library that names such a function links only against those builds.
#if defined(TAVRIN_TEST_SEAMS) || defined(TAVRIN_EXPORT_INTERNALS)
#  define TAVRIN_TEST_API TAVRIN_API
#else
#  define TAVRIN_TEST_API
#endif

// TAVRIN_INLINE_API marks an inline function of a public header that the
// library also exports, out of line and under the same name, for callers
// that link by name: in the library's own build it is kept (`used`) and
// exported; a user's code compiles the inline body, with no import. On ELF
// each copy has default visibility (a hidden one would hide the merged
// symbol); on win32 only the library's is dllexport.
#if defined(_WIN32)
#  if defined(TAVRIN_THREAD_BUILDING)
#    define TAVRIN_INLINE_API __declspec(dllexport) __attribute__((used))
#  else
#    define TAVRIN_INLINE_API
#  endif
#elif defined(TAVRIN_THREAD_BUILDING)
#  define TAVRIN_INLINE_API __attribute__((visibility("default"), used))
#else
#  define TAVRIN_INLINE_API __attribute__((visibility("default")))
#endif

// TAVRIN_THREAD_CALL is the calling convention of a thread's start routine.
#define TAVRIN_NOINLINE __attribute__((noinline))
