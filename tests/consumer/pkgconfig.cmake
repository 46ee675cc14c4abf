# Run by CTest: installs the library from BUILD_DIR, moves the installed
# tree elsewhere (the .pc must find it from its own place), and builds the
# consumer with nothing but the compiler and the flags pkg-config gives for
# that tree (PKG_CONFIG_LIBDIR pointing into it), at a language level above
# the library's minimum that the flags must not lower. Then runs it (under
# EMULATOR, with only the tree's bin/ on the DLL path) and checks that a
# level below C++20 is refused with a message that says so.
set(work ${BUILD_DIR}/consumer-pkgconfig)
file(REMOVE_RECURSE ${work})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/staged
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()
file(RENAME ${work}/staged ${work}/moved)
set(prefix ${work}/moved)
file(GLOB_RECURSE pc ${prefix}/*/tavrin_thread.pc)
get_filename_component(pc_dir "${pc}" DIRECTORY)

set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_PATH})
execute_process(COMMAND pkg-config --cflags --libs tavrin_thread
  RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config failed: ${err}")
endif()
execute_process(COMMAND pkg-config --variable=libdir tavrin_thread
  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
message("pkg-config: ${flags}")
if(flags MATCHES "-std=")
  message(FATAL_ERROR "the pkg-config flags force a language level: ${flags}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
set(rpath "")
if(NOT EXE_SUFFIX)
  set(rpath "-Wl,-rpath,${libdir}")
endif()

set(exe ${work}/consumer${EXE_SUFFIX})
execute_process(COMMAND ${CXX} -std=c++23 ${cxx_flags} -DTAVRIN_CONSUMER_ABOVE_CXX20
    ${SOURCE_DIR}/tests/consumer/main.cpp ${flags} ${linker_flags} ${rpath} -o ${exe}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "consumer build with the pkg-config flags failed:\n${out}")
endif()
if(EMULATOR)
  set(ENV{WINEPATH} "Z:${prefix}/bin")
endif()
execute_process(COMMAND ${EMULATOR} ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(rc)
  message(FATAL_ERROR "consumer run failed (${rc})")
endif()

execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${SOURCE_DIR}/tests/consumer/main.cpp ${flags}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc OR NOT out MATCHES "needs C\\+\\+20 or later")
  message(FATAL_ERROR "a C++17 build is not refused with the library's message:\n${out}")
endif()
