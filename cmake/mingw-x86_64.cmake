# Cross toolchain: 64-bit Windows (x86_64) with the mingw-w64 "posix"
# thread-model driver, x86_64-w64-mingw32-g++-posix; tests run under wine
# (the 64-bit loader, wine64, in a 64-bit prefix of its own).
# Its libgcc run-time is libgcc_s_seh-1.dll (SEH unwinding).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(tavrin_mingw_triple x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
