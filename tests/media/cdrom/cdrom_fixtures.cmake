# CD-ROM controller fixtures, made by the disc builder at build time: a disc
# with SYSTEM.CNF, a 40-sector data track and two CD-DA tone tracks (as
# CUE/BIN and as a 2048-byte ISO of the data track), and a second small disc
# for disc changes.
set(CDROM_FIXTURE_DIR ${CMAKE_BINARY_DIR}/tests/media/cdrom/fixtures)
file(MAKE_DIRECTORY ${CDROM_FIXTURE_DIR}/root ${CDROM_FIXTURE_DIR}/root2)
file(WRITE ${CDROM_FIXTURE_DIR}/root/README.TXT "CD-ROM controller fixture.\n")
file(WRITE ${CDROM_FIXTURE_DIR}/root2/DISC2.TXT "Second disc.\n")
file(WRITE ${CDROM_FIXTURE_DIR}/drive.txt
     "volume DRIVE TEST\nroot root\nboot SLES_094.76\npad 40\naudio tone 440 20\naudio tone 880 12\niso\n")
file(WRITE ${CDROM_FIXTURE_DIR}/second.txt "volume SECOND\nroot root2\nboot SLES_194.76\npad 30\n")

set(cdrom_fixture_outputs "")
foreach(name drive second)
  set(outs ${CDROM_FIXTURE_DIR}/${name}.cue ${CDROM_FIXTURE_DIR}/${name}.bin)
  if(name STREQUAL "drive")
    list(APPEND outs ${CDROM_FIXTURE_DIR}/drive.iso)
  endif()
  add_custom_command(OUTPUT ${outs}
    COMMAND mkdisc ${CDROM_FIXTURE_DIR}/${name}.txt ${CDROM_FIXTURE_DIR}/${name}
    DEPENDS mkdisc ${CDROM_FIXTURE_DIR}/${name}.txt
    COMMENT "Building CD-ROM fixture ${name}" VERBATIM)
  list(APPEND cdrom_fixture_outputs ${outs})
endforeach()

add_custom_target(cdrom_fixtures ALL DEPENDS ${cdrom_fixture_outputs})
# The folder's helpers are linked into each of its test programs.
foreach(program test_media_unit test_media_gl test_media_e2e test_media_slow)
  if(TARGET ${program})
    add_dependencies(${program} cdrom_fixtures)
    target_compile_definitions(${program} PRIVATE CDROM_FIXTURE_DIR="${CDROM_FIXTURE_DIR}")
  endif()
endforeach()
