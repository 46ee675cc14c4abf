# Run by CTest: installs the library from BUILD_DIR into a scratch prefix,
# builds the consumer project against it (or, with MODE=subdirectory or
# MODE=fetchcontent, with add_subdirectory or FetchContent of SOURCE_DIR),
# and runs it (under EMULATOR if given).
set(work ${BUILD_DIR}/consumer-${MODE})
file(REMOVE_RECURSE ${work})
set(args -S ${SOURCE_DIR}/tests/consumer -B ${work}/build -G Ninja
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}")
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(MODE STREQUAL "subdirectory")
  list(APPEND args -DTAVRIN_SOURCE_DIR=${SOURCE_DIR})
elseif(MODE STREQUAL "fetchcontent")
  list(APPEND args -DTAVRIN_FETCH_SOURCE_DIR=${SOURCE_DIR})
else()
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${work}/prefix
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "install failed")
  endif()
  # Found as a user finds it, through CMAKE_PREFIX_PATH alone (the cross
  # toolchain searches the prefixes named there too).
  list(APPEND args -DCMAKE_PREFIX_PATH=${work}/prefix)
endif()
foreach(step IN ITEMS configure build)
  if(step STREQUAL "configure")
    execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  else()
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${work}/build RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  if(rc)
    message(FATAL_ERROR "consumer ${step} failed:\n${out}")
  endif()
endforeach()
if(WIN32_RUNTIME_DIR)
  # The run-time DLLs of the toolchain variant, beside the executable.
  file(GLOB dlls ${WIN32_RUNTIME_DIR}/lib*.dll)
  file(COPY ${dlls} DESTINATION ${work}/build)
endif()
execute_process(COMMAND ${EMULATOR} ${work}/build/consumer${EXE_SUFFIX} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(rc)
  message(FATAL_ERROR "consumer run failed (${rc})")
endif()
