# tavrin::internals: the library as its tests and benchmarks reach it.
#
# The shipped library exports its public interface only. With the test
# seams it also exports its own machinery (TAVRIN_TEST_API: the kernel
# services, the once, the timeout computations), and tavrin::internals is
# that library itself. Without them, tavrin::internals is
# tavrin_thread_internals-mt: the same sources built as the same kind of
# shared library with the same options, that exports the machinery too
# (TAVRIN_EXPORT_INTERNALS). Release-build tests and benchmarks that need
# the machinery link it in place of the shipped library; calls into the
# library stay calls through the dynamic linker, and the code of every
# function is the shipped library's.
if(TAVRIN_TEST_SEAMS)
  add_library(tavrin::internals ALIAS tavrin_thread)
  return()
endif()
get_target_property(tavrin_sources tavrin_thread SOURCES)
add_library(tavrin_thread_internals SHARED EXCLUDE_FROM_ALL ${tavrin_sources})
add_library(tavrin::internals ALIAS tavrin_thread_internals)
set_target_properties(tavrin_thread_internals PROPERTIES OUTPUT_NAME tavrin_thread_internals-mt)
if(WIN32)
  set_target_properties(tavrin_thread_internals PROPERTIES PREFIX "")
endif()
foreach(property IN ITEMS COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES LINK_OPTIONS
    LINK_LIBRARIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_FEATURES INTERFACE_LINK_LIBRARIES
    INTERPROCEDURAL_OPTIMIZATION_RELEASE)
  get_target_property(value tavrin_thread ${property})
  if(value)
    set_property(TARGET tavrin_thread_internals PROPERTY ${property} "${value}")
  endif()
endforeach()
target_compile_definitions(tavrin_thread_internals PUBLIC TAVRIN_EXPORT_INTERNALS=1)
target_include_directories(tavrin_thread_internals PUBLIC ${PROJECT_SOURCE_DIR})
