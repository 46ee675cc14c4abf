# Copies the run-time DLLs of the mingw-w64 variant in use beside the
# executables, where the Windows loader (and wine) finds them, and lists
# them in TAVRIN_MINGW_RUNTIME_DLLS, which the installation ships beside
# the DLL. The libgcc DLL is named after the target's unwinding: DWARF-2 on
# i686, SEH on x86_64.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(tavrin_libgcc_dll libgcc_s_seh-1.dll)
else()
  set(tavrin_libgcc_dll libgcc_s_dw2-1.dll)
endif()
execute_process(
  COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE tavrin_mingw_target OUTPUT_STRIP_TRAILING_WHITESPACE)
set(TAVRIN_MINGW_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll ${tavrin_libgcc_dll} libwinpthread-1.dll)
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE dll_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${dll_path}" OR NOT EXISTS "${dll_path}")
    # libwinpthread lives with the target's libraries, not the compiler's.
    find_file(dll_path_found ${dll} PATHS /usr/${tavrin_mingw_target}/lib NO_DEFAULT_PATH NO_CACHE)
    set(dll_path "${dll_path_found}")
  endif()
  if(NOT EXISTS "${dll_path}")
    message(FATAL_ERROR "mingw run-time DLL ${dll} not found")
  endif()
  file(COPY ${dll_path} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
  get_filename_component(dll_path "${dll_path}" REALPATH)
  list(APPEND TAVRIN_MINGW_RUNTIME_DLLS ${dll_path})
endforeach()
