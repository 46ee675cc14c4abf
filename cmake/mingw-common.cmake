# What both mingw-w64 toolchain files share; included by mingw-i686.cmake
# and mingw-x86_64.cmake after they set tavrin_mingw_triple (the target,
# i686-w64-mingw32 or x86_64-w64-mingw32) and CMAKE_SYSTEM_PROCESSOR.
#
# The "posix" thread-model variant of the drivers: the library and every
# executable use this one variant, linked against its shared run-time
# (libstdc++-6.dll, the libgcc DLL of the target, libwinpthread-1.dll), so
# that C++ exceptions cross the DLL boundary.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${tavrin_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tavrin_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${tavrin_mingw_triple}-windres)
# Searches stay inside the mingw-w64 sysroot and the user's prefixes.
include(${CMAKE_CURRENT_LIST_DIR}/cross-find-root.cmake)
tavrin_cross_find_root(/usr/${tavrin_mingw_triple})
# Tests and examples run under wine; the wrapper sets its quiet environment.
# It runs each program in the prefix of its width (tools/lib/wine.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
