# Run by CTest: installs the library from BUILD_DIR into a scratch prefix
# and compiles tests/consumer/templates.cpp (a user's program that
# instantiates every public template) against the installed headers with
# each compiler in COMPILERS, at C++20 and C++23, with -Wall -Wextra
# -Wpedantic -Wconversion -Wshadow -Werror. It fails on the first warning.
cmake_minimum_required(VERSION 3.25)
set(prefix ${BUILD_DIR}/warnings-headers)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
set(warnings -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror)
string(REPLACE "," ";" compilers "${COMPILERS}")
foreach(cxx IN LISTS compilers)
  foreach(std IN ITEMS 20 23)
    # Older compilers know C++23 only by its working name.
    foreach(flag IN ITEMS -std=c++${std} -std=c++2b)
      set(used ${flag})
      execute_process(
        COMMAND ${cxx} ${flag} -O2 -c -o ${prefix}/templates.o ${warnings} -I${prefix}/include
          ${SOURCE_DIR}/tests/consumer/templates.cpp
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT rc OR std STREQUAL "20" OR NOT out MATCHES "c\\+\\+${std}")
        break()
      endif()
    endforeach()
    if(rc)
      message(FATAL_ERROR "${cxx} ${used}: the user's program does not compile warning-free:\n${out}")
    endif()
    message("${cxx} ${used}: no warning")
  endforeach()
endforeach()
