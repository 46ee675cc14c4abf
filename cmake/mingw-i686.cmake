# Cross toolchain: 32-bit Windows with the mingw-w64 "posix" thread-model
# variant. The library and every executable use this one variant, linked
# against its shared run-time (libstdc++-6.dll, libgcc_s_dw2-1.dll,
# libwinpthread-1.dll), so that C++ exceptions cross the DLL boundary.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# Searches stay inside the target's trees: the mingw-w64 sysroot and every
# prefix the user names in CMAKE_PREFIX_PATH (cache or environment), each of
# which is a win32 tree of its own, so that find_package of an installed or
# unpacked win32 package works as it does natively.
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" tavrin_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${tavrin_env_prefixes})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests and examples run under wine; the wrapper sets its quiet environment.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run)
