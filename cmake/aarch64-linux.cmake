# Cross toolchain: 64-bit ARM Linux (aarch64) with Debian's cross g++,
# aarch64-linux-gnu-g++, against the target's libc in /usr/aarch64-linux-gnu
# (libc6-dev-arm64-cross). Tests and examples run under qemu-user, which
# finds the target's dynamic loader and libraries through -L.
#
# What emulation cannot show: qemu-user on an x86 host keeps the host's
# strong memory ordering, so a missing acquire or release never shows as a
# fault there (the library's relaxed atomics are argued from the C++ memory
# model beside each one); and qemu-user 7.2 answers futex_waitv with ENOSYS,
# so only the park-word wait path runs under it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
include(${CMAKE_CURRENT_LIST_DIR}/cross-find-root.cmake)
tavrin_cross_find_root(/usr/aarch64-linux-gnu)
# tools/qemu-run runs qemu-aarch64 -L /usr/aarch64-linux-gnu with the
# sanitizer options that emulation needs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/qemu-run)
