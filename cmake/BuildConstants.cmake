# Per-build constants: one generated header, build_constants.h, that every
# value fixed per build goes into. Today it holds
#   KELVANE_BUILD_IDENTITY      64 lower-case hex digits: SHA-256 over the
#                               runtime's sources (path and content digest of
#                               each file, in byte-wise path order);
#   KELVANE_EXECUTION_IDENTITY  64 lower-case hex digits: SHA-256 of the
#                               execution profile's name and the build identity;
#   KELVANE_NETPLAY_FINGERPRINT_DOMAIN  the text that opens a title's netplay
#                               fingerprint (the same on every peer).
#
#   kelvane_build_constants(<target> <source files...>)
#       Generates the header in <build>/generated at build time, again
#       whenever one of the files changes, and adds its folder to the
#       target's include path.

# Script mode: writes the header.
#   cmake -DKELVANE_LIST=<file of paths> -DKELVANE_ROOT=<source dir> -DKELVANE_OUT=<header> -P BuildConstants.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KELVANE_OUT)
  file(STRINGS ${KELVANE_LIST} files)
  list(SORT files)
  set(manifest "")
  foreach(rel IN LISTS files)
    file(SHA256 ${KELVANE_ROOT}/${rel} digest)
    string(APPEND manifest "${rel} ${digest}\n")
  endforeach()
  string(SHA256 build_identity "${manifest}")
  string(SHA256 execution_identity "execution ENHANCED\n${build_identity}")
  set(text "// Generated at build time by cmake/BuildConstants.cmake; do not edit.\n#pragma once\n\n")
  string(APPEND text "#define KELVANE_BUILD_IDENTITY \"${build_identity}\"\n")
  string(APPEND text "#define KELVANE_EXECUTION_IDENTITY \"${execution_identity}\"\n")
  string(APPEND text "#define KELVANE_NETPLAY_FINGERPRINT_DOMAIN \"kelvane title netplay fingerprint 1\"\n")
  set(old "")
  if(EXISTS ${KELVANE_OUT})
    file(READ ${KELVANE_OUT} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${KELVANE_OUT}.tmp "${text}")
    file(RENAME ${KELVANE_OUT}.tmp ${KELVANE_OUT})
  endif()
  return()
endif()

include_guard(GLOBAL)

function(kelvane_build_constants target)
  set(folder ${CMAKE_BINARY_DIR}/generated)
  set(header ${folder}/build_constants.h)
  set(list_file ${folder}/build_constants_sources.txt)
  set(relative "")
  foreach(file IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    list(APPEND relative ${rel})
  endforeach()
  list(SORT relative)
  list(JOIN relative "\n" lines)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n" @ONLY)
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DKELVANE_LIST=${list_file} -DKELVANE_ROOT=${CMAKE_SOURCE_DIR}
            -DKELVANE_OUT=${header} -P ${CMAKE_SOURCE_DIR}/cmake/BuildConstants.cmake
    DEPENDS ${ARGN} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/BuildConstants.cmake
    COMMENT "Build identity"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PUBLIC ${folder})
endfunction()
