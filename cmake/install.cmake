# Installation: headers, the library, a CMake config package
# (find_package(tavrin_thread CONFIG REQUIRED) gives tavrin::thread) with a
# version file, and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tavrin_thread
  EXPORT tavrin_thread-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

if(WIN32)
  set(TAVRIN_PC_LIBS "-ltavrin_thread-mt")
  set(TAVRIN_PC_CFLAGS "")
else()
  set(TAVRIN_PC_LIBS "-ltavrin_thread-mt -pthread")
  set(TAVRIN_PC_CFLAGS "-pthread")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tavrin_thread.pc.in
  ${PROJECT_BINARY_DIR}/tavrin_thread.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrin_thread.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
