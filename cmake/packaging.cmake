# Packages made by CPack from the install rules (cmake/install.cmake), in a
# release build configured for them (tools/test-packages shows how):
#
#   native: a Debian pair, libtavrin-thread-mt<major.minor> (the "runtime"
#           component: the shared library) and libtavrin-thread-mt-dev (the
#           "development" component: headers, CMake config, .pc, the link);
#           configure with -DCMAKE_INSTALL_PREFIX=/usr for the multiarch
#           library folder, then `cpack -G DEB`.
#           The aarch64 cross build makes the same pair for arm64.
#   win32:  one zip of the whole installed tree (the DLL with the mingw
#           run-time DLLs it needs, the import library, headers, CMake
#           config, .pc), `cpack -G ZIP`: tavrin_thread-<version>-win32-i686
#           from the i686 build, -win64-x86_64 from the x86_64 one.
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
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_PACKAGE_FILE_NAME tavrin_thread-${PROJECT_VERSION}-win64-x86_64)
  else()
    set(CPACK_PACKAGE_FILE_NAME tavrin_thread-${PROJECT_VERSION}-win32-i686)
  endif()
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
  if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    # Cross-built: the packages are for arm64 (CPack would take the
    # building machine's architecture). dpkg-shlibdeps would read the
    # shlibs files of Debian's cross tree, which name cross packages
    # (libgcc-s1-arm64-cross) that an arm64 system does not have, so the
    # run-time dependencies are named here: the C and C++ run-time of the
    # cross toolchain (glibc 2.36, GCC 12) that the library was built with.
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 3.3.1), libstdc++6 (>= 12)")
  endif()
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
