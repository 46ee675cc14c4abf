# Included by the cross toolchain files: searches stay inside the target's
# trees, the toolchain's sysroot and every prefix the user names in
# CMAKE_PREFIX_PATH (cache or environment), each a tree of the target of
# its own, so that find_package of an installed or unpacked package of the
# target works as it does natively. Programs are found on the build host.
macro(tavrin_cross_find_root sysroot)
  set(CMAKE_FIND_ROOT_PATH ${sysroot} ${CMAKE_PREFIX_PATH})
  if(DEFINED ENV{CMAKE_PREFIX_PATH})
    string(REPLACE ":" ";" tavrin_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
    list(APPEND CMAKE_FIND_ROOT_PATH ${tavrin_env_prefixes})
  endif()
  set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
  set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endmacro()
