# Run by CTest on posix builds without sanitizers: builds main.cpp as a
# user would, with -fsanitize=thread, against the library of this build
# (which is not instrumented), with each compiler of COMPILERS (a comma
# list), runs it, and fails on any ThreadSanitizer report or a wrong count.
# Each control (main.cpp --controls lists them) is one case's shape with a
# deliberate race: the check fails on a control that ThreadSanitizer does
# not report, so what the library and its headers tell the sanitizer can be
# seen to hide no race of the same shape.
string(REPLACE "," ";" compilers "${COMPILERS}")
get_filename_component(library_dir ${LIBRARY} DIRECTORY)
file(MAKE_DIRECTORY ${BUILD_DIR}/tsan-user)
set(ENV{TSAN_OPTIONS} "halt_on_error=0 exitcode=66")
foreach(cxx IN LISTS compilers)
  get_filename_component(cxx_name ${cxx} NAME)
  set(exe ${BUILD_DIR}/tsan-user/program-${cxx_name})
  execute_process(
    COMMAND ${cxx} -std=c++20 -O1 -g -fsanitize=thread -I${SOURCE_DIR} ${SOURCE_DIR}/tests/tsan_user/main.cpp
      ${LIBRARY} -Wl,-rpath,${library_dir} -o ${exe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc)
    message(FATAL_ERROR "building the ThreadSanitizer user program with ${cxx_name} failed:\n${out}")
  endif()
  execute_process(COMMAND ${exe} --controls RESULT_VARIABLE rc OUTPUT_VARIABLE controls)
  string(REGEX REPLACE "\n$" "" controls "${controls}")
  string(REPLACE "\n" ";" controls "${controls}")
  if(rc OR NOT controls)
    message(FATAL_ERROR "the ThreadSanitizer user program (${cxx_name}) listed no controls (${rc})")
  endif()
  set(unreported "")
  foreach(control IN LISTS controls)
    execute_process(COMMAND ${exe} --race ${control} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(out MATCHES "ThreadSanitizer: data race")
      message("${cxx_name}, control ${control}: the deliberate race is reported")
    else()
      message("${cxx_name}, control ${control}: the deliberate race is NOT reported (${rc}):\n${out}")
      list(APPEND unreported ${control})
    endif()
  endforeach()
  if(unreported)
    message(FATAL_ERROR "ThreadSanitizer (${cxx_name}) did not report the deliberate race of: ${unreported}")
  endif()
  execute_process(COMMAND ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${cxx_name}: ${out}")
  if(rc OR out MATCHES "ThreadSanitizer")
    message(FATAL_ERROR "the ThreadSanitizer user program (${cxx_name}) failed (${rc})")
  endif()
endforeach()
