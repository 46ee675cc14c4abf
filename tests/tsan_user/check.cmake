# Run by CTest on posix builds without sanitizers: builds main.cpp as a
# user would, with -fsanitize=thread, against the library of this build
# (which is not instrumented), runs it, and fails on any ThreadSanitizer
# report or a wrong count.
set(exe ${BUILD_DIR}/tsan-user/program)
file(MAKE_DIRECTORY ${BUILD_DIR}/tsan-user)
get_filename_component(library_dir ${LIBRARY} DIRECTORY)
execute_process(
  COMMAND ${CXX} -std=c++20 -O1 -g -fsanitize=thread -I${SOURCE_DIR} ${SOURCE_DIR}/tests/tsan_user/main.cpp
    ${LIBRARY} -Wl,-rpath,${library_dir} -o ${exe}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "building the ThreadSanitizer user program failed:\n${out}")
endif()
set(ENV{TSAN_OPTIONS} "halt_on_error=0 exitcode=66")
# The sanitizer is awake: a real race of the same program is reported.
execute_process(COMMAND ${exe} --with-a-race RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT out MATCHES "ThreadSanitizer: data race")
  message(FATAL_ERROR "ThreadSanitizer did not report the program's deliberate race (${rc}):\n${out}")
endif()
execute_process(COMMAND ${exe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(rc OR out MATCHES "ThreadSanitizer")
  message(FATAL_ERROR "the ThreadSanitizer user program failed (${rc})")
endif()
