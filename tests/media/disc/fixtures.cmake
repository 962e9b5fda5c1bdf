# Disc fixtures, generated at build time: a small Mode 2 disc with a boot
# configuration and three CD-DA tracks (one behind an unstored PREGAP, one
# with a stored INDEX 00 pregap) as CUE/BIN and ISO, the same disc as a
# Mode 1 CUE/BIN, and CHD copies of the first made by chdman with each codec
# it offers for CDs. About 550 sectors each, so the suite stays quick.
set(DISC_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/media/disc/fixtures)
set(DISC_FIXTURE_ROOT ${DISC_FIXTURE_DIR}/root)

# The data track's files: a text file, a 5000-byte file in a subdirectory,
# and enough small files that one directory spans two sectors.
file(MAKE_DIRECTORY ${DISC_FIXTURE_ROOT}/DATA ${DISC_FIXTURE_ROOT}/MANY)
file(WRITE ${DISC_FIXTURE_ROOT}/README.TXT "Disc fixture of the test suite.\n")
string(REPEAT "0123456789" 500 blob)
file(WRITE ${DISC_FIXTURE_ROOT}/DATA/BLOB.DAT "${blob}")
foreach(i RANGE 1 60)
  file(WRITE ${DISC_FIXTURE_ROOT}/MANY/FILE${i}.TXT "file ${i}\n")
endforeach()

set(disc_common "volume HARROW MERE\nroot root\nboot SLES_094.76\npad 200\naudio tone 440 60\ngap 150\naudio silence 30\npregap 75\naudio tone 880 40\n")
file(WRITE ${DISC_FIXTURE_DIR}/game.txt "${disc_common}iso\n")
file(WRITE ${DISC_FIXTURE_DIR}/mode1.txt "${disc_common}mode 1\nregion america\n")
file(WRITE ${DISC_FIXTURE_DIR}/split.txt "${disc_common}split\n")

set(disc_outputs "")
foreach(name game mode1 split)
  set(outs ${DISC_FIXTURE_DIR}/${name}.cue)
  if(name STREQUAL "game")
    list(APPEND outs ${DISC_FIXTURE_DIR}/game.bin ${DISC_FIXTURE_DIR}/game.iso)
  elseif(name STREQUAL "mode1")
    list(APPEND outs ${DISC_FIXTURE_DIR}/mode1.bin)
  else()
    list(APPEND outs ${DISC_FIXTURE_DIR}/split_01.bin)
  endif()
  add_custom_command(OUTPUT ${outs}
    COMMAND mkdisc ${DISC_FIXTURE_DIR}/${name}.txt ${DISC_FIXTURE_DIR}/${name}
    DEPENDS mkdisc ${DISC_FIXTURE_DIR}/${name}.txt
    COMMENT "Building disc fixture ${name}" VERBATIM)
  list(APPEND disc_outputs ${outs})
endforeach()

find_program(CHDMAN chdman)
if(CHDMAN)
  foreach(codec none cdzl cdlz cdfl zlib lzma huff flac)
    add_custom_command(OUTPUT ${DISC_FIXTURE_DIR}/game_${codec}.chd
      COMMAND ${CHDMAN} createcd -f -np 1 -c ${codec} -i ${DISC_FIXTURE_DIR}/game.cue
              -o ${DISC_FIXTURE_DIR}/game_${codec}.chd > /dev/null
      DEPENDS ${DISC_FIXTURE_DIR}/game.cue ${DISC_FIXTURE_DIR}/game.bin
      COMMENT "Building CHD fixture (${codec})")
    list(APPEND disc_outputs ${DISC_FIXTURE_DIR}/game_${codec}.chd)
  endforeach()
  # Default codec set, and one frame per hunk.
  add_custom_command(OUTPUT ${DISC_FIXTURE_DIR}/game_default.chd ${DISC_FIXTURE_DIR}/game_hunk1.chd
    COMMAND ${CHDMAN} createcd -f -np 1 -i ${DISC_FIXTURE_DIR}/game.cue -o ${DISC_FIXTURE_DIR}/game_default.chd > /dev/null
    COMMAND ${CHDMAN} createcd -f -np 1 -hs 2448 -i ${DISC_FIXTURE_DIR}/game.cue -o ${DISC_FIXTURE_DIR}/game_hunk1.chd > /dev/null
    DEPENDS ${DISC_FIXTURE_DIR}/game.cue ${DISC_FIXTURE_DIR}/game.bin
    COMMENT "Building CHD fixtures (default codecs, one frame per hunk)")
  # A cooked 2048-byte track.
  add_custom_command(OUTPUT ${DISC_FIXTURE_DIR}/game_iso.chd
    COMMAND ${CHDMAN} createcd -f -np 1 -i ${DISC_FIXTURE_DIR}/game.iso -o ${DISC_FIXTURE_DIR}/game_iso.chd > /dev/null
    DEPENDS ${DISC_FIXTURE_DIR}/game.iso
    COMMENT "Building CHD fixture (cooked track)")
  list(APPEND disc_outputs ${DISC_FIXTURE_DIR}/game_default.chd ${DISC_FIXTURE_DIR}/game_hunk1.chd
       ${DISC_FIXTURE_DIR}/game_iso.chd)
endif()

add_custom_target(disc_fixtures ALL DEPENDS ${disc_outputs})
if(TARGET test_media_unit)
  add_dependencies(test_media_unit disc_fixtures)
  target_compile_definitions(test_media_unit PRIVATE DISC_FIXTURE_DIR="${DISC_FIXTURE_DIR}")
endif()
if(TARGET test_media_e2e)
  add_dependencies(test_media_e2e disc_fixtures disc_probe)
  target_compile_definitions(test_media_e2e PRIVATE DISC_FIXTURE_DIR="${DISC_FIXTURE_DIR}"
    DISC_PROBE_TOOL="$<TARGET_FILE:disc_probe>")
endif()
