# Run by CTest: installs the library from BUILD_DIR into a scratch prefix
# and checks the headers it installed. It fails when an installed header
# includes a header of an internal/ or testing/ folder (never installed) or
# any other header that is not installed, and when the installed tree holds
# a header that the chief header, tavrin/thread/thread.hpp, does not reach
# through its includes, unless it is one of the documented extras below.
cmake_minimum_required(VERSION 3.25)
set(prefix ${BUILD_DIR}/installed-headers)
file(REMOVE_RECURSE ${prefix})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed")
endif()

# Installed headers that the chief header need not include (docs/api.md
# names them): the declarations of the loader notifications, exported with
# C linkage because the module's interface names them; no program calls
# them.
# tavrin/time/chrono.hpp, the std::chrono conversions, is included by the
# chief header and needs no place here.
set(documented_extras tavrin/context/notifications.hpp)
set(chief tavrin/thread/thread.hpp)

set(root ${prefix}/include)
file(GLOB_RECURSE headers RELATIVE ${root} ${root}/tavrin/*)
list(SORT headers)
set(problems "")
foreach(header IN LISTS headers)
  if(NOT header MATCHES "\\.hpp$")
    string(APPEND problems "  ${header}: not a header\n")
  endif()
  if(header MATCHES "/internal/|^tavrin/testing/")
    string(APPEND problems "  ${header}: installed from an internal/ or testing/ folder\n")
  endif()
  file(STRINGS ${root}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]tavrin/")
  set(deps "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<](tavrin/[^\">]*)[\">].*" "\\1" included "${line}")
    if(included MATCHES "/internal/|^tavrin/testing/")
      string(APPEND problems "  ${header}: includes ${included}, which is never installed\n")
    elseif(NOT EXISTS ${root}/${included})
      string(APPEND problems "  ${header}: includes ${included}, which is not installed\n")
    else()
      list(APPEND deps ${included})
    endif()
  endforeach()
  set("deps_${header}" ${deps})
endforeach()

# Everything the chief header reaches.
if(NOT EXISTS ${root}/${chief})
  message(FATAL_ERROR "the chief header ${chief} is not installed")
endif()
set(reached ${chief})
set(frontier ${chief})
while(frontier)
  list(POP_FRONT frontier header)
  foreach(included IN LISTS "deps_${header}")
    if(NOT included IN_LIST reached)
      list(APPEND reached ${included})
      list(APPEND frontier ${included})
    endif()
  endforeach()
endwhile()
foreach(header IN LISTS headers)
  if(NOT header IN_LIST reached AND NOT header IN_LIST documented_extras)
    string(APPEND problems "  ${header}: installed, but ${chief} does not reach it\n")
  endif()
endforeach()

list(LENGTH headers installed)
list(LENGTH reached reachable)
if(problems)
  message(FATAL_ERROR "installed headers (${installed}):\n${problems}")
endif()
message("installed headers: ${installed}, all reached from ${chief} or documented extras")
