# Per-build constants: one generated header, build_constants.h, that every
# value fixed per build goes into. Today it holds
#   KELVANE_BUILD_IDENTITY      64 lower-case hex digits: SHA-256 over the
#                               runtime's sources (path and content digest of
#                               each file, in byte-wise path order);
#   KELVANE_EXECUTION_IDENTITY  64 lower-case hex digits: SHA-256 of the
#                               execution profile's name and the build identity;
#   KELVANE_NETPLAY_FINGERPRINT_DOMAIN  the text that opens a title's netplay
#                               fingerprint (the same on every peer);
#   KELVANE_NETPLAY_SETTINGS_DOMAIN  the 24 bytes (newline included) that open
#                               a title's netplay settings digest;
#   KELVANE_CODEGEN_HASH        32 bits naming the code generator that made the
#                               build's compiled guest code: the first eight hex
#                               digits of SHA-256 over the generator's sources
#                               (its output cannot be hashed here: the generator
#                               links the runtime this header belongs to);
#   KELVANE_SNAPSHOT_RAM8_WORD, KELVANE_SNAPSHOT_BUILD_WORD  the two constants
#                               of a snapshot header's profile word.
#   KELVANE_SELFCHECK_MASH_SEED  the rollback self-check's default seed of its
#                               pad-mashing generator (nonzero).
#
#   kelvane_build_constants(<target> CODEGEN <generator files...> SOURCES <source files...>)
#       Generates the header in <build>/generated at build time, again
#       whenever one of the files changes, and adds its folder to the
#       target's include path.

# Script mode: writes the header.
#   cmake -DKELVANE_LIST=<file of paths> -DKELVANE_CODEGEN_LIST=<file of paths> -DKELVANE_ROOT=<source dir>
#         -DKELVANE_OUT=<header> -P BuildConstants.cmake
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KELVANE_OUT)
  function(kelvane_manifest list_file out)
    file(STRINGS ${list_file} files)
    list(SORT files)
    set(manifest "")
    foreach(rel IN LISTS files)
      file(SHA256 ${KELVANE_ROOT}/${rel} digest)
      string(APPEND manifest "${rel} ${digest}\n")
    endforeach()
    set(${out} "${manifest}" PARENT_SCOPE)
  endfunction()
  kelvane_manifest(${KELVANE_LIST} manifest)
  kelvane_manifest(${KELVANE_CODEGEN_LIST} codegen_manifest)
  string(SHA256 codegen_digest "codegen\n${codegen_manifest}")
  string(SUBSTRING "${codegen_digest}" 0 8 codegen_hash)
  if(codegen_hash STREQUAL "00000000")
    set(codegen_hash "00000001")
  endif()
  string(SHA256 build_identity "${manifest}")
  string(SHA256 execution_identity "execution ENHANCED\n${build_identity}")
  set(text "// Generated at build time by cmake/BuildConstants.cmake; do not edit.\n#pragma once\n\n")
  string(APPEND text "#define KELVANE_BUILD_IDENTITY \"${build_identity}\"\n")
  string(APPEND text "#define KELVANE_EXECUTION_IDENTITY \"${execution_identity}\"\n")
  string(APPEND text "#define KELVANE_NETPLAY_FINGERPRINT_DOMAIN \"kelvane title netplay fingerprint 1\"\n")
  string(APPEND text "#define KELVANE_NETPLAY_SETTINGS_DOMAIN \"kelvane netplay options\\n\"\n")
  string(APPEND text "#define KELVANE_CODEGEN_HASH 0x${codegen_hash}u\n")
  string(APPEND text "#define KELVANE_SNAPSHOT_RAM8_WORD 0x8D3A51C7u\n")
  string(APPEND text "#define KELVANE_SNAPSHOT_BUILD_WORD 0x4B5E0009u\n")
  string(APPEND text "#define KELVANE_SELFCHECK_MASH_SEED 0x2545F491u\n")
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

function(kelvane_write_path_list list_file)
  set(relative "")
  foreach(file IN LISTS ARGN)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    list(APPEND relative ${rel})
  endforeach()
  list(SORT relative)
  list(JOIN relative "\n" lines)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n" @ONLY)
endfunction()

function(kelvane_build_constants target)
  cmake_parse_arguments(arg "" "" "CODEGEN;SOURCES" ${ARGN})
  set(folder ${CMAKE_BINARY_DIR}/generated)
  set(header ${folder}/build_constants.h)
  set(list_file ${folder}/build_constants_sources.txt)
  set(codegen_file ${folder}/build_constants_codegen.txt)
  kelvane_write_path_list(${list_file} ${arg_SOURCES})
  kelvane_write_path_list(${codegen_file} ${arg_CODEGEN})
  add_custom_command(OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DKELVANE_LIST=${list_file} -DKELVANE_CODEGEN_LIST=${codegen_file}
            -DKELVANE_ROOT=${CMAKE_SOURCE_DIR} -DKELVANE_OUT=${header} -P ${CMAKE_SOURCE_DIR}/cmake/BuildConstants.cmake
    DEPENDS ${arg_SOURCES} ${arg_CODEGEN} ${list_file} ${codegen_file} ${CMAKE_SOURCE_DIR}/cmake/BuildConstants.cmake
    COMMENT "Build identity"
    VERBATIM)
  target_sources(${target} PRIVATE ${header})
  target_include_directories(${target} PUBLIC ${folder})
endfunction()
