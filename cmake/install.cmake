# Installation: headers, the library, a CMake config package
# (find_package(tavrin_thread CONFIG REQUIRED) gives tavrin::thread) with a
# version file, and a pkg-config file.
#
# Two components, which the packages follow (cmake/packaging.cmake):
# "runtime" is what a program needs to run (the shared library; on win32 the
# DLL and the mingw run-time DLLs it needs), "development" everything else,
# and is where a rule that names no component goes (CMakeLists.txt makes
# it the default).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tavrin_thread
  EXPORT tavrin_thread-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TAVRIN_MINGW_RUNTIME_DLLS)
  install(FILES ${TAVRIN_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()

# Public headers only: the backends, every internal/ folder and the test
# seams' testing/ folder stay out.
install(DIRECTORY tavrin/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrin
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "platform/posix" EXCLUDE
  PATTERN "platform/win32" EXCLUDE
  PATTERN "internal" EXCLUDE
  PATTERN "testing" EXCLUDE)

set_target_properties(tavrin_thread PROPERTIES EXPORT_NAME thread)
install(EXPORT tavrin_thread-targets
  NAMESPACE tavrin::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin_thread)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/tavrin_threadConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrin_threadConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin_thread)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/tavrin_threadConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tavrin_threadConfig.cmake
  ${PROJECT_BINARY_DIR}/tavrin_threadConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin_thread)

# The pkg-config file finds the tree from its own place (${pcfiledir}), so
# that it holds wherever the tree is installed or unpacked. Its flags carry
# no -std: the user picks the language level (C++20 or later).
if(WIN32)
  set(TAVRIN_PC_LIBS "-ltavrin_thread-mt")
  set(TAVRIN_PC_CFLAGS "")
else()
  set(TAVRIN_PC_LIBS "-ltavrin_thread-mt -pthread")
  set(TAVRIN_PC_CFLAGS " -pthread")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVRIN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH up /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TAVRIN_PC_PREFIX "\${pcfiledir}/${up}")
endif()
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(TAVRIN_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(TAVRIN_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin_thread.pc.in
  ${PROJECT_BINARY_DIR}/tavrin_thread.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrin_thread.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
