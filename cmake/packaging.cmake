# Packages made by CPack from the install rules (cmake/install.cmake), in a
# release build configured for them (tools/test-packages shows how):
#
#   native: a Debian pair, libtavrin-thread-mt<major.minor> (the "runtime"
#           component: the shared library) and libtavrin-thread-mt-dev (the
#           "development" component: headers, CMake config, .pc, the link);
#           configure with -DCMAKE_INSTALL_PREFIX=/usr for the multiarch
#           library folder, then `cpack -G DEB`.
#   win32:  one zip of the whole installed tree (the DLL with the mingw
#           run-time DLLs it needs, the import library, headers, CMake
#           config, .pc), `cpack -G ZIP`.
#
# Both carry the MIT license: LICENSE at the top of the zip, and each
# Debian package's copyright file.
set(CPACK_PACKAGE_NAME tavrin_thread)
set(CPACK_PACKAGE_VENDOR "the tavrin_thread developers")
set(CPACK_PACKAGE_CONTACT "the tavrin_thread developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_COMPONENT_RUNTIME_DISPLAY_NAME "tavrin_thread shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "tavrin_thread development files")
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tavrin_thread-${PROJECT_VERSION}-win32-i686)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT runtime)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(tavrin_deb_runtime libtavrin-thread-mt${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  set(tavrin_deb_development libtavrin-thread-mt-dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${tavrin_deb_runtime})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
  # A shlibs file, so that packages built against it depend on this one.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "tavrin_thread is a C++20 threading support library: threads with join,
timed join and detach, interruption at interruption points, interruptible
waits with time limits, thread-specific storage and exit functions.
This package holds the shared library.

License: MIT.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${tavrin_deb_development})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${tavrin_deb_runtime} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The headers, the CMake package (find_package(tavrin_thread) gives the
target tavrin::thread) and the pkg-config file of tavrin_thread, a C++20
threading support library. Compile with C++20 or later.

License: MIT.")
  # The license in each package's copyright file, where Debian keeps it.
  foreach(component IN ITEMS runtime development)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${tavrin_deb_${component}}
      RENAME copyright COMPONENT ${component})
  endforeach()
endif()
include(CPack)
