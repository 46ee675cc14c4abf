# Cross toolchain: 32-bit Windows (i686) with the mingw-w64 "posix"
# thread-model driver, i686-w64-mingw32-g++-posix; tests run under wine.
# Its libgcc run-time is libgcc_s_dw2-1.dll (DWARF-2 unwinding).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(tavrin_mingw_triple i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
