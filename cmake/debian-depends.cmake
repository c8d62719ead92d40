# Run by cpack: the package's Depends. dpkg-shlibdeps names the libraries the program links, as
# the packages of the system it is built on call them (libcurl4 on Debian 12, libcurl4t64 on
# Debian 13), with the oldest versions their symbols allow. The program also needs options of
# libcurl that no symbol shows, so the libcurl entry is raised to CPACK_ZONEPOINT_CURL_MINIMUM.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(work "${CPACK_TOPLEVEL_DIRECTORY}/shlibdeps")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/debian")
# dpkg-shlibdeps reads the source package's control file, though it needs nothing from it.
file(WRITE "${work}/debian/control" "Source: zonepoint\n\nPackage: zonepoint\nArchitecture: any\n")
execute_process(
  COMMAND env "DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}"
          dpkg-shlibdeps -O "-e${CPACK_ZONEPOINT_PROGRAM}"
  WORKING_DIRECTORY "${work}"
  OUTPUT_VARIABLE found ERROR_VARIABLE errors RESULT_VARIABLE status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=")
  message(FATAL_ERROR "dpkg-shlibdeps failed (${status}): ${errors}")
endif()
string(REGEX REPLACE "^shlibs:Depends=" "" found "${found}")
string(REPLACE ", " ";" found "${found}")

set(depends ${CPACK_ZONEPOINT_OTHER_DEPENDS})
set(curl_seen FALSE)
foreach(entry IN LISTS found)
  if(entry MATCHES "^(libcurl[^ ]*)( \\(>= ([^)]+)\\))?$")
    set(name "${CMAKE_MATCH_1}")
    set(floor "${CMAKE_MATCH_3}")
    set(raise TRUE)
    if(floor)
      execute_process(COMMAND dpkg --compare-versions "${floor}" ge "${CPACK_ZONEPOINT_CURL_MINIMUM}"
                      RESULT_VARIABLE older)
      if(older EQUAL 0)
        set(raise FALSE)
      endif()
    endif()
    if(raise)
      set(entry "${name} (>= ${CPACK_ZONEPOINT_CURL_MINIMUM})")
    endif()
    set(curl_seen TRUE)
  endif()
  list(APPEND depends "${entry}")
endforeach()
if(NOT curl_seen)
  message(FATAL_ERROR "dpkg-shlibdeps names no libcurl package: ${found}")
endif()
list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
message(STATUS "Depends: ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
